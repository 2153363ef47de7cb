// Sending where no llama-server can be found: this program is built outside the build's bin
// folder, so it has no helper folder beside it, and runs with a PATH that holds none.
#include "app/app_fixture.h"
#include "engines/inference_engine.h"
#include "fixtures/raw_store.h"
#include "support/helper_paths.h"

#include <QSignalSpy>
#include <QTest>

class TestAppModelReplyNoServer : public QObject {
    Q_OBJECT
private slots:
    void missingServerReachesTheStatusLine()
    {
        if (!HelperPaths::find(QStringLiteral("llama-server")).isEmpty())
            QSKIP("this system has llama-server in /usr/bin or /bin");
        AppFixture fx;
        fx.install(QStringLiteral("qwen-0.8b"));
        qint64 chatID = 0;
        fx.prepare([&](Database &db) { chatID = db.addChat(db.nodes().first().id, QStringLiteral("Chat")); });
        const std::unique_ptr<AppModel> model = fx.start();
        model->selectChat(chatID);
        QStringList statuses;
        QObject::connect(model.get(), &AppModel::statusChanged, model.get(), [&] { statuses.append(model->status()); });
        model->setComposer(QStringLiteral("Hi"));
        model->send();
        QTRY_VERIFY_WITH_TIMEOUT(!model->isGenerating(), 30000);
        const QString missing = InferenceEngine::EngineError::missingRuntime().message();
        QCOMPARE(missing, QStringLiteral("Missing local runtime: llama-server"));
        QCOMPARE(statuses, (QStringList{QStringLiteral("Loading local model…"), missing}));
        QVERIFY(model->statusIsError());
        QCOMPARE(model->liveReply(), QString());
        // The message sent stays stored and shown; nothing answers it.
        RawStore raw(fx.storePath());
        QCOMPARE(raw.value(QStringLiteral("SELECT count(*) FROM messages WHERE chat_id = %1").arg(chatID)).toInt(), 1);
        QCOMPARE(model->messages().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestAppModelReplyNoServer)
#include "test_app_model_reply_noserver.moc"
