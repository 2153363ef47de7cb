#pragma once

#include <QFile>
#include <QIODevice>

// A write-only device that stores 16-bit little-endian PCM as a WAV file. The header is written
// with zero sizes first and fixed up by finish(), so the recorder can stream into it without
// knowing the length in advance. The file is created readable and writable by its owner only.
class WavWriter : public QIODevice {
    Q_OBJECT
public:
    static constexpr int headerSize = 44;

    WavWriter(QString path, int sampleRate, int channels, QObject *parent = nullptr);
    ~WavWriter() override;

    // Creates (or truncates) the file and writes the provisional header. False with
    // errorString() set when the file cannot be created.
    bool open(OpenMode mode = WriteOnly) override;
    // Fixes the header's sizes and closes the file. False when writing failed at any point.
    bool finish();
    qint64 dataBytes() const { return m_dataBytes; }
    bool isSequential() const override { return true; }

    // The 44-byte header for `dataBytes` bytes of samples.
    static QByteArray header(int sampleRate, int channels, quint32 dataBytes);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QFile m_file;
    int m_sampleRate;
    int m_channels;
    qint64 m_dataBytes = 0;
    bool m_failed = false;
};
