#include "engines/wav_writer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSpeechWav : public QObject {
    Q_OBJECT

private slots:
    void headerIsFixedUpAtTheEnd_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<QByteArray>("samples");
        QTest::addColumn<int>("kept"); // bytes of samples in the finished file
        QTest::newRow("empty") << 1 << QByteArray() << 0;
        QTest::newRow("mono") << 1 << QByteArray(32000, 'a') << 32000;
        QTest::newRow("torn last sample") << 1 << QByteArray(7, 'a') << 6;
        QTest::newRow("torn stereo frame") << 2 << QByteArray(10, 'a') << 8;
    }

    void headerIsFixedUpAtTheEnd()
    {
        QFETCH(int, channels);
        QFETCH(QByteArray, samples);
        QFETCH(int, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("r.wav"));
        WavWriter writer(path, 16000, channels);
        QVERIFY(writer.open());
        QCOMPARE(QFile(path).size(), qint64(WavWriter::headerSize));
        // The recorder hands its data over in pieces of any size.
        for (qsizetype at = 0; at < samples.size(); at += 3)
            QCOMPARE(writer.write(samples.mid(at, 3)), qMin<qint64>(3, samples.size() - at));
        QVERIFY(writer.finish());

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray wav = f.readAll();
        QCOMPARE(wav.size(), WavWriter::headerSize + kept);
        QCOMPARE(wav.left(WavWriter::headerSize), WavWriter::header(16000, channels, quint32(kept)));
        QCOMPARE(wav.mid(WavWriter::headerSize), samples.left(kept));
        QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
    }

    void headerFields()
    {
        const QByteArray h = WavWriter::header(16000, 1, 1000);
        QCOMPARE(h.toHex(), QByteArray("52494646" "0c040000" "57415645" "666d7420" "10000000" "0100" "0100"
                                       "803e0000" "007d0000" "0200" "1000" "64617461" "e8030000"));
    }

    void anUncreatableFileIsReported()
    {
        WavWriter writer(QStringLiteral("/nonexistent-folder/r.wav"), 16000, 1);
        QVERIFY(!writer.open());
        QVERIFY(!writer.errorString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSpeechWav)
#include "test_wav_writer.moc"
