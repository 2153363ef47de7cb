// Sending and the reply pipeline through AppModel, against the real llama-server with the tiny
// generated chat model and projector, and the real script runner.
#include "app/app_fixture.h"
#include "app/app_model_probe.h"
#include "engines/inference_engine.h"
#include "engines/inference_probe.h"
#include "engines/speech_engine.h"
#include "fixtures/raw_store.h"
#include "fixtures/sound_server.h"
#include "fixtures/tiny_chat_model.h"
#include "storage/database.h"
#include "storage/image_store.h"
#include "support/helper_paths.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

const QString tinyReply = QStringLiteral("Hello from the tiny model.");
const QString basePrompt = QStringLiteral("Your name is Tolvane.\n\nYou are a thoughtful, concise companion.");

QJsonObject json(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Everything a reply test needs: a data folder with the tiny model (and, on request, its
// projector) installed under catalogue entries sized to their files, the store prepared by the
// test, and a model whose engine records what it sends.
class ReplyFixture {
public:
    struct Options {
        TinyChatModelOptions chat;
        bool projector = false;
        QString runner;
        QHash<QString, QString> settings{{QStringLiteral("context_tokens"), QStringLiteral("4096")}};
    };

    ReplyFixture() : ReplyFixture(Options()) {}
    explicit ReplyFixture(const Options &options) : m_options(options)
    {
        QDir().mkpath(fx.modelsFolder());
        m_options.chat.contextLength = 8192;
        if (!writeTinyChatModel(fx.modelsFolder() + QStringLiteral("/tiny-chat.gguf"), m_options.chat))
            qFatal("cannot write the tiny chat model");
        if (options.projector && !writeTinyVisionProjector(fx.modelsFolder() + QStringLiteral("/tiny-vision.gguf")))
            qFatal("cannot write the tiny projector");
        fx.prepare([&](Database &db) {
            for (auto it = m_options.settings.cbegin(); it != m_options.settings.cend(); ++it)
                db.setSetting(it.key(), it.value());
            folderID = db.nodes().first().id;
            chatID = db.addChat(folderID, QStringLiteral("Chat"));
        });
    }

    // Opens the store before the model starts, for messages and fields the test needs.
    void prepare(const std::function<void(Database &)> &edit) { fx.prepare(edit); }

    AppModel &start()
    {
        AppModel::Services services = fx.services();
        for (ModelSpec &spec : services.catalogue) {
            const QFileInfo file(fx.modelsFolder() + QLatin1Char('/') + spec.fileName);
            if (file.exists())
                spec.byteCount = file.size();
        }
        services.runner = m_options.runner;
        model = std::make_unique<AppModel>(services);
        network = InferenceEngineProbe::countRequests(model->inference());
        model->selectChat(chatID);
        QObject::connect(model.get(), &AppModel::statusChanged, model.get(), [this] { statuses.append(model->status()); });
        return *model;
    }

    // Sends `text` and waits until the reply and the summarising after it have ended.
    void send(const QString &text)
    {
        statuses.clear();
        model->setComposer(text);
        model->send();
        waitIdle();
    }
    void waitIdle()
    {
        if (!QTest::qWaitFor([&] { return !model->isGenerating(); }, 120000))
            qFatal("the reply did not end");
        const tv::Task<void> compaction = AppModelProbe::compactionTask(*model);
        if (compaction.isValid() && !QTest::qWaitFor([&] { return compaction.isFinished(); }, 120000))
            qFatal("the summarising did not end");
    }

    // The bodies of the streamed chat requests sent so far.
    QList<QJsonObject> streamed() const
    {
        QList<QJsonObject> bodies;
        for (const CountingNetwork::Sent &sent : network->sent) {
            const QJsonObject body = json(sent.body);
            if (sent.path == QLatin1String("/v1/chat/completions") && body.value(QStringLiteral("stream")).toBool())
                bodies.append(body);
        }
        return bodies;
    }
    QJsonArray lastMessages() const { return streamed().last().value(QStringLiteral("messages")).toArray(); }

    // role, body, metadata, display, data of every stored row of the chat, in id order.
    QList<QVariantList> rows() const
    {
        RawStore raw(fx.storePath());
        return raw.rows(QStringLiteral("SELECT role, body, metadata, display, data FROM messages WHERE chat_id = %1 ORDER BY id").arg(chatID));
    }
    QVariant chatColumn(const QString &column) const
    {
        RawStore raw(fx.storePath());
        return raw.value(QStringLiteral("SELECT %1 FROM chats WHERE id = %2").arg(column).arg(chatID));
    }

    AppFixture fx;
    qint64 folderID = 0;
    qint64 chatID = 0;
    std::unique_ptr<AppModel> model;
    CountingNetwork *network = nullptr;
    QStringList statuses;

private:
    Options m_options;
};

QString messageContent(const QJsonValue &message)
{
    return message.toObject().value(QStringLiteral("content")).toString();
}

QString words(int count, int seed)
{
    static const QStringList list{"red", "green", "blue", "cat", "dog", "sun", "moon", "tea", "code", "data", "river", "stone"};
    QStringList text;
    for (int i = 0; i < count; ++i)
        text.append(list[(seed * 7 + i * 3) % list.size()]);
    return text.join(QLatin1Char(' '));
}

// Calls `act` once, as soon as the engine has sent its first summary request (a chat request
// that does not stream and carries a transcript), while the server is still answering it.
void onSummaryRequest(ReplyFixture &r, const std::function<void()> &act)
{
    auto *poll = new QTimer(r.model.get());
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, poll, [&r, act, poll] {
        for (const CountingNetwork::Sent &sent : r.network->sent) {
            const QJsonObject body = json(sent.body);
            if (sent.path == QLatin1String("/v1/chat/completions") && !body.value(QStringLiteral("stream")).toBool()
                && sent.body.contains("User: ")) {
                poll->stop();
                act();
                return;
            }
        }
    });
    poll->start();
}

// The bodies of the summary requests sent so far: chat requests that do not stream and carry a
// transcript.
QList<QJsonObject> summaryRequests(const ReplyFixture &r)
{
    QList<QJsonObject> bodies;
    for (const CountingNetwork::Sent &sent : r.network->sent) {
        const QJsonObject body = json(sent.body);
        if (sent.path == QLatin1String("/v1/chat/completions") && !body.value(QStringLiteral("stream")).toBool()
            && sent.body.contains("User: "))
            bodies.append(body);
    }
    return bodies;
}

// A chat long enough to be summarised at a context of 4,096: `count` messages, user and
// assistant by turns.
void addLongHistory(ReplyFixture &r, int count)
{
    r.prepare([&](Database &db) {
        for (int i = 0; i < count; ++i)
            db.addMessage({.chatID = r.chatID,
                           .role = i % 2 ? "assistant" : "user",
                           .body = QString::number(i) + QLatin1Char(' ') + words(60, i)});
    });
}

// Two user messages with undescribed pictures (made in `folder`): "First", then one without text.
void addTwoPictures(ReplyFixture &r, const QString &folder)
{
    QDir().mkpath(r.fx.imagesFolder());
    ImageStore images(r.fx.imagesFolder());
    const QString first = images.importImage(writePicture(folder, "a.png"), false);
    const QString second = images.importImage(writePicture(folder, "b.png"), false);
    r.prepare([&](Database &db) {
        db.addMessage({.chatID = r.chatID, .role = "user", .body = "First", .image = first});
        db.addMessage({.chatID = r.chatID, .role = "user", .body = "", .image = second});
    });
}

} // namespace

class TestAppModelReply : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!HelperPaths::find(QStringLiteral("llama-server")).isEmpty(),
                 "llama-server is neither in the helper folder nor on PATH: run scripts/setup and configure again");
    }

    // The main road: the status sequence, the stored rows with their metadata, the request as
    // sent, and the summarising a stored reply leaves for the next one to wait for.
    void firstAndLaterReply()
    {
        ReplyFixture r;
        AppModel &model = r.start();
        QSignalSpy live(&model, &AppModel::liveReplyChanged);
        r.send(QStringLiteral("  Hi there \n"));
        const QStringList sequence{QStringLiteral("Loading local model…"), QStringLiteral("Preparing context…"),
                                   QStringLiteral("Generating…"), QStringLiteral("Ready")};
        QCOMPARE(r.statuses, sequence);
        QVERIFY(!model.statusIsError());
        QVERIFY(live.size() >= 5); // token by token, then emptied
        QCOMPARE(model.liveReply(), QString());
        QCOMPARE(model.liveDisplay(), QString());
        QCOMPARE(model.composer(), QString());

        const QList<QVariantList> rows = r.rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0], (QVariantList{"user", "Hi there", "", "", ""}));
        QCOMPARE(rows[1].mid(0, 2), (QVariantList{"assistant", tinyReply}));
        const QJsonObject metadata = json(rows[1][2].toString().toUtf8());
        QCOMPARE(metadata, (QJsonObject{{"model", "qwen-0.8b"}, {"prompt", basePrompt}, {"temperature", 0.7}, {"max_tokens", 1024}}));
        QVERIFY(!rows[1][2].toString().contains(QStringLiteral("\": ")) && !rows[1][2].toString().contains(QLatin1Char('\n')));
        QCOMPARE(model.messages().size(), 2);
        QCOMPARE(model.messages().last().body, tinyReply);

        const QJsonObject body = r.streamed().last();
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 1024);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.7);
        const QJsonArray sent = body.value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(messageContent(sent[0]), basePrompt);
        QCOMPARE(messageContent(sent[1]), QStringLiteral("Hi there"));

        // The later reply waits for the summarising the first one left ("Preparing context…"
        // twice in a row reads as one change) and sends the whole conversation.
        QVERIFY(AppModelProbe::compactionTask(model).isValid());
        r.send(QStringLiteral("Again"));
        QCOMPARE(r.statuses, sequence);
        QCOMPARE(r.rows().size(), 4);
        QCOMPARE(r.lastMessages().size(), 4);
        QCOMPARE(messageContent(r.lastMessages()[2]), tinyReply);
    }

    void nothingToSendOrNoModel()
    {
        ReplyFixture r;
        AppModel &model = r.start();
        model.setComposer(QStringLiteral(" \n\t "));
        model.send();
        QVERIFY(!model.isGenerating());
        QCOMPARE(r.rows().size(), 0);
        QCOMPARE(model.composer(), QStringLiteral(" \n\t "));

        QFile::remove(r.fx.modelsFolder() + QStringLiteral("/tiny-chat.gguf"));
        model.setComposer(QStringLiteral("Hi"));
        model.send();
        QCOMPARE(model.status(), QStringLiteral("Install a chat model in Settings first"));
        QVERIFY(model.statusIsError());
        QCOMPARE(model.composer(), QStringLiteral("Hi"));
        QCOMPARE(r.rows().size(), 0);
    }

    // The turn hook's prompt, settings, agent name and state; the reply hook's display, data
    // and state.
    void scriptShapesTheReply()
    {
        ReplyFixture r;
        const QString script = QStringLiteral(
            "module.exports = {\n"
            "  prompt: (ctx, state) => state && state.n ? { prompt: 'Second turn.', state: null }\n"
            "    : { prompt: 'Speak softly.', temperature: 0.2, maxTokens: 300, agentName: 'Ada', state: { n: 1 } },\n"
            "  reply: (ctx, text, state) => ({ display: '<' + text + '>', data: 'd' + ctx.turn, state: { n: 1, seen: text } })\n"
            "};");
        r.prepare([&](Database &db) {
            db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}, {Database::Column::cartridgeName, QStringLiteral("Soft")}});
        });
        AppModel &model = r.start();
        r.send(QStringLiteral("Hi"));
        QCOMPARE(r.statuses, (QStringList{"Loading local model…", "Running script…", "Preparing context…", "Generating…", "Ready"}));
        const QJsonObject body = r.streamed().last();
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.2);
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 300);
        const QString prompt = QStringLiteral("Your name is Ada.\n\nYou are a thoughtful, concise companion.\n\nSpeak softly.");
        QCOMPARE(messageContent(r.lastMessages()[0]), prompt);
        QCOMPARE(model.temperature(), 0.7);

        const QList<QVariantList> rows = r.rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1][1].toString(), tinyReply);
        QCOMPARE(rows[1][3].toString(), QStringLiteral("<") + tinyReply + QStringLiteral(">"));
        QCOMPARE(rows[1][4].toString(), QStringLiteral("d1"));
        QCOMPARE(json(rows[1][2].toString().toUtf8()),
                 (QJsonObject{{"model", "qwen-0.8b"}, {"prompt", prompt}, {"temperature", 0.2}, {"max_tokens", 300}}));
        QCOMPARE(r.chatColumn(QStringLiteral("cartridge_agent_name")).toString(), QStringLiteral("Ada"));
        QCOMPARE(AppModelProbe::cartridgeAgentNames(model).value(r.chatID), QStringLiteral("Ada"));
        // The reply hook's state was stored after the turn's.
        QCOMPARE(model.database().cartridgeState(r.chatID, script), QStringLiteral("{\"n\":1,\"seen\":\"") + tinyReply + QStringLiteral("\"}"));

        // The next turn names nobody and returns no state: both are cleared.
        r.send(QStringLiteral("Again"));
        QCOMPARE(r.chatColumn(QStringLiteral("cartridge_agent_name")).toString(), QString());
        QVERIFY(!AppModelProbe::cartridgeAgentNames(model).contains(r.chatID));
        QCOMPARE(r.streamed().last().value(QStringLiteral("temperature")).toDouble(), 0.7);
        QVERIFY(messageContent(r.lastMessages()[0]).endsWith(QStringLiteral("\n\nSecond turn.")));
    }

    // A display equal to the reply is stored as "", and a failing reply hook still stores the
    // reply, then reports.
    void savingWithTheReplyHook_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("status");
        QTest::newRow("display equal to the reply") << "reply: (ctx, text) => text" << "" << "Ready";
        QTest::newRow("empty display") << "reply: () => ''" << "" << "Ready";
        QTest::newRow("failing hook") << "reply: () => { throw new Error('no way'); }" << "" << "Script: no way";
    }
    void savingWithTheReplyHook()
    {
        QFETCH(QString, reply);
        QFETCH(QString, display);
        QFETCH(QString, status);
        ReplyFixture r;
        const QString script = QStringLiteral("module.exports = { prompt: 'P', ") + reply + QStringLiteral(" };");
        r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        AppModel &model = r.start();
        r.send(QStringLiteral("Hi"));
        QCOMPARE(model.status(), status);
        QCOMPARE(model.statusIsError(), status != QLatin1String("Ready"));
        const QList<QVariantList> rows = r.rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1][1].toString(), tinyReply);
        QCOMPARE(rows[1][3].toString(), display);
        QCOMPARE(model.messages().size(), 2);
    }

    // "system" messages after the last agent reply join the prompt, those before it are
    // dropped; the summary follows them in the prompt as sent but not in the metadata; the
    // history starts after the summarised messages and labels images without a projector.
    // The same request however many of the newest messages the reply reads first: it reads
    // further back while the system texts after the last agent reply or the conversation after
    // the summary may begin further back.
    void requestAsSent_data()
    {
        QTest::addColumn<int>("window");
        QTest::newRow("read as the context allows") << 0;
        QTest::newRow("from the newest message alone") << 1;
        QTest::newRow("from the newest four") << 4;
        QTest::newRow("from the newest five") << 5;
    }
    void requestAsSent()
    {
        QFETCH(int, window);
        ReplyFixture r;
        r.prepare([&](Database &db) {
            const qint64 first = db.addMessage({.chatID = r.chatID, .role = "user", .body = "Old question"}).id;
            db.addMessage({.chatID = r.chatID, .role = "system", .body = "Dropped note"});
            db.addMessage({.chatID = r.chatID, .role = "user", .body = "Look", .image = "pic1.jpg"});
            db.addMessage({.chatID = r.chatID, .role = "user", .body = "", .image = "pic2.jpg"});
            db.addMessage({.chatID = r.chatID, .role = "assistant", .body = "Nice"});
            const qint64 described =
                db.addMessage({.chatID = r.chatID, .role = "user", .body = "And this", .image = "pic3.jpg"}).id;
            db.setImageDescription(described, "a red square");
            db.addMessage({.chatID = r.chatID, .role = "system", .body = "Joined note"});
            db.addMessage({.chatID = r.chatID, .role = "system", .body = "   "});
            db.addMessage({.chatID = r.chatID, .role = "system", .body = ""});
            db.addMessage({.chatID = r.chatID, .role = "whisper", .body = "A hidden aside", .hidden = true});
            db.setChatSummary(r.chatID, "They met.", first);
        });
        AppModel &model = r.start();
        if (window > 0)
            AppModelProbe::setReplyWindow(model, window);
        r.send(QStringLiteral("Hi"));
        QVERIFY2(!model.statusIsError(), qPrintable(model.status()));
        const QString prompt = basePrompt + QStringLiteral("\n\nJoined note\n\n   ");
        const QJsonArray sent = r.lastMessages();
        QCOMPARE(messageContent(sent[0]), prompt + QStringLiteral("\n\nSummary of the earlier conversation:\nThey met."));
        QStringList history;
        for (qsizetype i = 1; i < sent.size(); ++i)
            history.append(sent[i].toObject().value("role").toString() + QLatin1Char('|') + messageContent(sent[i]));
        QCOMPARE(history, (QStringList{"user|[Image]\n\nLook", "user|[Image]", "assistant|Nice", "user|[Image: a red square]\n\nAnd this",
                                       "whisper|A hidden aside", "user|Hi"}));
        QCOMPARE(json(r.rows().last()[2].toString().toUtf8()).value("prompt").toString(), prompt);
    }

    // With the projector installed: every undescribed image is described once, oldest first,
    // before the turn hook, and the newest message's image goes as an image.
    void imagesWithTheProjector()
    {
        ReplyFixture::Options options;
        options.projector = true;
        ReplyFixture r(options);
        QTemporaryDir pictures;
        addTwoPictures(r, pictures.path());
        const QString script = QStringLiteral("module.exports = { prompt: (ctx) => ctx.messages.map((m) => m.text).join('|') };");
        r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        AppModel &model = r.start();
        model.attachImage(writePicture(pictures.path(), "c.png"));
        QCOMPARE(model.status(), QStringLiteral("Image attached"));
        r.send(QStringLiteral("What is it?"));
        QVERIFY2(!model.statusIsError(), qPrintable(model.status()));
        QCOMPARE(r.statuses, (QStringList{"Loading local model…", "Looking at the image…", "Running script…", "Preparing context…",
                                          "Generating…", "Ready"}));
        int descriptions = 0;
        for (const CountingNetwork::Sent &sent : r.network->sent) {
            if (sent.body.contains("image_url") && !json(sent.body).value("stream").toBool())
                ++descriptions;
        }
        QCOMPARE(descriptions, 3);
        const QString label = QStringLiteral("[Image: ") + tinyReply + QLatin1Char(']');
        const QJsonArray sent = r.lastMessages();
        QCOMPARE(messageContent(sent[0]).section(QStringLiteral("\n\n"), 2),
                 label + QStringLiteral("\n\nFirst|") + label + QLatin1Char('|') + label + QStringLiteral("\n\nWhat is it?"));
        QCOMPARE(messageContent(sent[1]), label + QStringLiteral("\n\nFirst"));
        QCOMPARE(messageContent(sent[2]), label);
        const QJsonArray parts = sent[3].toObject().value("content").toArray();
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0].toObject().value("type").toString(), QStringLiteral("image_url"));
        QCOMPARE(parts[1].toObject().value("text").toString(), QStringLiteral("What is it?"));
        for (const Message &message : model.messages()) {
            if (!message.image.isEmpty())
                QCOMPARE(message.imageDescription, tinyReply);
        }

        // Described once: the next reply asks for no description.
        const qsizetype before = r.network->sent.size();
        r.send(QStringLiteral("More"));
        for (qsizetype i = before; i < r.network->sent.size(); ++i)
            QVERIFY(!r.network->sent[i].body.contains("image_url") || json(r.network->sent[i].body).value("stream").toBool());
    }


    // A chat longer than the context: read from its newest messages back, a reply sends what
    // reading the whole chat sends, and the images before the messages it read are described all
    // the same.
    void longChatReadFromTheNewest()
    {
        QJsonArray whole;
        for (const int window : {1000000, 8, 3}) {
            ReplyFixture::Options options;
            options.projector = true;
            ReplyFixture r(options);
            QTemporaryDir pictures;
            addTwoPictures(r, pictures.path());
            addLongHistory(r, 100);
            AppModel &model = r.start();
            AppModelProbe::setReplyWindow(model, window);
            onSummaryRequest(r, [&r] { AppModelProbe::compactionTask(*r.model).cancel(); });
            r.send(QStringLiteral("Hi"));
            QVERIFY2(!model.statusIsError(), qPrintable(model.status()));
            const QJsonArray sent = r.lastMessages();
            QVERIFY2(sent.size() > 3 && sent.size() < 100, qPrintable(QString::number(sent.size())));
            int descriptions = 0;
            for (const CountingNetwork::Sent &request : r.network->sent) {
                if (request.body.contains("image_url"))
                    ++descriptions;
            }
            QCOMPARE(descriptions, 2);
            const QList<QVariantList> rows = RawStore(r.fx.storePath()).rows(
                QStringLiteral("SELECT count(*) FROM messages WHERE chat_id = %1 AND image_description != ''").arg(r.chatID));
            QCOMPARE(rows.value(0).value(0).toInt(), 2);
            if (whole.isEmpty())
                whole = sent;
            else
                QCOMPARE(sent, whole);
        }
    }

    // Passes fold the oldest messages while the conversation counts more than three quarters of
    // the budget: summaryThroughID rises pass by pass, in storage and in the chat list.
    void compactionFoldsPassByPass()
    {
        ReplyFixture r;
        addLongHistory(r, 60);
        AppModel &model = r.start();
        QList<qint64> through;
        QObject::connect(&model, &AppModel::chatsChanged, &model, [&] {
            for (const Chat &chat : model.chats()) {
                if (chat.id == r.chatID && (through.isEmpty() || through.last() != chat.summaryThroughID))
                    through.append(chat.summaryThroughID);
            }
        });
        r.send(QStringLiteral("Hi"));
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QVERIFY2(through.size() >= 2, qPrintable(QString::number(through.size())));
        QVERIFY(std::is_sorted(through.cbegin(), through.cend()));
        QCOMPARE(r.chatColumn(QStringLiteral("summary_through_id")).toLongLong(), through.last());
        QCOMPARE(r.chatColumn(QStringLiteral("summary")).toString(), tinyReply);
        // Each pass hands the previous summary on.
        int summaries = 0;
        for (const CountingNetwork::Sent &sent : r.network->sent) {
            if (sent.path == QLatin1String("/v1/chat/completions") && sent.body.contains("User: ") && !json(sent.body).value("stream").toBool()) {
                if (summaries++ > 0)
                    QVERIFY(sent.body.contains(tinyReply.toUtf8()));
            }
        }
        QCOMPARE(summaries, through.size());

        // The next reply sends the summary and only what follows it.
        r.send(QStringLiteral("And now?"));
        const QJsonArray sent = r.lastMessages();
        QVERIFY(messageContent(sent[0]).endsWith(QStringLiteral("\n\nSummary of the earlier conversation:\n") + tinyReply));
        QVERIFY(!messageContent(sent[1]).startsWith(QStringLiteral("0 ")));
    }

    // A message with more tokens than the context (5,000 CJK characters, three tokens each for the
    // tiny model) is still folded: its entry is cut until the summary request fits, so the pass
    // that takes it advances past it.
    void compactionFoldsAMessageLongerThanTheContext()
    {
        ReplyFixture r;
        qint64 huge = 0;
        r.prepare([&](Database &db) {
            db.addMessage({.chatID = r.chatID, .role = "user", .body = QStringLiteral("Hello there")});
            db.addMessage({.chatID = r.chatID, .role = "assistant", .body = QStringLiteral("Hi")});
            huge = db.addMessage({.chatID = r.chatID, .role = "user", .body = QString(5000, QChar(0x6F22))}).id;
            for (int i = 0; i < 12; ++i)
                db.addMessage({.chatID = r.chatID,
                               .role = i % 2 ? "user" : "assistant",
                               .body = QString::number(i) + QLatin1Char(' ') + words(20, i)});
        });
        r.start();
        r.send(QStringLiteral("Hi"));
        QCOMPARE(r.model->status(), QStringLiteral("Ready"));
        QVERIFY2(r.chatColumn(QStringLiteral("summary_through_id")).toLongLong() >= huge,
                 qPrintable(r.chatColumn(QStringLiteral("summary_through_id")).toString()));
        QCOMPARE(r.chatColumn(QStringLiteral("summary")).toString(), tinyReply);
        // The long message went in cut, with its label, in the transcript's form.
        bool cutEntry = false;
        for (const QJsonObject &body : summaryRequests(r)) {
            const QString user = body.value(QStringLiteral("messages")).toArray().at(1).toObject().value(QStringLiteral("content")).toString();
            const qsizetype at = user.indexOf(QStringLiteral("User: ") + QChar(0x6F22));
            if (at >= 0) {
                cutEntry = true;
                QVERIFY(user.count(QChar(0x6F22)) < 5000);
                QVERIFY(user.count(QChar(0x6F22)) > 100);
            }
        }
        QVERIFY(cutEntry);
    }

    // Whatever stops a compaction, nothing is stored, nothing is shown, and the next reply is not
    // "Stopped" for it.
    void compactionEndsQuietly_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("count fails") << "shutdown";
        QTest::newRow("cancelled in flight") << "cancel";
        QTest::newRow("chat deleted and its id reused") << "reuse";
    }
    void compactionEndsQuietly()
    {
        QFETCH(QString, how);
        ReplyFixture r;
        addLongHistory(r, 60);
        AppModel &model = r.start();
        QMetaObject::Connection stopServer;
        if (how == QLatin1String("shutdown")) {
            // At "Ready" the compaction has been created but has not counted yet.
            stopServer = QObject::connect(&model, &AppModel::statusChanged, &model, [&] {
                if (model.status() == QLatin1String("Ready"))
                    model.inference().shutdown();
            });
        } else {
            onSummaryRequest(r, [&] {
                if (how == QLatin1String("cancel")) {
                    AppModelProbe::compactionTask(model).cancel();
                } else {
                    model.deleteChat(r.chatID);
                    model.addChat(r.folderID);
                    QCOMPARE(model.selectedChatID(), r.chatID);
                }
            });
        }
        r.send(QStringLiteral("Hi"));
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QVERIFY(!model.statusIsError());
        QCOMPARE(r.chatColumn(QStringLiteral("summary")).toString(), QString());
        QCOMPARE(r.chatColumn(QStringLiteral("summary_through_id")).toLongLong(), 0);
        for (const Chat &chat : model.chats())
            QCOMPARE(chat.summaryThroughID, 0);
        QObject::disconnect(stopServer);

        r.send(QStringLiteral("Next"));
        QCOMPARE(r.statuses.first(), QStringLiteral("Loading local model…"));
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QVERIFY(!model.statusIsError());
    }

    // A compaction cancelled before it ran (relocking does that) leaves the next reply to run.
    void cancelledCompactionIsNotTheReplysStop()
    {
        ReplyFixture r;
        AppModel &model = r.start();
        r.send(QStringLiteral("Hi"));
        AppModelProbe::compactIfNeeded(model, r.chatID, basePrompt, 1024);
        AppModelProbe::compactionTask(model).cancel();
        r.send(QStringLiteral("Again"));
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QCOMPARE(r.rows().size(), 4);
    }

    // The response tokens the reply was generated with size the summarising: the summary's length
    // is budget / 8 of context - response tokens - 32 (380 for the setting's 1,024, 470 for a turn
    // hook's 300); the temperature the hook gave reaches the stream and the metadata only.
    void responseTokensReachTheCompaction_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("maxTokens");
        QTest::addColumn<double>("temperature");
        QTest::addColumn<int>("summaryTokens");
        QTest::newRow("the settings") << "" << 1024 << 0.7 << 380;
        QTest::newRow("the turn hook's values")
            << "module.exports = { prompt: () => ({ prompt: 'P', temperature: 0.2, maxTokens: 300 }) };" << 300 << 0.2 << 470;
    }
    void responseTokensReachTheCompaction()
    {
        QFETCH(QString, script);
        QFETCH(int, maxTokens);
        QFETCH(double, temperature);
        QFETCH(int, summaryTokens);
        ReplyFixture r;
        addLongHistory(r, 60);
        if (!script.isEmpty())
            r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        r.start();
        r.send(QStringLiteral("Hi"));
        const QJsonObject body = r.streamed().last();
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), maxTokens);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), temperature);
        const QJsonObject metadata = json(r.rows().last()[2].toString().toUtf8());
        QCOMPARE(metadata.value(QStringLiteral("max_tokens")).toInt(), maxTokens);
        QCOMPARE(metadata.value(QStringLiteral("temperature")).toDouble(), temperature);
        const QList<QJsonObject> summaries = summaryRequests(r);
        QVERIFY(!summaries.isEmpty());
        for (const QJsonObject &summary : summaries)
            QCOMPARE(summary.value(QStringLiteral("max_tokens")).toInt(), summaryTokens);
    }

    // A model whose summary comes back empty (its reply is a tab, trimmed away): the pass asks
    // once, stores nothing, shows nothing and ends.
    void emptySummaryEndsCompaction()
    {
        ReplyFixture::Options options;
        options.chat.reply = QStringLiteral("\t");
        ReplyFixture r(options);
        addLongHistory(r, 60);
        AppModel &model = r.start();
        // The reply is empty too: nothing is stored and no summarising starts; the server runs.
        r.send(QStringLiteral("Hi"));
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QCOMPARE(r.rows().size(), 61);
        QVERIFY(!AppModelProbe::compactionTask(model).isValid());

        r.statuses.clear();
        QSignalSpy chats(&model, &AppModel::chatsChanged);
        AppModelProbe::compactIfNeeded(model, r.chatID, basePrompt, 1024);
        r.waitIdle();
        QCOMPARE(summaryRequests(r).size(), 1);
        QCOMPARE(r.chatColumn(QStringLiteral("summary")).toString(), QString());
        QCOMPARE(r.chatColumn(QStringLiteral("summary_through_id")).toLongLong(), 0);
        QCOMPARE(chats.size(), 0);
        QCOMPARE(r.statuses, QStringList());
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QVERIFY(!model.statusIsError());
    }

    // Whether a stored reply is shown and spoken is decided when it is stored: auto-play switched
    // on while the reply streams speaks it; a chat no longer selected is neither reloaded nor
    // spoken, though it asked for speech from the start.
    void speakingAndShowingTheStoredReply_data()
    {
        QTest::addColumn<bool>("otherChat");
        QTest::newRow("auto-play switched on during the reply") << false;
        QTest::newRow("another chat selected during the reply") << true;
    }
    void speakingAndShowingTheStoredReply()
    {
        QFETCH(bool, otherChat);
        ReplyFixture r;
        qint64 other = 0;
        r.prepare([&](Database &db) {
            other = db.addChat(r.folderID, QStringLiteral("Other"));
            db.addMessage({.chatID = other, .role = "user", .body = "Elsewhere"});
            if (otherChat)
                db.setChatAutoSpeakReplies(r.chatID, true);
        });
        AppModel &model = r.start();
        QCOMPARE(model.selectedChatID(), r.chatID);
        int shownAfterwards = 0;
        bool speakingAtReady = false;
        bool acted = false;
        QObject::connect(&model, &AppModel::statusChanged, &model, [&] {
            if (model.status() == QStringLiteral("Generating…") && !std::exchange(acted, true)) {
                if (otherChat)
                    model.selectChat(other);
                else
                    model.setChatAutoSpeakReplies(r.chatID, true);
                QObject::connect(&model, &AppModel::messagesChanged, &model, [&] { ++shownAfterwards; });
            } else if (model.status() == QLatin1String("Ready")) {
                speakingAtReady = model.speech().isSpeaking();
            }
        });
        r.send(QStringLiteral("Hi"));
        QVERIFY(acted);
        QCOMPARE(model.status(), QStringLiteral("Ready"));
        QCOMPARE(r.rows().size(), 2);
        if (otherChat) {
            QCOMPARE(model.selectedChatID(), other);
            QCOMPARE(shownAfterwards, 0);
            QCOMPARE(model.messages().size(), 1);
            QCOMPARE(model.messages().first().body, QStringLiteral("Elsewhere"));
            QVERIFY(!speakingAtReady);
            QVERIFY(!model.speech().isSpeaking());
        } else {
            QVERIFY(shownAfterwards > 0);
            QCOMPARE(model.messages().size(), 2);
            QCOMPARE(model.messages().last().body, tinyReply);
            QVERIFY(speakingAtReady);
            // The speaker really started on the private sound server.
            QTRY_VERIFY_WITH_TIMEOUT(!model.speech().speakingVoiceID().isEmpty() || !model.speech().isSpeaking(), 30000);
            QVERIFY(!model.speech().speakingVoiceID().isEmpty());
            model.speech().stopSpeaking();
        }
    }


    // With live re-rendering, renders start at most once per 0.25 s of the clock's monotonic
    // time and never while one runs; the display waits for the first render.
    void partialRendersAreSpaced()
    {
        ReplyFixture::Options options;
        options.chat.reply.clear();
        options.settings.insert(QStringLiteral("max_response_tokens"), QStringLiteral("2048"));
        ReplyFixture r(options);
        const QString script = QStringLiteral(
            "module.exports = { prompt: 'P', liveReply: true,"
            " reply: (ctx, text) => ctx.partial ? { display: 'P:' + text.length } : {} };");
        r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        AppModel &model = r.start();
        QStringList displays;
        QObject::connect(&model, &AppModel::liveDisplayChanged, &model, [&] { displays.append(model.liveDisplay()); });
        model.setComposer(QStringLiteral("Talk"));
        model.send();
        QVERIFY(QTest::qWaitFor([&] { return !displays.isEmpty(); }, 60000));
        QVERIFY(displays.first().startsWith(QStringLiteral("P:")));
        // The clock stands still: no further render, however much streams.
        const qsizetype streamed = model.liveReply().size();
        QVERIFY(QTest::qWaitFor([&] { return model.liveReply().size() > streamed + 200; }, 60000));
        r.fx.clock->advance(249ms);
        const qsizetype later = model.liveReply().size();
        QVERIFY(QTest::qWaitFor([&] { return model.liveReply().size() > later + 200; }, 60000));
        QCOMPARE(displays.size(), 1);
        r.fx.clock->advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return displays.size() == 2; }, 60000));
        QVERIFY(displays[1].mid(2).toInt() > displays[0].mid(2).toInt());
        model.stopReply();
        r.waitIdle();
        QCOMPARE(displays.size(), 3); // and emptied at the end
        QCOMPARE(displays.last(), QString());
        QCOMPARE(model.status(), QStringLiteral("Stopped"));
    }

    // A render still running when its reply is stopped never reaches the next reply's display.
    void lateRenderIsDropped()
    {
        ReplyFixture::Options options;
        options.chat.reply.clear();
        options.settings.insert(QStringLiteral("max_response_tokens"), QStringLiteral("2048"));
        ReplyFixture r(options);
        const QString script = QStringLiteral(
            "module.exports = { prompt: 'P', liveReply: true, reply: (ctx, text) => {"
            " if (!ctx.partial) return {}; const end = Date.now() + 700; while (Date.now() < end) {}"
            " return { display: 'P' + ctx.turn + ':' + text.length }; } };");
        r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        AppModel &model = r.start();
        QStringList displays;
        QObject::connect(&model, &AppModel::liveDisplayChanged, &model, [&] { displays.append(model.liveDisplay()); });
        bool again = true;
        QObject::connect(&model, &AppModel::isGeneratingChanged, &model, [&] {
            if (!model.isGenerating() && std::exchange(again, false)) {
                model.setComposer(QStringLiteral("Second"));
                model.send();
            }
        });
        model.setComposer(QStringLiteral("First"));
        model.send();
        QVERIFY(QTest::qWaitFor([&] { return !model.liveReply().isEmpty(); }, 60000));
        QVERIFY(AppModelProbe::partialRender(model).isValid());
        model.stopReply();
        QVERIFY(QTest::qWaitFor([&] { return !again && model.isGenerating(); }, 60000));
        // The second reply streams on past the first render's end.
        const tv::Task<void> render = AppModelProbe::partialRender(model);
        QVERIFY(QTest::qWaitFor([&] { return render.isFinished(); }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return model.liveReply().size() > 100; }, 60000));
        QVERIFY(model.isGenerating());
        model.stopReply();
        r.waitIdle();
        for (const QString &display : displays)
            QVERIFY2(!display.startsWith(QStringLiteral("P1:")), qPrintable(display));
        QCOMPARE(r.rows().size(), 2);
    }

    // Random weights stream to max_tokens: Stop mid-stream ends "Stopped" with no agent row, and
    // a send while the stopped reply winds down is ignored.
    void stopMidStream()
    {
        ReplyFixture::Options options;
        options.chat.reply.clear();
        options.settings.insert(QStringLiteral("max_response_tokens"), QStringLiteral("2048"));
        ReplyFixture r(options);
        AppModel &model = r.start();
        model.setComposer(QStringLiteral("Talk"));
        model.send();
        QVERIFY(QTest::qWaitFor([&] { return model.liveReply().size() > 0; }, 120000));
        model.stopReply();
        QVERIFY(!AppModelProbe::generationTask(model).isValid());
        QVERIFY(model.isGenerating()); // it winds down by itself
        model.setComposer(QStringLiteral("Again"));
        model.send();
        QCOMPARE(model.composer(), QStringLiteral("Again"));
        r.waitIdle();
        QCOMPARE(model.status(), QStringLiteral("Stopped"));
        QVERIFY(!model.statusIsError());
        QCOMPARE(model.liveReply(), QString());
        QCOMPARE(model.liveDisplay(), QString());
        QCOMPARE(r.rows().size(), 1);
        QCOMPARE(r.streamed().size(), 1);
        QVERIFY(!AppModelProbe::compactionTask(model).isValid());
    }

    // Failures reach the status line with their exact texts.
    void errorsReachTheStatusLine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        // The size with the locale's digit grouping, as the engine words it.
        QTest::newRow("context too long") << "long" << InferenceEngine::EngineError::contextTooLong(4096).message();
        QTest::newRow("no runner") << "runner" << "The script runner is missing from this app build.";
        QTest::newRow("script rejects the turn") << "reject" << "Script: not today";
    }
    void errorsReachTheStatusLine()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        ReplyFixture::Options options;
        if (kind == QLatin1String("runner"))
            options.runner = QStringLiteral("/nonexistent/TolvaneCartridgeRunner");
        ReplyFixture r(options);
        if (kind != QLatin1String("long")) {
            const QString script = kind == QLatin1String("reject") ? QStringLiteral("module.exports = { prompt: () => { throw new Error('not today'); } };")
                                                                   : QStringLiteral("module.exports = { prompt: 'P' };");
            r.prepare([&](Database &db) { db.setChatFields(r.chatID, {{Database::Column::cartridgeSource, script}}); });
        }
        AppModel &model = r.start();
        r.send(kind == QLatin1String("long") ? words(6000, 1) : QStringLiteral("Hi"));
        QCOMPARE(model.status(), expected);
        QVERIFY(model.statusIsError());
        QVERIFY(!model.isGenerating());
        QCOMPARE(r.rows().size(), 1);
        QVERIFY(!AppModelProbe::compactionTask(model).isValid());
    }
};

// Speaking replies needs a sound server: a private one, so no test reaches the desktop's.
SOUND_TEST_MAIN(TestAppModelReply, SoundServer::Mode::running)
#include "test_app_model_reply.moc"
