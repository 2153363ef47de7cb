// InferenceEngine against the real llama-server with the tiny generated models.
#include "fixtures/tiny_chat_model.h"
#include "engines/inference_probe.h"
#include "support/helper_paths.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;
using EngineError = InferenceEngine::EngineError;
using TextMessage = InferenceEngine::TextMessage;

namespace {

const QString tinyReply = QStringLiteral("Hello from the tiny model.");

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

TextMessage message(const QString &role, const QString &content)
{
    return {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// A history of `n` turns alternating user and assistant, oldest first, each distinct.
QList<TextMessage> history(int n, int wordsEach = 10)
{
    static const QStringList words{"red", "green", "blue", "cat", "dog", "sun", "moon", "tea", "code", "data"};
    QList<TextMessage> list;
    for (int i = 0; i < n; ++i) {
        QStringList text{QString::number(i)};
        for (int w = 0; w < wordsEach; ++w)
            text.append(words[(i * 7 + w) % words.size()]);
        list.append(message(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text.join(QLatin1Char(' '))));
    }
    return list;
}

QByteArray jpeg()
{
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(Qt::red);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.write(image);
    return buffer.data();
}

// One raw request to the engine's server; the status and the body.
std::pair<int, QByteArray> get(const InferenceEngine &engine, const QString &path, bool withKey)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(network.get(InferenceEngineProbe::request(engine, path, withKey)));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 30000))
        return {-1, {}};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

QStringList streamed(InferenceEngine &engine, const QList<QJsonObject> &messages, int maxTokens)
{
    auto tokens = std::make_shared<QStringList>();
    std::function<void(const QString &)> onToken = [tokens](const QString &t) { tokens->append(t); };
    tv::wait(engine.stream(messages, maxTokens, 0.7, onToken), 60s);
    return *tokens;
}

QList<QJsonObject> toJson(const QList<TextMessage> &messages)
{
    QList<QJsonObject> list;
    for (const TextMessage &m : messages)
        list.append(QJsonObject{{QStringLiteral("role"), m.value(QStringLiteral("role"))}, {QStringLiteral("content"), m.value(QStringLiteral("content"))}});
    return list;
}

// The system message and the last `n` messages of `history`, without a leading assistant
// message: what a fit of `n` messages sends.
QList<TextMessage> tail(const QList<TextMessage> &history, const TextMessage &system, qsizetype n)
{
    QList<TextMessage> list = history.mid(history.size() - n);
    if (!list.isEmpty() && list.first().value(QStringLiteral("role")) == QLatin1String("assistant"))
        list.removeFirst();
    list.prepend(system);
    return list;
}

// The tail lengths a fit of `n` messages counts, in order, when tails of up to `longestFitting`
// messages fit: the newest message alone, then the halving search over 1 to n, which takes the
// upper middle (lo + hi + 1) / 2 of the lengths still open.
QList<qsizetype> probedTails(qsizetype n, qsizetype longestFitting)
{
    QList<qsizetype> probes{1};
    for (qsizetype lo = 1, hi = n; lo < hi;) {
        const qsizetype mid = (lo + hi + 1) / 2;
        probes.append(mid);
        if (mid > longestFitting)
            hi = mid - 1;
        else
            lo = mid;
    }
    return probes;
}

} // namespace

class TestInferenceServer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_model;
    QString m_projector;
    // Shared by the tests that need nothing special of the server, so it loads once.
    std::unique_ptr<InferenceEngine> m_engine;

    InferenceEngine &engine()
    {
        if (!m_engine)
            m_engine = std::make_unique<InferenceEngine>();
        tv::wait(m_engine->load(m_model, std::nullopt, 1024), 90s);
        return *m_engine;
    }
    int count(const QList<TextMessage> &messages) { return tv::wait(engine().tokenCount(messages), 30s); }

private slots:
    void initTestCase()
    {
        QVERIFY2(!HelperPaths::find(QStringLiteral("llama-server")).isEmpty(),
                 "llama-server is neither in the helper folder nor on PATH: run scripts/setup and configure again");
        QVERIFY(m_dir.isValid());
        m_model = m_dir.filePath(QStringLiteral("tiny-chat.gguf"));
        m_projector = m_dir.filePath(QStringLiteral("tiny-projector.gguf"));
        QVERIFY(writeTinyChatModel(m_model));
        QVERIFY(writeTinyVisionProjector(m_projector));
    }

    void cleanupTestCase() { m_engine.reset(); }

    void loadReuseRestartShutdown()
    {
        InferenceEngine engine;
        CountingNetwork *network = InferenceEngineProbe::countRequests(engine);
        tv::wait(engine.load(m_model, std::nullopt, 512), 90s);
        const qint64 first = InferenceEngineProbe::pid(engine);
        QVERIFY(alive(first));
        QCOMPARE(get(engine, QStringLiteral("/v1/models"), true).first, 200);
        QVERIFY(!engine.hasVision());

        const int sent = network->requests;
        tv::wait(engine.load(m_model, std::nullopt, 512), 30s);
        QCOMPARE(network->requests, sent);
        QCOMPARE(InferenceEngineProbe::pid(engine), first);

        tv::wait(engine.load(m_model, std::nullopt, 1024), 90s);
        const qint64 second = InferenceEngineProbe::pid(engine);
        QVERIFY(second != first);
        QVERIFY(!alive(first));
        const auto [status, props] = get(engine, QStringLiteral("/props"), true);
        QCOMPARE(status, 200);
        QCOMPARE(QJsonDocument::fromJson(props).object().value(QStringLiteral("default_generation_settings")).toObject().value(QStringLiteral("n_ctx")).toInt(),
                 1024);

        engine.shutdown();
        QVERIFY(!InferenceEngineProbe::process(engine));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(second), 15000);
        try {
            streamed(engine, toJson({message(QStringLiteral("user"), QStringLiteral("Hi"))}), 8);
            QFAIL("streamed after shutdown");
        } catch (const EngineError &e) {
            QCOMPARE(e.kind(), EngineError::Kind::startFailed);
        }
    }

    // Once our server has died, the next program to hold its port is never spoken to: every
    // request fails the way the stream does, and neither the key nor the conversation leaves.
    void noRequestAfterTheServerDied_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("kind");
        const int startFailed = int(EngineError::Kind::startFailed);
        QTest::newRow("stream") << "stream" << startFailed;
        QTest::newRow("token count") << "tokenCount" << startFailed;
        QTest::newRow("fitting") << "fittedMessages" << startFailed;
        QTest::newRow("summary") << "summarize" << startFailed;
        QTest::newRow("image description") << "describeImage" << int(EngineError::Kind::visionUnavailable);
    }
    void noRequestAfterTheServerDied()
    {
        QFETCH(QString, operation);
        QFETCH(int, kind);
        InferenceEngine engine;
        tv::wait(engine.load(m_model, m_projector, 512), 90s);
        QProcess *server = InferenceEngineProbe::process(engine);
        ::kill(pid_t(server->processId()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(server->state(), QProcess::NotRunning, 10000);

        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress(QHostAddress::LocalHost), quint16(InferenceEngineProbe::port(engine))));
        QByteArray received;
        int connections = 0;
        connect(&squatter, &QTcpServer::newConnection, &squatter, [&] {
            while (QTcpSocket *socket = squatter.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
                    received += socket->readAll();
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });

        const QString secret = QStringLiteral("my secret plan");
        const TextMessage said = message(QStringLiteral("user"), secret);
        try {
            if (operation == QLatin1String("stream"))
                streamed(engine, toJson({said}), 8);
            else if (operation == QLatin1String("tokenCount"))
                tv::wait(engine.tokenCount({said}), 30s);
            else if (operation == QLatin1String("fittedMessages"))
                tv::wait(engine.fittedMessages(QStringLiteral("Sys"), {said}, std::nullopt, 512, 64), 30s);
            else if (operation == QLatin1String("summarize"))
                tv::wait(engine.summarize(QString(), secret, 64), 30s);
            else
                tv::wait(engine.describeImage(jpeg()), 30s);
            QFAIL("the request succeeded");
        } catch (const EngineError &e) {
            QCOMPARE(int(e.kind()), kind);
        } catch (const std::exception &e) {
            QFAIL(qPrintable(QStringLiteral("not the engine's error: %1").arg(QString::fromUtf8(e.what()))));
        }
        QTest::qWait(100);
        QCOMPARE(connections, 0);
        QVERIFY(!received.contains(InferenceEngineProbe::key(engine).toLatin1()));
        QVERIFY(!received.contains(secret.toUtf8()));
    }

    void keyRequired_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("models") << "/v1/models";
        QTest::newRow("props") << "/props";
    }
    void keyRequired()
    {
        QFETCH(QString, path);
        QCOMPARE(get(engine(), path, false).first, 401);
        QCOMPARE(get(engine(), path, true).first, 200);
        const QString key = InferenceEngineProbe::key(engine());
        const QByteArray commandLine = [&] {
            QFile f(QStringLiteral("/proc/%1/cmdline").arg(InferenceEngineProbe::pid(engine())));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(!commandLine.isEmpty());
        QVERIFY(!commandLine.contains(key.toLatin1()));
    }

    void serverWritesNoCoreFile()
    {
        QFile limits(QStringLiteral("/proc/%1/limits").arg(InferenceEngineProbe::pid(engine())));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QByteArray text = limits.readAll();
        const qsizetype at = text.indexOf("Max core file size");
        QVERIFY(at >= 0);
        const QList<QByteArray> fields = text.mid(at, text.indexOf('\n', at) - at).simplified().split(' ');
        // "Max core file size <soft> <hard> bytes"
        QCOMPARE(fields.value(4), QByteArray("0"));
        QCOMPARE(fields.value(5), QByteArray("0"));
    }

    void streamTokenByToken()
    {
        const QList<QJsonObject> messages = toJson({message(QStringLiteral("system"), QStringLiteral("Be brief.")), message(QStringLiteral("user"), QStringLiteral("Hello"))});
        const QStringList tokens = streamed(engine(), messages, 64);
        QVERIFY2(tokens.size() >= 5, qPrintable(tokens.join(QLatin1Char('|'))));
        QCOMPARE(tokens.join(QString()), tinyReply);
        // A smaller limit cuts the reply.
        QCOMPARE(streamed(engine(), messages, 3).join(QString()), QStringLiteral("Hello from the"));
    }

    void promptOverTheContextIsRejected()
    {
        const QList<QJsonObject> messages = toJson(history(1, 3000));
        try {
            streamed(engine(), messages, 16);
            QFAIL("accepted");
        } catch (const EngineError &e) {
            QCOMPARE(e.kind(), EngineError::Kind::requestFailed);
            QCOMPARE(e.value(), 400);
        }
    }

    void tokenCountMatchesThePrompt()
    {
        const QList<TextMessage> one{message(QStringLiteral("user"), QStringLiteral("hello world"))};
        const QList<TextMessage> two = one + QList<TextMessage>{message(QStringLiteral("assistant"), QStringLiteral("yes"))};
        const int counted = count(one);
        QVERIFY(counted > 2);
        QVERIFY(count(two) > counted);
        // Special tokens of the template count once each: "<|im_start|>" typed by hand is one token.
        QCOMPARE(count({message(QStringLiteral("user"), QStringLiteral("hello world <|im_start|>"))}), count({message(QStringLiteral("user"), QStringLiteral("hello world "))}) + 1);

        // The server's own count of the same prompt, which adds one start-of-text token.
        const QList<QJsonObject> json = toJson(one);
        QJsonObject body{{QStringLiteral("model"), QStringLiteral("local")}, {QStringLiteral("max_tokens"), 1},
                         {QStringLiteral("messages"), QJsonArray{json.first()}}};
        const QJsonObject reply = tv::wait(InferenceEngineProbe::postJSON(engine(), QStringLiteral("/v1/chat/completions"), body), 30s);
        QCOMPARE(reply.value(QStringLiteral("usage")).toObject().value(QStringLiteral("prompt_tokens")).toInt(), counted + 1);
    }

    void fittedMessagesDropsTheOldest_data()
    {
        QTest::addColumn<int>("messages");
        QTest::newRow("40 messages") << 40;
        QTest::newRow("200 messages") << 200;
    }
    void fittedMessagesDropsTheOldest()
    {
        QFETCH(int, messages);
        const QList<TextMessage> h = history(messages);
        const int context = 1024, reply = 128;
        const int budget = context - reply - 32;
        const TextMessage system = message(QStringLiteral("system"), QStringLiteral("Be brief."));
        CountingNetwork *network = InferenceEngineProbe::countRequests(engine());
        const QList<QJsonObject> fitted = tv::wait(engine().fittedMessages(system.value(QStringLiteral("content")), h, std::nullopt, context, reply), 60s);
        const QList<CountingNetwork::Sent> sent = network->sent;

        QVERIFY(fitted.size() > 2);
        QVERIFY(fitted.size() < messages);
        QCOMPARE(fitted.first(), (QJsonObject{{"role", "system"}, {"content", "Be brief."}}));
        QVERIFY(fitted.at(1).value(QStringLiteral("role")).toString() != QStringLiteral("assistant"));
        const qsizetype kept = fitted.size() - 1;
        for (qsizetype i = 0; i < kept; ++i) {
            const TextMessage &m = h.at(h.size() - kept + i);
            QCOMPARE(fitted.at(i + 1).value(QStringLiteral("content")).toString(), m.value(QStringLiteral("content")));
        }
        // It fits, and the tail one message longer would not.
        QVERIFY(count(tail(h, system, kept)) <= budget);
        QVERIFY(count(tail(h, system, kept + 2)) > budget);

        // Exactly the counts of the halving search: the newest message, then the middle of the
        // lengths still open, each one template request followed by one tokenize request.
        qsizetype longestFitting = kept;
        while (count(tail(h, system, longestFitting + 1)) <= budget)
            ++longestFitting;
        const QList<qsizetype> probes = probedTails(h.size(), longestFitting);
        QCOMPARE(sent.size(), 2 * probes.size());
        for (qsizetype i = 0; i < probes.size(); ++i) {
            QCOMPARE(sent.at(2 * i).path, QStringLiteral("/apply-template"));
            QCOMPARE(sent.at(2 * i + 1).path, QStringLiteral("/tokenize"));
            QJsonArray expected;
            for (const QJsonObject &m : toJson(tail(h, system, probes.at(i))))
                expected.append(m);
            QCOMPARE(QJsonDocument::fromJson(sent.at(2 * i).body).object().value(QStringLiteral("messages")).toArray(), expected);
        }
    }

    void fittedMessagesWhenEverythingFits()
    {
        QList<TextMessage> h{message(QStringLiteral("assistant"), QStringLiteral("Welcome.")), message(QStringLiteral("user"), QStringLiteral("Hi")),
                             message(QStringLiteral("assistant"), QStringLiteral("Hello")), message(QStringLiteral("user"), QStringLiteral("Bye"))};
        const QList<QJsonObject> fitted = tv::wait(engine().fittedMessages(QString(), h, std::nullopt, 1024, 128), 60s);
        QList<QJsonObject> expected{QJsonObject{{"role", "system"}, {"content", ""}}};
        expected += toJson(h.mid(1));
        QCOMPARE(fitted, expected);

        const QList<TextMessage> assistantOnly{message(QStringLiteral("assistant"), QStringLiteral("Welcome."))};
        const QList<QJsonObject> alone = tv::wait(engine().fittedMessages(QStringLiteral("Sys"), assistantOnly, std::nullopt, 1024, 128), 60s);
        QCOMPARE(alone, (QList<QJsonObject>{QJsonObject{{"role", "system"}, {"content", "Sys"}}}));
    }

    void fittedMessagesAttachesTheImage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("with text") << "What is this?";
        QTest::newRow("empty text") << "";
    }
    void fittedMessagesAttachesTheImage()
    {
        QFETCH(QString, text);
        const QList<TextMessage> h{message(QStringLiteral("user"), QStringLiteral("Hi")), message(QStringLiteral("assistant"), QStringLiteral("Hello")),
                                   message(QStringLiteral("user"), text)};
        const InferenceEngine::LatestImage image{QByteArray("\xff\xd8\xff"), 100};
        const QList<QJsonObject> fitted = tv::wait(engine().fittedMessages(QStringLiteral("Sys"), h, image, 1024, 128), 60s);
        QCOMPARE(fitted.size(), 4);
        QJsonArray parts{QJsonObject{{"type", "image_url"}, {"image_url", QJsonObject{{"url", "data:image/jpeg;base64,/9j/"}}}}};
        if (!text.isEmpty())
            parts.append(QJsonObject{{"type", "text"}, {"text", text}});
        QCOMPARE(fitted.last(), (QJsonObject{{"role", "user"}, {"content", parts}}));
        QCOMPARE(fitted.at(1).value(QStringLiteral("content")).toString(), QStringLiteral("Hi"));
    }

    void fittedMessagesContextTooLong_data()
    {
        QTest::addColumn<int>("words");
        QTest::addColumn<int>("imageTokens");
        QTest::newRow("newest message too long") << 3000 << 0;
        // The image's estimate is taken off the budget, so a short message no longer fits.
        QTest::newRow("image leaves no room") << 4 << 950;
    }
    void fittedMessagesContextTooLong()
    {
        QFETCH(int, words);
        QFETCH(int, imageTokens);
        const QList<TextMessage> h = history(3, words);
        std::optional<InferenceEngine::LatestImage> image;
        if (imageTokens)
            image = InferenceEngine::LatestImage{QByteArray("jpeg"), imageTokens};
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        try {
            tv::wait(engine().fittedMessages(QStringLiteral("Sys"), h, image, 1024, 64), 60s);
            QFAIL("fitted");
        } catch (const EngineError &e) {
            QCOMPARE(e.kind(), EngineError::Kind::contextTooLong);
            QCOMPARE(e.value(), 1024);
            QVERIFY(e.message().contains(QStringLiteral("exceed the 1,024-token context")));
        }
        QLocale::setDefault(QLocale::c());

        try {
            tv::wait(engine().fittedMessages(QStringLiteral("Sys"), {}, std::nullopt, 1024, 64), 30s);
            QFAIL("fitted an empty history");
        } catch (const EngineError &e) {
            QCOMPARE(e.kind(), EngineError::Kind::invalidServerResponse);
        }
    }

    void summarize()
    {
        QCOMPARE(tv::wait(engine().summarize(QString(), QStringLiteral("user: Hello\nassistant: Hi"), 64), 60s), tinyReply);
        QCOMPARE(tv::wait(engine().summarize(QStringLiteral("They greeted."), QStringLiteral("user: Bye"), 64), 60s), tinyReply);
    }

    void describeImageNeedsTheProjector()
    {
        try {
            tv::wait(engine().describeImage(jpeg()), 30s);
            QFAIL("described");
        } catch (const EngineError &e) {
            QCOMPARE(e.message(), QStringLiteral("The local model could not load its vision support"));
        }
    }

    void describeImageWithTheProjector()
    {
        InferenceEngine engine;
        tv::wait(engine.load(m_model, m_projector, 1024), 90s);
        QVERIFY(engine.hasVision());
        QCOMPARE(tv::wait(engine.describeImage(jpeg()), 60s), tinyReply);
        // Without the projector the same model and context mean a restart.
        const qint64 withVision = InferenceEngineProbe::pid(engine);
        tv::wait(engine.load(m_model, std::nullopt, 1024), 90s);
        QVERIFY(InferenceEngineProbe::pid(engine) != withVision);
        QVERIFY(!engine.hasVision());
    }
};

QTEST_GUILESS_MAIN(TestInferenceServer)
#include "test_inference_server.moc"
