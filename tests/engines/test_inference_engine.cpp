// InferenceEngine against our stand-in server (for faults the real server won't produce on
// demand) and its pure parts: errors, completion text, the stream parser, paragraph removal.
#include "engines/chat_stream_parser.h"
#include "engines/inference_probe.h"
#include "fixtures/thrown.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;
using EngineError = InferenceEngine::EngineError;

namespace {

constexpr auto standIn = STAND_IN_SERVER;

// Stream chunks travel inside the scenario's JSON, whose strings hold text and not raw bytes.
// Base64 carries a chunk that ends halfway through a UTF-8 character unchanged, which the
// split-character rows need.
QByteArray chunk(const QByteArray &text)
{
    return text.toBase64();
}

// Builds one server-sent event in the shape of a streamed chat reply. Compact output matters:
// indented JSON would contain line breaks and fall apart into several lines, none of them a
// complete object. dataLine("a") gives data: {"choices":[{"delta":{"content":"a"},"index":0}]}
// followed by a blank line.
QByteArray dataLine(const QString &content)
{
    QJsonObject delta{{QStringLiteral("content"), content}};
    QJsonObject choice{{QStringLiteral("delta"), delta}, {QStringLiteral("index"), 0}};
    QJsonObject object{{QStringLiteral("choices"), QJsonArray{choice}}};
    return "data: " + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n\n";
}

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive pid
// is needed because kill treats 0 and negative numbers as process groups, and QProcess reports 0
// when nothing runs. A child that has exited but has not been reaped yet still counts as alive, so
// tests that don't wait for the exit elsewhere poll this.
bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

QList<QJsonObject> userMessage(const QString &text)
{
    return {QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}}};
}

} // namespace

class TestInferenceEngine : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the scenario files so that each call of scenario gets its own name. The log and
    // launch records are named after the scenario, so a fresh name also means a log without
    // requests from an earlier test or row.
    int m_scenarios = 0;

    // A new scenario file; the stand-in reads it again for every request.
    QString scenario(const QJsonObject &content)
    {
        const QString path = m_dir.filePath(QStringLiteral("scenario-%1.json").arg(++m_scenarios));
        rewrite(path, content);
        return path;
    }
    // Kept apart from scenario because QVERIFY leaves the function with a plain return, which only
    // a void function allows. Truncating matters when a test replaces a scenario with a shorter
    // one, since leftover text would break the JSON. The file is closed on return, so the next
    // request sees the new content.
    static void rewrite(const QString &path, const QJsonObject &content)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(content).toJson());
    }
    static QList<QJsonObject> requests(const QString &scenarioPath, const QString &path = QString())
    {
        QList<QJsonObject> list;
        QFile f(scenarioPath + QStringLiteral(".log"));
        if (!f.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            // A blank line, such as the piece after the last line break, or a line that is only
            // partly written parses to an empty object and is skipped here.
            if (!o.isEmpty() && (path.isEmpty() || o.value(QStringLiteral("path")).toString() == path))
                list.append(o);
        }
        return list;
    }
    static QJsonObject launch(const QString &scenarioPath)
    {
        QFile f(scenarioPath + QStringLiteral(".argv"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // A scenario whose chat route sends the given chunks with delayMs between them. The repeat
    // value applies to the last chunk: 160 sends it 161 times in all, and -1 goes on without end.
    static QJsonObject streamRoute(const QList<QByteArray> &chunks, int status = 200, int delayMs = 20, int repeat = 0)
    {
        QJsonArray list;
        for (const QByteArray &c : chunks)
            list.append(QString::fromLatin1(chunk(c)));
        QJsonObject route{{QStringLiteral("status"), status}, {QStringLiteral("chunks"), list}, {QStringLiteral("delayMs"), delayMs},
                          {QStringLiteral("repeat"), repeat}};
        return QJsonObject{{QStringLiteral("routes"), QJsonObject{{QStringLiteral("/v1/chat/completions"), route}}}};
    }
    // A scenario that answers one path with a fixed body in one piece, for the requests that
    // expect a whole JSON reply instead of a stream.
    static QJsonObject bodyRoute(const QString &path, const QString &body, int status = 200)
    {
        QJsonObject route{{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
        return QJsonObject{{QStringLiteral("routes"), QJsonObject{{path, route}}}};
    }
    // Runs a stream to its end; the tokens it handed over, and the error it ended with.
    static QStringList runStream(InferenceEngine &engine, std::exception_ptr *error = nullptr)
    {
        // The list is shared with the callback instead of captured by reference, so it stays valid
        // even if the engine still holds the callback after the wait has thrown.
        auto tokens = std::make_shared<QStringList>();
        const QList<QJsonObject> messages = userMessage(QStringLiteral("Hi"));
        std::function<void(const QString &)> onToken = [tokens](const QString &t) { tokens->append(t); };
        tv::Task<void> task = engine.stream(messages, 16, 0.7, onToken);
        try {
            tv::wait(task, 30s);
        } catch (...) {
            // Without an error pointer the exception goes on to the caller, where
            // QVERIFY_THROWS_KIND can check it. With one it is stored, so the caller also gets the
            // tokens that arrived before the failure.
            if (!error)
                throw;
            *error = std::current_exception();
        }
        return *tokens;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(QString::fromUtf8(standIn)), standIn);
    }

    // ---- errors and pure parts ------------------------------------------------------------

    void errorTexts_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        // message() is called while the rows are built, so the default locale at this moment
        // decides the digit grouping, not the one in force when errorTexts runs.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QTest::newRow("request failed") << EngineError::requestFailed(404).message() << "The local model rejected the request (HTTP 404)";
        QTest::newRow("context too long, grouped") << EngineError::contextTooLong(8192).message()
                                                   << "The prompt and latest message exceed the 8,192-token context. Choose a larger context or shorten them.";
        QTest::newRow("missing runtime") << EngineError::missingRuntime().message() << "Missing local runtime: llama-server";
        QTest::newRow("start failed") << EngineError::startFailed().message() << "The local model could not start";
        QTest::newRow("invalid response") << EngineError::invalidServerResponse().message() << "The local model returned an invalid response";
        QTest::newRow("vision") << EngineError::visionUnavailable().message() << "The local model could not load its vision support";
        // The same message under a German default locale groups 65536 with a point, as 65.536,
        // which shows that the text follows the user's locale instead of a fixed format.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QTest::newRow("context too long, German grouping") << EngineError::contextTooLong(65536).message()
                                                           << "The prompt and latest message exceed the 65.536-token context. Choose a larger context or shorten them.";
        // The default locale belongs to the whole process. Without this reset the German setting
        // would carry over into the tests that follow.
        QLocale::setDefault(QLocale::c());
    }
    void errorTexts()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QCOMPARE(message, expected);
    }

    void completionText_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("text"); // a null text: invalidServerResponse
        // In a raw string the \n and \t stay JSON escapes and become real characters only when
        // parsed. White space at both ends goes, and the space inside the text stays.
        QTest::newRow("trimmed") << QByteArray(R"({"choices":[{"message":{"content":"  \n Hello there.\n\t "}}]})") << "Hello there.";
        QTest::newRow("first choice") << QByteArray(R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})") << "one";
        QTest::newRow("empty content") << QByteArray(R"({"choices":[{"message":{"content":""}}]})") << "";
        QTest::newRow("no choices") << QByteArray(R"({"id":"x"})") << QString();
        QTest::newRow("empty choices") << QByteArray(R"({"choices":[]})") << QString();
        QTest::newRow("choices not a list") << QByteArray(R"({"choices":{"message":{"content":"x"}}})") << QString();
        QTest::newRow("choice not an object") << QByteArray(R"({"choices":["x"]})") << QString();
        // This is the shape of a streamed chunk, with delta where a whole reply has message. The
        // function for whole replies must reject it instead of reading either.
        QTest::newRow("no message") << QByteArray(R"({"choices":[{"delta":{"content":"x"}}]})") << QString();
        QTest::newRow("content null") << QByteArray(R"({"choices":[{"message":{"content":null}}]})") << QString();
        QTest::newRow("content a number") << QByteArray(R"({"choices":[{"message":{"content":3}}]})") << QString();
    }
    void completionText()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, text);
        const QJsonObject object = QJsonDocument::fromJson(json).object();
        // Null and empty differ here. A null expectation marks a row that must throw, while an
        // empty text that is not null is an ordinary result, so isEmpty would send the row with
        // empty content down the wrong branch.
        if (text.isNull()) {
            QVERIFY_THROWS_KIND(EngineError, InferenceEngineProbe::completionText(object), EngineError::Kind::invalidServerResponse);
        } else {
            QCOMPARE(InferenceEngineProbe::completionText(object), text);
        }
    }

    // These rows fix the rule: the text is split at each double line break, pieces are compared
    // with outer spaces and tabs ignored but letter case respected, and the first of equal pieces
    // stays where it was.
    void repeatedParagraphs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("repeat with leading spaces") << "First part.\n\nSecond part.\n\n  First part." << "First part.\n\nSecond part.";
        QTest::newRow("letter case differs") << "First part.\n\nSecond.\n\nfirst part." << "First part.\n\nSecond.\n\nfirst part.";
        QTest::newRow("tabs and spaces around") << "A\n\n\t A \t\n\nB" << "A\n\nB";
        // Trimming is used for the comparison only. The third piece A matches the first, which is
        // written out with its own spaces intact.
        QTest::newRow("kept piece keeps its spaces") << "  A  \n\nB\n\nA" << "  A  \n\nB";
        // The split gives "A" and "\nA", because the third line break stays with the second piece.
        // Line breaks are not trimmed for the comparison, so the pieces differ and both stay.
        QTest::newRow("line breaks are not trimmed") << "A\n\n\nA" << "A\n\n\nA";
        // The pieces are an empty one, A, another empty one and B. The first empty piece counts as
        // new and is kept, the second repeats it and is dropped, which leaves one separator
        // between A and B.
        QTest::newRow("first empty piece is new") << "\n\nA\n\n\n\nB" << "\n\nA\n\nB";
        QTest::newRow("single paragraph") << "Only one." << "Only one.";
    }
    void repeatedParagraphs()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(InferenceEngineProbe::withoutRepeatedParagraphs(text), expected);
    }

    void parserLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("tokens");
        QTest::addColumn<bool>("done");
        const QByteArray cafe = dataLine(QStringLiteral("caf\u00e9"));
        // QJsonDocument writes é as its raw UTF-8 bytes C3 A9 and not as an escape, so the search
        // finds the first byte. Decoding each read to text on its own would damage the character;
        // the parser has to join bytes into a line first.
        const qsizetype split = cafe.indexOf("\xc3") + 1; // between the two bytes of é
        QTest::newRow("character split across reads") << QList<QByteArray>{cafe.left(split), cafe.mid(split)} << QStringList{"caf\u00e9"} << false;
        const QByteArray emoji = dataLine(QStringLiteral("\U0001F600!"));
        const qsizetype at = emoji.indexOf("\xf0");
        // The character takes four bytes. The first read ends after one of them, the second brings
        // the next two, and the third starts with the last one followed by the rest of the line.
        QTest::newRow("four-byte character in three reads")
            << QList<QByteArray>{emoji.left(at + 1), emoji.mid(at + 1, 2), emoji.mid(at + 3)} << QStringList{"\U0001F600!"} << false;
        // The carriage return must be removed with the line break. If it stayed, the end marker
        // would not match, since parse accepts no extra character after it.
        QTest::newRow("CRLF") << QList<QByteArray>{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n"}
                              << QStringList{"a"} << true;
        // Without a line break nothing marks the line as complete, so it only comes out after
        // finish().
        QTest::newRow("last line without break") << QList<QByteArray>{"data: [DONE]"} << QStringList{} << true;
        QTest::newRow("one byte at a time") << [] {
            QList<QByteArray> bytes;
            for (char c : dataLine(QStringLiteral("xy")))
                bytes.append(QByteArray(1, c));
            return bytes;
        }() << QStringList{"xy"} << false;
    }
    // Feeds the pieces as a network reader would, draining after each append, so a line that spans
    // several reads must wait in the parser until its break arrives.
    void parserLines()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, tokens);
        QFETCH(bool, done);
        ChatStreamParser parser;
        QStringList got;
        bool sawDone = false;
        QString token;
        auto drain = [&] {
            // takeLine is called only after hasLine has said yes. Draining stops at the end
            // marker, so lines behind it stay in the parser and never become tokens.
            while (!sawDone && parser.hasLine()) {
                const ChatStreamParser::Line kind = ChatStreamParser::parse(parser.takeLine(), token);
                if (kind == ChatStreamParser::Line::token)
                    got.append(token);
                sawDone = kind == ChatStreamParser::Line::done;
            }
        };
        for (const QByteArray &p : pieces) {
            parser.append(p);
            drain();
        }
        // The end of the input turns a remaining line without a break into a complete one, so a
        // second drain is needed to pick it up.
        parser.finish();
        drain();
        QCOMPARE(got, tokens);
        QCOMPARE(sawDone, done);
    }

    // A line may hold up to the limit; a longer one, ended or not, is an invalid response as soon
    // as it passes the limit, instead of a buffer that grows as long as the server sends.
    void parserLineLimit_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("lines"); // lines of the full length taken; -1: invalidServerResponse; -2: one, then that
        const qsizetype max = ChatStreamParser::maxLineBytes;
        // The prefix "data: " is six bytes long, so this line has exactly the permitted length
        // without its line break.
        const QByteArray full = "data: " + QByteArray(max - 6, 'x');
        QTest::newRow("at the limit") << QList<QByteArray>{full + "\n"} << 1;
        // The carriage return does not count towards the limit. If it did, this line would be one
        // byte too long.
        QTest::newRow("at the limit, CRLF") << QList<QByteArray>{full + "\r\n"} << 1;
        // The second read completes the first line and brings the whole second one, so for a
        // moment the parser holds about twice the limit. The limit applies to each line and not to
        // the buffer. The last read only ends the second line, which makes two.
        QTest::newRow("at the limit, two in pieces") << QList<QByteArray>{full.left(max / 2), full.mid(max / 2) + "\n" + full, "\n"} << 2;
        QTest::newRow("at the limit, last line without break") << QList<QByteArray>{full} << 1;
        QTest::newRow("one byte over, ended") << QList<QByteArray>{full + "x\n"} << -1;
        QTest::newRow("one byte over, between short lines") << QList<QByteArray>{"a\nb\n" + full + "x\nc\n"} << -1;
        // One read bringing a full line and then the long one: the full line still comes out.
        QTest::newRow("a line, then one byte over in the same read") << QList<QByteArray>{full + "\n" + full + "x"} << -2;
        // The first read is allowed to wait at exactly the limit, since its line break may still
        // come. The next byte is not a break, so the error is due then, without waiting for the
        // end of the line.
        QTest::newRow("one byte over, in a later read") << QList<QByteArray>{full, "x"} << -1;
        QList<QByteArray> mebibytes;
        // Nine pieces of 1 MiB without a line break. The row holds as long as maxLineBytes stays
        // below 9 MiB; a larger limit needs more pieces here.
        for (int i = 0; i < 9; ++i)
            mebibytes.append(QByteArray(1024 * 1024, 'x'));
        QTest::newRow("never ended") << mebibytes << -1;
    }
    void parserLineLimit()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, lines);
        ChatStreamParser parser;
        int taken = 0;
        auto drain = [&] {
            // Only lines of exactly the full length are counted, so the short lines around an
            // overlong one do not change the result.
            while (parser.hasLine())
                if (parser.takeLine().size() == ChatStreamParser::maxLineBytes)
                    ++taken;
        };
        // The whole feeding loop is inside the try because the test does not fix which parser call
        // reports the overlong line, only that one of them does.
        try {
            for (const QByteArray &p : pieces) {
                parser.append(p);
                drain();
            }
            parser.finish();
            drain();
        } catch (const EngineError &e) {
            // In the -2 row the count has to be 1 when the error arrives. If the error came before
            // the full line was handed out, the result would be -1 and the comparison below would
            // fail.
            QCOMPARE(e.kind(), EngineError::Kind::invalidServerResponse);
            // -2: that error, after one full line was taken.
            taken = taken == 1 && lines == -2 ? -2 : -1;
        }
        QCOMPARE(taken, lines);
    }

    // Rows for single lines as takeLine would hand them out, without their break. A malformed or
    // unrelated line is skipped and never an error, so odd server output cannot end a reply.
    void parserShapes_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("token");
        const int skipped = int(ChatStreamParser::Line::skipped), token = int(ChatStreamParser::Line::token);
        QTest::newRow("text") << QByteArray(R"(data: {"choices":[{"delta":{"content":"Hi"}}]})") << token << "Hi";
        // An empty content string is still text and is passed on as a token; only a content that
        // is not a string is skipped.
        QTest::newRow("empty text is a token") << QByteArray(R"(data: {"choices":[{"delta":{"content":""}}]})") << token << "";
        QTest::newRow("done") << QByteArray("data: [DONE]") << int(ChatStreamParser::Line::done) << "";
        // The end marker must match to the last character. With a trailing space the line is
        // neither the marker nor JSON, so it is skipped.
        QTest::newRow("done with trailing space") << QByteArray("data: [DONE] ") << skipped << "";
        QTest::newRow("comment") << QByteArray(": keep-alive") << skipped << "";
        QTest::newRow("blank") << QByteArray("") << skipped << "";
        // The space after the colon is part of the prefix the parser looks for, so this otherwise
        // valid line is skipped.
        QTest::newRow("no space after colon") << QByteArray(R"(data:{"choices":[{"delta":{"content":"x"}}]})") << skipped << "";
        QTest::newRow("other field") << QByteArray(R"(event: {"choices":[{"delta":{"content":"x"}}]})") << skipped << "";
        QTest::newRow("not JSON") << QByteArray("data: hello") << skipped << "";
        QTest::newRow("JSON list") << QByteArray("data: [1,2]") << skipped << "";
        QTest::newRow("role chunk, content null") << QByteArray(R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})") << skipped << "";
        QTest::newRow("no choices") << QByteArray(R"(data: {"timings":{}})") << skipped << "";
        QTest::newRow("empty choices") << QByteArray(R"(data: {"choices":[]})") << skipped << "";
        QTest::newRow("choice not an object") << QByteArray(R"(data: {"choices":[1]})") << skipped << "";
        QTest::newRow("content a number") << QByteArray(R"(data: {"choices":[{"delta":{"content":5}}]})") << skipped << "";
        QTest::newRow("message instead of delta") << QByteArray(R"(data: {"choices":[{"message":{"content":"x"}}]})") << skipped << "";
    }
    void parserShapes()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(QString, token);
        QString got;
        QCOMPARE(int(ChatStreamParser::parse(line, got)), kind);
        // The out parameter is compared only for tokens. For the other kinds this test makes no
        // promise about its content, so callers should not read it then.
        if (kind == int(ChatStreamParser::Line::token))
            QCOMPARE(got, token);
    }

    // ---- the server process ---------------------------------------------------------------

    void newEngine()
    {
        // Construction alone draws the port and the key; no server is started until load.
        InferenceEngine engine;
        const int port = InferenceEngineProbe::port(engine);
        QVERIFY(port >= 40000 && port <= 60000);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(InferenceEngineProbe::key(engine))
                    .hasMatch());
        // The temporary engine shows that the key is drawn for each engine and not once for the
        // process.
        QVERIFY(InferenceEngineProbe::key(InferenceEngine()) != InferenceEngineProbe::key(engine));
        QVERIFY(!engine.hasVision());
        // shutdown must accept an engine that never loaded anything, and also a second call in a
        // row.
        engine.shutdown();
        engine.shutdown();
    }

    void readiness_data()
    {
        QTest::addColumn<QJsonArray>("statuses");
        QTest::addColumn<int>("exitAfter");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("attempts");
        QTest::newRow("ready at once") << QJsonArray{200} << -1 << true << 1;
        // Three 503 answers keep the load polling and the 200 ends it, so four requests reach the
        // server.
        QTest::newRow("503 while loading, then ready") << QJsonArray{503, 503, 503, 200} << -1 << true << 4;
        QTest::newRow("401 is not ready") << QJsonArray{401, 200} << -1 << true << 2;
        QTest::newRow("exits before listening") << QJsonArray{200} << 0 << false << 0;
        // The single 503 answers both requests, then the process exits. The load must notice the
        // exit and fail instead of using up its remaining attempts.
        QTest::newRow("dies during load") << QJsonArray{503} << 2 << false << 2;
    }
    void readiness()
    {
        QFETCH(QJsonArray, statuses);
        QFETCH(int, exitAfter);
        QFETCH(bool, ready);
        QFETCH(int, attempts);
        const QString s = scenario(QJsonObject{{QStringLiteral("models"), statuses}, {QStringLiteral("exitAfterModels"), exitAfter}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::Task<void> task = engine.load(s, std::nullopt, 4096);
        if (ready) {
            tv::wait(task, 60s);
            QVERIFY(InferenceEngineProbe::process(engine)->state() == QProcess::Running);
        } else {
            QVERIFY_THROWS_KIND(EngineError, tv::wait(task, 60s), EngineError::Kind::startFailed);
            QVERIFY(!engine.hasVision());
        }
        QCOMPARE(requests(s, QStringLiteral("/v1/models")).size(), attempts);
    }

    // A server that answers 503 for good must not keep load waiting forever: it gives up after 120
    // requests and stops the child itself.
    void neverReady()
    {
        const QString s = scenario(QJsonObject{{QStringLiteral("models"), QJsonArray{503}}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        CountingNetwork *network = InferenceEngineProbe::countRequests(engine);
        tv::Task<void> task = engine.load(s, std::nullopt, 4096);
        QTRY_VERIFY_WITH_TIMEOUT(InferenceEngineProbe::pid(engine) > 0, 10000);
        // The pid is noted while the load is still running, because it is needed after the failure
        // to check that this very process has gone.
        const qint64 pid = InferenceEngineProbe::pid(engine);
        QVERIFY_THROWS_KIND(EngineError, tv::wait(task, 120s), EngineError::Kind::startFailed);
        // Counted on the engine's side and not from the log, since attempts made before the child
        // listens never reach it and would be missing there.
        QCOMPARE(network->requests, 120);
        QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 10000);
    }

    void commandLineAndKey()
    {
        // tokenCount, used further down, calls both routes in turn, so each needs a valid reply.
        QJsonObject routes;
        routes.insert(QStringLiteral("/apply-template"), QJsonObject{{QStringLiteral("body"), R"({"prompt":""})"}});
        routes.insert(QStringLiteral("/tokenize"), QJsonObject{{QStringLiteral("body"), R"({"tokens":[]})"}});
        const QString s = scenario(QJsonObject{{QStringLiteral("routes"), routes}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const QString port = QString::number(InferenceEngineProbe::port(engine));
        // The comparison covers order and number of arguments, so a new launch option fails here
        // until it is added. restartWaitsForTheOldServer also relies on the order: the context
        // size is at index 7.
        const QStringList expected{"-m",       s,   "--host",      "127.0.0.1", "--port", port, "--ctx-size",
                                   "2048",     "--parallel", "1", "--reasoning", "off",       "--no-webui"};
        QCOMPARE(launch(s).value(QStringLiteral("arguments")).toVariant().toStringList(), expected);
        QVERIFY(launch(s).value(QStringLiteral("keyInEnvironment")).toBool());
        QVERIFY(!engine.hasVision());

        const QString projector = m_dir.filePath(QStringLiteral("projector.gguf"));
        tv::wait(engine.load(s, projector, 2048), 60s);
        // The second load restarts the server because the projector changed, but the port stays
        // the same, so the earlier list still holds with the two projector arguments added at the
        // end.
        const QStringList withProjector = expected + QStringList{QStringLiteral("--mmproj"), projector};
        QCOMPARE(launch(s).value(QStringLiteral("arguments")).toVariant().toStringList(), withProjector);
        QVERIFY(engine.hasVision());

        // The key is sent as a bearer token: the stand-in answers 401 to anything else.
        QCOMPARE(tv::wait(engine.tokenCount({}), 30s), 0);
        engine.shutdown();
        QVERIFY(!engine.hasVision());
    }

    void reuseAndRestart()
    {
        const QString s = scenario(QJsonObject{{QStringLiteral("models"), QJsonArray{200}}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        CountingNetwork *network = InferenceEngineProbe::countRequests(engine);
        tv::wait(engine.load(s, std::nullopt, 1024), 60s);
        const qint64 first = InferenceEngineProbe::pid(engine);
        const int port = InferenceEngineProbe::port(engine);
        const QString key = InferenceEngineProbe::key(engine);
        // Taken after the first load so that the comparison below shows that a repeated load with
        // equal settings sends nothing, not even a readiness request.
        const int sent = network->requests;

        tv::wait(engine.load(s, std::nullopt, 1024), 60s);
        QCOMPARE(network->requests, sent);
        QCOMPARE(InferenceEngineProbe::pid(engine), first);

        // Only the context size changes: a new server, on the same port with the same key, and
        // only once the old one has gone.
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const qint64 second = InferenceEngineProbe::pid(engine);
        QVERIFY(second != first);
        // Checked at once and without polling: load may return only after the old process has
        // gone, otherwise the new one could not take over the same port.
        QVERIFY(!alive(first));
        QCOMPARE(InferenceEngineProbe::port(engine), port);
        QCOMPARE(InferenceEngineProbe::key(engine), key);

        // From a projector to none.
        tv::wait(engine.load(s, QStringLiteral("/tmp/projector.gguf"), 2048), 60s);
        const qint64 third = InferenceEngineProbe::pid(engine);
        QVERIFY(third != second);
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QVERIFY(InferenceEngineProbe::pid(engine) != third);

        // A child that exited on its own is started again by the same load.
        const qint64 fourth = InferenceEngineProbe::pid(engine);
        QProcess *process = InferenceEngineProbe::process(engine);
        ::kill(pid_t(fourth), SIGKILL);
        // The wait runs the event loop until QProcess has noticed the exit. A load started sooner
        // would still find the child marked as running.
        QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 10000);
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QVERIFY(InferenceEngineProbe::pid(engine) != fourth);
        QVERIFY(InferenceEngineProbe::process(engine)->state() == QProcess::Running);
    }

    // The engine gets no call between the kill and the check, so hasVision has to reflect the
    // state of the child and not just remember that a projector was loaded. Requests after the
    // exit fail with an engine error of their own kind instead of a network error.
    void hasVisionFollowsTheChild()
    {
        const QString s = scenario({});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, QStringLiteral("/tmp/projector.gguf"), 2048), 60s);
        QVERIFY(engine.hasVision());
        QProcess *process = InferenceEngineProbe::process(engine);
        ::kill(pid_t(process->processId()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!engine.hasVision(), 10000);
        QVERIFY_THROWS_KIND(EngineError, tv::wait(engine.describeImage(QByteArray("jpeg")), 30s), EngineError::Kind::visionUnavailable);
        QVERIFY_THROWS_KIND(EngineError, runStream(engine), EngineError::Kind::startFailed);
    }

    void missingRuntimeStopsTheOldServer()
    {
        const QString s = scenario({});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const qint64 pid = InferenceEngineProbe::pid(engine);
        // An empty program path stands for a runtime that was not found. The next load also asks
        // for another context size, so it cannot simply reuse the running server.
        engine.m_program.clear();
        QVERIFY_THROWS_ERROR(EngineError, tv::wait(engine.load(s, std::nullopt, 4096), 30s), EngineError::Kind::missingRuntime, QStringLiteral("Missing local runtime: llama-server"));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 10000);
        QVERIFY(!InferenceEngineProbe::process(engine));
    }

    void launchFailureIsTheSystemsError()
    {
        EngineWithServer engine(m_dir.filePath(QStringLiteral("no-such-program")));
        // Handlers are tried in order, so the one for EngineError has to stand before the broader
        // Error. In the other order a wrongly chosen engine error could pass as the system's.
        try {
            tv::wait(engine.load(scenario({}), std::nullopt, 2048), 30s);
            QFAIL("loaded");
        } catch (const EngineError &) {
            QFAIL("an engine error instead of the system's");
        } catch (const Error &e) {
            QVERIFY(!e.message().isEmpty());
        }
        QVERIFY(!InferenceEngineProbe::process(engine));
    }

    void takenPortDrawsAnother()
    {
        EngineWithServer engine(QString::fromUtf8(standIn));
        // The port is drawn when the engine is constructed, so the test can occupy it before load
        // tries to use it.
        const int taken = InferenceEngineProbe::port(engine);
        QTcpServer squatter;
        // When another program of a parallel run already holds the drawn port, it is just as taken.
        if (!squatter.listen(QHostAddress(QHostAddress::LocalHost), quint16(taken)))
            QCOMPARE(squatter.serverError(), QAbstractSocket::AddressInUseError);
        const QString s = scenario({});
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QVERIFY(InferenceEngineProbe::port(engine) != taken);
        QCOMPARE(requests(s, QStringLiteral("/v1/models")).size(), 1);
    }

    void restartWaitsForTheOldServer()
    {
        // This server ignores the termination signal, so only the kill after the grace period
        // ends it; the new one must not start before.
        const QString s = scenario(QJsonObject{{QStringLiteral("ignoreTerminate"), true}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const qint64 old = InferenceEngineProbe::pid(engine);
        const int port = InferenceEngineProbe::port(engine);
        QElapsedTimer clock;
        clock.start();
        tv::wait(engine.load(s, std::nullopt, 4096), 60s);
        // The 500 ms of slack keep a timer that fires slightly early from failing the test. A
        // restart that did not wait for the old server would still finish far below this bound.
        QVERIFY(clock.elapsed() >= InferenceEngine::exitGraceMilliseconds - 500);
        QVERIFY(!alive(old));
        QCOMPARE(InferenceEngineProbe::port(engine), port);
        // Counting from -m at index 0, the value after --ctx-size is at index 7, so this confirms
        // that the record belongs to the new launch.
        QCOMPARE(launch(s).value(QStringLiteral("arguments")).toArray().at(7).toString(), QStringLiteral("4096"));
    }

    void shutdownDoesNotWaitButKillsAStubbornServer()
    {
        const QString s = scenario(QJsonObject{{QStringLiteral("ignoreTerminate"), true}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const qint64 pid = InferenceEngineProbe::pid(engine);
        engine.shutdown();
        // The engine lets go of its process at once, while the process itself is still running
        // because it ignores the termination signal. The pid was saved above since the engine no
        // longer knows it.
        QVERIFY(!InferenceEngineProbe::process(engine));
        QVERIFY(alive(pid));
        // The time allowed is the grace period, after which the kill comes, plus ten seconds for
        // slow machines. The macro keeps the event loop running meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), InferenceEngine::exitGraceMilliseconds + 10000);
    }

    void cancelledLoadLeavesTheChildForTheNext()
    {
        const QString s = scenario(QJsonObject{{QStringLiteral("models"), QJsonArray{503}}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::Task<void> task = engine.load(s, std::nullopt, 2048);
        // Two logged requests prove that the child is up and the load is in the middle of polling,
        // which is the state the cancellation has to hit.
        QTRY_VERIFY_WITH_TIMEOUT(requests(s, QStringLiteral("/v1/models")).size() >= 2, 20000);
        task.cancel();
        QVERIFY_THROWS_EXCEPTION(tv::CancelledError, tv::wait(task, 30s));
        const qint64 stranded = InferenceEngineProbe::pid(engine);
        QVERIFY(alive(stranded));
        QVERIFY(!engine.hasVision());

        // The child left behind reads the scenario again and would now answer 200 as well. The
        // next load asks for the same settings but must still replace it, because that child never
        // became ready for a finished load.
        rewrite(s, QJsonObject{{QStringLiteral("models"), QJsonArray{200}}});
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QVERIFY(InferenceEngineProbe::pid(engine) != stranded);
        QVERIFY(!alive(stranded));
    }

    // Destroying an engine without calling shutdown must also end its server. The pid is kept
    // outside the inner scope so that it can be checked after the engine has gone.
    void teardownStopsTheServer()
    {
        qint64 pid = 0;
        {
            EngineWithServer engine(QString::fromUtf8(standIn));
            tv::wait(engine.load(scenario({}), std::nullopt, 2048), 60s);
            pid = InferenceEngineProbe::pid(engine);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 10000);
    }

    // ---- streaming ------------------------------------------------------------------------

    void stream_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("tokens");
        const QByteArray done = "data: [DONE]\n\n";
        // The line breaks are in a separate ordinary literal because a raw string would keep the
        // backslashes as text. This first event, with null content, must not produce a token.
        const QByteArray role = R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})"
                                "\n\n";
        QTest::newRow("tokens then the end marker") << QList<QByteArray>{role, dataLine("Hel"), dataLine("lo"), done} << QStringList{"Hel", "lo"};
        // Comments, other fields, data that is not JSON and events without choices are passed
        // over, while the event with empty content comes through as an empty token between a and
        // b.
        QTest::newRow("noise and non-JSON data lines")
            << QList<QByteArray>{": ping\n\n", "event: message\n", dataLine("a"), "data: not json\n\n", "data: [3]\n\n",
                                 "data: {\"choices\":[]}\n\n", "id: 7\n", dataLine(""), dataLine("b"), done}
            << QStringList{"a", "", "b"};
        const QByteArray cafe = dataLine(QStringLiteral("caf\u00e9"));
        const qsizetype split = cafe.indexOf("\xc3") + 1;
        QTest::newRow("character split across two writes") << QList<QByteArray>{cafe.left(split), cafe.mid(split), done}
                                                           << QStringList{QStringLiteral("caf\u00e9")};
        QTest::newRow("lines after the end marker") << QList<QByteArray>{dataLine("x"), done, dataLine("after"), "garbage\n"} << QStringList{"x"};
        // Without an end marker the closed connection ends the stream, and that counts as a normal
        // end, not as an error.
        QTest::newRow("no end marker") << QList<QByteArray>{dataLine("x"), dataLine("y")} << QStringList{"x", "y"};
        // trimmed() removes both line breaks from the last event, so its token appears only if the
        // engine finishes the parser when the reply ends.
        QTest::newRow("last line without a line break") << QList<QByteArray>{dataLine("x"), dataLine("y").trimmed()} << QStringList{"x", "y"};
        QTest::newRow("empty body") << QList<QByteArray>{} << QStringList{};
    }
    void stream()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, tokens);
        const QString s = scenario(streamRoute(chunks));
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QCOMPARE(runStream(engine), tokens);

        // The log stores the request body as a string inside its own JSON, hence the second parse.
        // value(0) gives an empty object when nothing was logged, so the checks below fail instead
        // of reading past the list.
        const QJsonObject body = QJsonDocument::fromJson(requests(s, QStringLiteral("/v1/chat/completions")).value(0).value(QStringLiteral("body")).toString().toUtf8()).object();
        QCOMPARE(body.value(QStringLiteral("model")).toString(), QStringLiteral("local"));
        QCOMPARE(body.value(QStringLiteral("stream")).toBool(), true);
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 16);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.7);
        QCOMPARE(body.value(QStringLiteral("messages")).toArray(), QJsonArray{userMessage(QStringLiteral("Hi")).first()});
    }

    // A line over the limit from the server ends the stream with the invalid-response error, the
    // tokens before it handed over, also when the line never ends.
    void streamWithAnOverlongLine_data()
    {
        QTest::addColumn<int>("repeat");
        QTest::newRow("over the limit, then the end") << 160; // 161 times 64 KiB
        QTest::newRow("without end") << -1;
    }
    void streamWithAnOverlongLine()
    {
        QFETCH(int, repeat);
        // The first chunk holds a complete event and opens a second line with "data: ". The x
        // chunk never contains a line break, so each repeat lengthens that same line. With 160
        // repeats it grows to 10,304 KiB, which must stay above maxLineBytes for the first row to
        // work.
        const QString s = scenario(streamRoute({dataLine("a") + "data: ", QByteArray(64 * 1024, 'x')}, 200, 0, repeat));
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        std::exception_ptr error;
        QCOMPARE(runStream(engine, &error), QStringList{"a"});
        // Rethrowing an empty exception pointer is undefined behaviour, so a stream that ended
        // without an error has to be caught here.
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const EngineError &e) {
            QCOMPARE(e.kind(), EngineError::Kind::invalidServerResponse);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
    }

    // Every status other than 200 is the engine's request error carrying that status, for the
    // stream and for the JSON requests alike.
    void everyErrorStatus()
    {
        const QString s = scenario({});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        // 201 and 204 show that only 200 counts as success, even within the 2xx range, and the 3xx
        // values must be reported like the others. With 400 to 599 this makes 205 statuses, served
        // by one process whose scenario is rewritten each time.
        QList<int> statuses{201, 204, 301, 302, 307};
        for (int status = 400; status <= 599; ++status)
            statuses.append(status);
        for (int status : statuses) {
            QJsonObject routes;
            // Both bodies would be acceptable with status 200, so the status alone can be the
            // cause of the error.
            routes.insert(QStringLiteral("/v1/chat/completions"), QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("body"), "data: [DONE]\n"}});
            routes.insert(QStringLiteral("/apply-template"), QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("body"), R"({"prompt":"x"})"}});
            rewrite(s, QJsonObject{{QStringLiteral("routes"), routes}});
            std::exception_ptr error;
            runStream(engine, &error);
            try {
                std::rethrow_exception(error);
            } catch (const EngineError &e) {
                QCOMPARE(e.kind(), EngineError::Kind::requestFailed);
                QCOMPARE(e.value(), status);
                QVERIFY(e.message().endsWith(QStringLiteral("(HTTP %1)").arg(status)));
            } catch (...) {
                QFAIL(qPrintable(QStringLiteral("stream, status %1: not a request error").arg(status)));
            }
            {
                const std::optional<EngineError> error = thrown<EngineError>([&] { tv::wait(engine.tokenCount({}), 30s); });
                QVERIFY2(error.has_value(), qPrintable(QStringLiteral("tokenCount, status %1: no error").arg(status)));
                QCOMPARE(error->kind(), EngineError::Kind::requestFailed);
                QCOMPARE(error->value(), status);
            }
        }
    }

    void cancelledStream_data()
    {
        QTest::addColumn<bool>("fromToken");
        QTest::newRow("while waiting for data") << false;
        QTest::newRow("from inside the token callback") << true;
    }
    void cancelledStream()
    {
        QFETCH(bool, fromToken);
        QList<QByteArray> chunks;
        // Fifty events 100 ms apart take about five seconds, which leaves ample time to cancel
        // while the stream is still running.
        for (int i = 0; i < 50; ++i)
            chunks.append(dataLine(QString::number(i)));
        const QString s = scenario(streamRoute(chunks, 200, 100));
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);

        auto tokens = std::make_shared<QStringList>();
        // The callback needs the task in order to cancel it, but the task exists only once stream
        // has returned. The shared holder is captured empty and filled by the assignment below.
        auto self = std::make_shared<tv::Task<void>>();
        std::function<void(const QString &)> onToken = [tokens, self, fromToken](const QString &t) {
            tokens->append(t);
            // Cancels from within the engine's own call of the callback, at the second token. The
            // engine must cope with its task being cancelled while it is still handing over data.
            if (fromToken && tokens->size() == 2)
                self->cancel();
        };
        const QList<QJsonObject> messages = userMessage(QStringLiteral("Hi"));
        *self = engine.stream(messages, 16, 0.7, onToken);
        if (!fromToken) {
            QTRY_VERIFY_WITH_TIMEOUT(tokens->size() >= 2, 20000);
            self->cancel();
        }
        QVERIFY_THROWS_EXCEPTION(tv::CancelledError, tv::wait(*self, 30s));
        // Fewer than fifty tokens shows that the cancellation cut the stream short instead of
        // being reported after it had run to its end.
        QVERIFY(tokens->size() < 50);
    }

    void cancelledJsonRequest()
    {
        // The two halves of the reply are sent with a delay of five seconds, so the request is
        // still unfinished when the test cancels it after seeing it in the log.
        QJsonObject route{{QStringLiteral("chunks"), QJsonArray{QString::fromLatin1(chunk("{")), QString::fromLatin1(chunk("}"))}},
                          {QStringLiteral("delayMs"), 5000}};
        const QString s = scenario(QJsonObject{{QStringLiteral("routes"), QJsonObject{{QStringLiteral("/apply-template"), route}}}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        tv::Task<int> task = engine.tokenCount({});
        QTRY_VERIFY_WITH_TIMEOUT(requests(s, QStringLiteral("/apply-template")).size() == 1, 20000);
        task.cancel();
        QVERIFY_THROWS_EXCEPTION(tv::CancelledError, tv::wait(task, 30s));
    }

    void jsonReplies_data()
    {
        QTest::addColumn<QString>("templateReply");
        QTest::addColumn<QString>("tokenizeReply");
        QTest::addColumn<int>("count"); // -1: invalidServerResponse, -2: another error
        QTest::newRow("counted") << R"({"prompt":"abc"})" << R"({"tokens":[1,2,3]})" << 3;
        // Text that is not JSON fails in the parsing itself and gives a different error from valid
        // JSON of the wrong shape, such as the list in the next row.
        QTest::newRow("template not JSON") << "<html>" << R"({"tokens":[]})" << -2;
        QTest::newRow("template a JSON list") << "[]" << R"({"tokens":[]})" << -1;
        QTest::newRow("prompt missing") << R"({"text":"abc"})" << R"({"tokens":[1]})" << -1;
        QTest::newRow("prompt not text") << R"({"prompt":5})" << R"({"tokens":[1]})" << -1;
        QTest::newRow("tokens missing") << R"({"prompt":"abc"})" << R"({"n":3})" << -1;
        QTest::newRow("tokens not integers") << R"({"prompt":"abc"})" << R"({"tokens":[1,"b"]})" << -1;
        // A token must be a whole number; 1.5 makes the whole reply invalid instead of being
        // rounded or left out of the count.
        QTest::newRow("tokens fractional") << R"({"prompt":"abc"})" << R"({"tokens":[1.5]})" << -1;
    }
    void jsonReplies()
    {
        QFETCH(QString, templateReply);
        QFETCH(QString, tokenizeReply);
        QFETCH(int, count);
        // tokenCount works in two steps: the messages go to /apply-template, and the prompt that
        // comes back goes to /tokenize, whose list of tokens is counted. A bad reply in either
        // step must fail the call.
        QJsonObject routes;
        routes.insert(QStringLiteral("/apply-template"), QJsonObject{{QStringLiteral("body"), templateReply}});
        routes.insert(QStringLiteral("/tokenize"), QJsonObject{{QStringLiteral("body"), tokenizeReply}});
        const QString s = scenario(QJsonObject{{QStringLiteral("routes"), routes}});
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        const QList<InferenceEngine::TextMessage> messages{{{"role", "user"}, {"content", "Hi"}}};
        try {
            QCOMPARE(tv::wait(engine.tokenCount(messages), 30s), count);
        } catch (const EngineError &e) {
            QCOMPARE(count, -1);
            QCOMPARE(e.kind(), EngineError::Kind::invalidServerResponse);
        } catch (const Error &) {
            QCOMPARE(count, -2);
        }
        // Only the row that is counted is sure to have sent both requests. Entry 0 of the log is
        // the readiness request from load, so the two posts are at 1 and 2.
        if (count == 3) {
            const QList<QJsonObject> sent = requests(s);
            QCOMPARE(sent.at(0).value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
            for (int i : {1, 2}) {
                QCOMPARE(sent.at(i).value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
                QCOMPARE(sent.at(i).value(QStringLiteral("contentType")).toString(), QStringLiteral("application/json"));
            }
            const QJsonObject templateBody = QJsonDocument::fromJson(sent.at(1).value(QStringLiteral("body")).toString().toUtf8()).object();
            // The extra parentheses are needed because the preprocessor would otherwise split the
            // braced initializer at its commas into further macro arguments.
            QCOMPARE(templateBody, (QJsonObject{{"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "Hi"}}}}}));
            const QJsonObject tokenizeBody = QJsonDocument::fromJson(sent.at(2).value(QStringLiteral("body")).toString().toUtf8()).object();
            // The content is the prompt returned by the first request, abc, and not the user's own
            // text, which shows that the two steps are connected.
            QCOMPARE(tokenizeBody, (QJsonObject{{"content", "abc"}, {"parse_special", true}}));
        }
    }

    void summarizeRequest_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<int>("maxTokens");
        QTest::addColumn<QString>("user");
        // The word limit in the instruction is two thirds of the token limit, rounded down: 300
        // gives 200, and 1024 gives 682 from 682.67.
        QTest::addColumn<QString>("words");
        QTest::newRow("no earlier summary") << "" << 300 << "Conversation:\n\nuser: Hi" << "200";
        QTest::newRow("with an earlier summary") << "They met." << 1024 << "Conversation:\n\n[Earlier summary] They met.\n\nuser: Hi" << "682";
    }
    void summarizeRequest()
    {
        QFETCH(QString, previous);
        QFETCH(int, maxTokens);
        QFETCH(QString, user);
        QFETCH(QString, words);
        // Two clean-ups meet here, and their order matters. Trimming the whole reply first turns
        // the outer paragraphs into "Para one." and "  Para one.", which count as equal, so the
        // last is dropped. Without it their outer line breaks would remain, and those are not
        // ignored in the comparison.
        const QString reply = QStringLiteral(R"({"choices":[{"message":{"content":"\n Para one.\n\nPara two.\n\n  Para one.\n"}}]})");
        const QString s = scenario(bodyRoute(QStringLiteral("/v1/chat/completions"), reply));
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, std::nullopt, 2048), 60s);
        QCOMPARE(tv::wait(engine.summarize(previous, QStringLiteral("user: Hi"), maxTokens), 30s), QStringLiteral("Para one.\n\nPara two."));

        const QJsonObject body = QJsonDocument::fromJson(requests(s, QStringLiteral("/v1/chat/completions")).value(0).value(QStringLiteral("body")).toString().toUtf8()).object();
        QCOMPARE(body.value(QStringLiteral("model")).toString(), QStringLiteral("local"));
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), maxTokens);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.2);
        // The summary is read as one whole reply, so the request must not contain the stream field
        // at all.
        QVERIFY(!body.contains(QStringLiteral("stream")));
        const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
        QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(),
                 QStringLiteral("Summarize this conversation between a user and an assistant so the assistant can continue it later "
                                "without the transcript. If an earlier summary is given, treat it as the start of the conversation; "
                                "when newer messages change a fact, keep only the newer fact. Keep names, facts about the user, "
                                "preferences, decisions, plans, promises, and open questions. Drop small talk. Write one short "
                                "summary in the third person with no preamble, at most ")
                     + words + QStringLiteral(" words."));
        QCOMPARE(messages.at(1).toObject(), (QJsonObject{{"role", "user"}, {"content", user}}));
    }

    void describeImageRequest()
    {
        const QString reply = QStringLiteral(R"({"choices":[{"message":{"content":" A red square. "}}]})");
        const QString s = scenario(bodyRoute(QStringLiteral("/v1/chat/completions"), reply));
        EngineWithServer engine(QString::fromUtf8(standIn));
        tv::wait(engine.load(s, QStringLiteral("/tmp/projector.gguf"), 2048), 60s);
        // The first two bytes are not valid UTF-8, so the image survives the JSON request only if
        // it is encoded from its raw bytes and never treated as text.
        QCOMPARE(tv::wait(engine.describeImage(QByteArray("\xff\xd8jpeg")), 30s), QStringLiteral("A red square."));
        const QJsonObject body = QJsonDocument::fromJson(requests(s, QStringLiteral("/v1/chat/completions")).value(0).value(QStringLiteral("body")).toString().toUtf8()).object();
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 200);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.2);
        // Here the message content is a list of parts instead of a string, with the image first
        // and the instruction after it.
        const QJsonArray content = body.value(QStringLiteral("messages")).toArray().at(0).toObject().value(QStringLiteral("content")).toArray();
        QCOMPARE(content.at(0).toObject(),
                 (QJsonObject{{"type", "image_url"},
                              {"image_url", QJsonObject{{"url", QString::fromLatin1("data:image/jpeg;base64," + QByteArray("\xff\xd8jpeg").toBase64())}}}}));
        QCOMPARE(content.at(1).toObject().value(QStringLiteral("text")).toString(),
                 QStringLiteral("Describe this image in two or three plain sentences for a chat transcript. Name the main subjects, the "
                                "setting, and quote any readable text exactly."));
    }
};

// Creates a QCoreApplication, which supplies the event loop that the network, process and timer
// code needs but requires no display. The moc include below is needed because the Q_OBJECT class
// is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestInferenceEngine)
#include "test_inference_engine.moc"
