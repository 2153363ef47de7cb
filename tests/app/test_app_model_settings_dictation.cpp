// Dictation through AppModel: a private sound server with a null source, the real whisper-cli and
// the tiny whisper model, which transcribes any recording as "hello world".
#include "app/app_fixture.h"
#include "engines/speech_engine.h"
#include "fixtures/sound_server.h"
#include "fixtures/tiny_whisper_model.h"
#include "support/helper_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A model whose dictation entry "whisper-base" is the tiny whisper model, installed unless asked
// otherwise.
std::unique_ptr<AppModel> startWithDictation(const AppFixture &fx, bool install = true)
{
    AppModel::Services services = fx.services();
    const QString path = fx.modelsFolder() + QStringLiteral("/tiny-whisper.bin");
    if (install) {
        QDir().mkpath(fx.modelsFolder());
        if (!writeTinyWhisperModel(path))
            qFatal("cannot write the tiny whisper model");
        for (ModelSpec &spec : services.catalogue) {
            if (spec.id == QStringLiteral("whisper-base"))
                spec.byteCount = QFileInfo(path).size();
        }
    }
    return std::make_unique<AppModel>(services);
}

// The statuses shown from now on.
QStringList *watchStatuses(AppModel &model)
{
    auto *statuses = new QStringList;
    QObject::connect(&model, &AppModel::statusChanged, &model, [statuses, &model] { statuses->append(model.status()); });
    QObject::connect(&model, &QObject::destroyed, [statuses] { delete statuses; });
    return statuses;
}

bool startRecording(AppModel &model)
{
    model.toggleRecording();
    return QTest::qWaitFor([&] { return model.isRecording(); }, 10000);
}

} // namespace

class TestAppModelSettingsDictation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!HelperPaths::find(QStringLiteral("whisper-cli")).isEmpty(), "whisper-cli is missing: run scripts/setup");
    }

    void theTranscriptReplacesTheComposer()
    {
        AppFixture fx;
        const auto model = startWithDictation(fx);
        model->setComposer(QStringLiteral("an old draft"));
        model->setStatusIsError(true);
        const QStringList *statuses = watchStatuses(*model);

        QVERIFY(startRecording(*model));
        QVERIFY(!model->statusIsError());
        QVERIFY(model->isBusy());
        QCOMPARE(entries(model->speech().temporaryDirectory()).size(), 1);
        QTest::qWait(500);

        model->toggleRecording();
        // At once, before anything is awaited.
        QVERIFY(!model->isRecording());
        QVERIFY(model->isTranscribing());
        QCOMPARE(model->status(), QStringLiteral("Transcribing locally…"));
        QVERIFY(QTest::qWaitFor([&] { return !model->isTranscribing(); }, 120000));

        QCOMPARE(model->composer(), QStringLiteral("hello world"));
        QCOMPARE(*statuses, (QStringList{QStringLiteral("Recording…"), QStringLiteral("Transcribing locally…"),
                                         QStringLiteral("Review transcription, then send")}));
        QVERIFY(!model->statusIsError());
        QVERIFY(!model->isBusy());
        QVERIFY(entries(model->speech().temporaryDirectory()).isEmpty());
    }

    void noDictationModelOpensNoDevice()
    {
        AppFixture fx;
        const auto model = startWithDictation(fx, false);
        model->setComposer(QStringLiteral("kept"));
        model->toggleRecording();
        QTRY_COMPARE(model->status(), QStringLiteral("Install a dictation model in Settings first"));
        QVERIFY(model->statusIsError());
        QVERIFY(!model->isRecording());
        QVERIFY(!model->speech().isRecording());
        QVERIFY(entries(model->speech().temporaryDirectory()).isEmpty());
        QCOMPARE(model->composer(), QStringLiteral("kept"));
        // Nothing is left starting: the next press tries again.
        model->toggleRecording();
        QTRY_VERIFY(model->statusIsError());
    }

    void aSecondPressWhileStartingIsIgnored()
    {
        AppFixture fx;
        const auto model = startWithDictation(fx);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(model->speech().temporaryDirectory()).constData(), IN_CREATE) >= 0);

        model->toggleRecording();
        model->toggleRecording(); // the recorder has not started yet
        QVERIFY(QTest::qWaitFor([&] { return model->isRecording(); }, 10000));
        QTest::qWait(300);
        // One recording was made: a second one would have replaced the first one's file.
        alignas(inotify_event) char events[4096];
        const ssize_t got = ::read(watch, events, sizeof events);
        ::close(watch);
        int created = 0;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            ++created;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
        QCOMPARE(created, 1);
        QVERIFY(model->isRecording());

        model->toggleRecording();
        QVERIFY(QTest::qWaitFor([&] { return !model->isTranscribing(); }, 120000));
        QCOMPARE(model->composer(), QStringLiteral("hello world"));
    }

    void stoppingAfterTheModelWasRemoved()
    {
        AppFixture fx;
        const auto model = startWithDictation(fx);
        QVERIFY(startRecording(*model));
        const ModelSpec whisper = *model->whisperModel();
        model->remove(whisper);
        QVERIFY(!model->whisperModel());

        model->toggleRecording();
        QTRY_VERIFY(!model->isTranscribing());
        QCOMPARE(model->status(), QStringLiteral("Install a dictation model in Settings first"));
        QVERIFY(model->statusIsError());
        // The microphone is off and the recording gone.
        QVERIFY(!model->speech().isRecording());
        QVERIFY(entries(model->speech().temporaryDirectory()).isEmpty());
        QVERIFY(!model->isBusy());
    }

    void eraseIsRefusedWhileRecording()
    {
        AppFixture fx;
        const auto model = startWithDictation(fx);
        QVERIFY(startRecording(*model));
        QVERIFY(!model->eraseAllData());
        QCOMPARE(model->status(), QStringLiteral("Recording…"));
        QVERIFY(model->whisperModel());
        model->toggleRecording();
        QVERIFY(QTest::qWaitFor([&] { return !model->isTranscribing(); }, 120000));
    }
};

SOUND_TEST_MAIN(TestAppModelSettingsDictation, SoundServer::Mode::running)
#include "test_app_model_settings_dictation.moc"
