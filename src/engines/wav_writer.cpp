/*
 * Streams 16-bit PCM into a WAV file whose length is unknown until the end. open() must come
 * first: it resets the byte count and failure flag and writes a header with a data length of zero.
 * writeData() appends samples and counts them, and finish() rewrites the header from that count.
 */
#include "engines/wav_writer.h"

#include <QtEndian>

namespace {

void appendU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void appendU16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

} // namespace

WavWriter::WavWriter(QString path, int sampleRate, int channels, QObject *parent)
    : QIODevice(parent), m_file(std::move(path)), m_sampleRate(sampleRate), m_channels(channels)
{
}

WavWriter::~WavWriter()
{
    // Fixes up a file that is still open, but the result is lost here; call finish() directly to
    // learn of a failed write.
    if (m_file.isOpen())
        finish();
}

QByteArray WavWriter::header(int sampleRate, int channels, quint32 dataBytes)
{
    constexpr quint16 bitsPerSample = 16;
    const quint16 blockAlign = quint16(channels * bitsPerSample / 8);
    QByteArray h;
    h.reserve(headerSize);
    h.append("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, so 32000 sample bytes
    // give 32036.
    appendU32(h, 36 + dataBytes);
    h.append("WAVEfmt ", 8);
    appendU32(h, 16);            // size of the fmt chunk
    appendU16(h, 1);             // integer PCM
    appendU16(h, quint16(channels));
    appendU32(h, quint32(sampleRate));
    appendU32(h, quint32(sampleRate) * blockAlign);
    appendU16(h, blockAlign);
    appendU16(h, bitsPerSample);
    h.append("data", 4);
    appendU32(h, dataBytes);
    return h;
}

bool WavWriter::open(OpenMode mode)
{
    Q_UNUSED(mode);
    m_dataBytes = 0;
    m_failed = false;
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        setErrorString(m_file.errorString());
        return false;
    }
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (m_file.write(header(m_sampleRate, m_channels, 0)) != headerSize) {
        setErrorString(m_file.errorString());
        // Closed so that the destructor does not run finish() on it.
        m_file.close();
        return false;
    }
    return QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 WavWriter::readData(char *, qint64)
{
    return -1;
}

qint64 WavWriter::writeData(const char *data, qint64 size)
{
    // A RIFF file cannot describe more than 4 GiB; anything beyond is dropped rather than
    // producing a header that lies about the length.
    const qint64 room = qint64(0xFFFFFFFFu) - 36 - m_dataBytes;
    const qint64 take = qMin(size, qMax<qint64>(0, room));
    if (take > 0) {
        const qint64 written = m_file.write(data, take);
        if (written != take) {
            m_failed = true;
            setErrorString(m_file.errorString());
            return -1;
        }
        m_dataBytes += written;
    }
    // The full size is returned even when bytes were dropped, so reaching the limit is no error to
    // the caller.
    return size;
}

bool WavWriter::finish()
{
    if (!m_file.isOpen())
        return false;
    bool ok = !m_failed;
    // A sample is two bytes per channel; a torn last frame would make the data length odd.
    const qint64 frame = 2 * m_channels;
    // With one channel a frame is 2 bytes: 5 data bytes become 4, and the file is cut to 48.
    const qint64 whole = m_dataBytes - m_dataBytes % frame;
    if (whole != m_dataBytes)
        ok = m_file.resize(headerSize + whole) && ok;
    m_dataBytes = whole;
    // The call stands left of `&& ok` so that it runs even after an earlier failure.
    ok = m_file.seek(0) && ok;
    ok = m_file.write(header(m_sampleRate, m_channels, quint32(m_dataBytes))) == headerSize && ok;
    ok = m_file.flush() && ok;
    m_file.close();
    QIODevice::close();
    return ok;
}
