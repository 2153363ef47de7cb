#include "engines/speech_engine.h"
#include "fixtures/sound_server.h"
#include "fixtures/thrown.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

// Without any sound server the machine has no input device: recording cannot start.
class TestSpeechNoDevice : public QObject {
    Q_OBJECT

private slots:
    void recordingFailsWithoutAnInputDevice()
    {
        SpeechEngine engine;
        QVERIFY_THROWS_ERROR(SpeechError, tv::wait(engine.startRecording()), SpeechError::Kind::recordingFailed,
                             "Could not start microphone recording");
        QVERIFY(!engine.isRecording());
        QVERIFY(QDir(engine.temporaryDirectory()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QVERIFY_THROWS_EXCEPTION(SpeechError, tv::wait(engine.stopAndTranscribe(QStringLiteral("/nonexistent.bin"))));
    }
};

SOUND_TEST_MAIN(TestSpeechNoDevice, SoundServer::Mode::absent)
#include "test_speech_engine_nodevice.moc"
