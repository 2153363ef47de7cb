#include "engines/speech_engine.h"
#include "fixtures/sound_server.h"
#include "fixtures/thrown.h"
#include "support/helper_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

// This program is built outside the build's bin folder, so it has no helper folder beside it,
// and runs with a PATH that holds no whisper-cli.
class TestSpeechNoRuntime : public QObject {
    Q_OBJECT

private slots:
    void missingTranscriberAfterARecording()
    {
        if (!HelperPaths::find(QStringLiteral("whisper-cli")).isEmpty())
            QSKIP("this system has whisper-cli in /usr/bin or /bin");
        SpeechEngine engine;
        tv::wait(engine.startRecording());
        QVERIFY(engine.isRecording());
        QTest::qWait(200);
        QVERIFY_THROWS_ERROR(SpeechError, tv::wait(engine.stopAndTranscribe(QStringLiteral("/nonexistent.bin"))),
                             SpeechError::Kind::missingRuntime, "Missing local runtime: whisper-cli");
        QVERIFY(!engine.isRecording());
        QVERIFY(QDir(engine.temporaryDirectory()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
};

SOUND_TEST_MAIN(TestSpeechNoRuntime, SoundServer::Mode::running)
#include "test_speech_engine_noruntime.moc"
