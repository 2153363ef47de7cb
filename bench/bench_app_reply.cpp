// Send -> first token of the reply in AppModel::liveReply (a chat without a script), in a store of
// 100,000 messages, against the server's own time to the first token of the same request: the
// request the model streamed, sent again through a raw client (one blocking socket, one write,
// TCP_NODELAY) to the same llama-server (tiny model, 2 threads, context 32,768, 1,024 tokens for
// the reply). Histories of
// 10 and 1,000 messages, both fitting whole. Goal: at most 1.05x the server's time + 20 ms, from
// the medians.
//
// As in use, the server's prompt cache holds the chat's previous turn: each round answers a first
// message untimed, then times the next one. Before the bare request the previous turn is sent
// again, so that it finds the cache in the state the model's request found it in (the prompt
// cache in memory beside the slot is off, or it would hand the bare request the model's own). A
// 1,000-message chat is stored as a summarising pass leaves it: a summary of its older half, so
// that the request carries the summary and the messages after it ("sent_messages"), it fits whole,
// and no summary is due after either turn (one would fold a backlog with the tiny model each round,
// which is not what is measured; "summaries" counts any that ran, and should be 0).
// With TOLVANE_BENCH_PROMPT_CACHE=off both requests are timed from a cold cache instead.
//
// And the first reply in chats of 1,000, 10,000 and 100,000 messages at a context of 8,192, where
// none of them fits whole, so that the same length of tail is sent: send -> first token, with the
// requests made before the stream. Goal: 100,000 messages at most 1.2x 1,000. The summarising after
// each reply is stopped (it would fold the whole backlog first).
#include "app/app_model.h"
#include "app/app_model_probe.h"
#include "engines/inference_probe.h"
#include "event_wait.h"
#include "fixtures/tiny_chat_model.h"
#include "raw_http.h"
#include "storage/app_paths.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int messageCount = 100000;
constexpr int contextTokens = 32768;
constexpr int rounds = 21;
constexpr int longHistoryRounds = 7;
constexpr int historyLengths[] = {10, 1000};
// From this length the chats of the rounds hold a summary of their older half.
constexpr int summarisedLength = 1000;
constexpr int longChatLengths[] = {1000, 10000, 100000};
constexpr int longChatContext = 8192;
constexpr int longChatRounds = 5;

AppModel *g_model = nullptr;
// Off with TOLVANE_BENCH_PROMPT_CACHE=off: every request is then processed from scratch.
bool g_promptCache = true;
CountingNetwork *g_network = nullptr;
// The chats of each history length, one per round, and one more for the warm-up.
std::map<int, std::vector<qint64>> g_chats;
std::map<int, qint64> g_longChats;

void fail(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void waitFor(const std::function<bool()> &done, int milliseconds, const char *what)
{
    if (!waitUntil(done, milliseconds))
        fail(std::string("timed out waiting for ") + what);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Chats of 10 and of 1,000 messages for the rounds, and chats of about 1,000 messages more until
// the store holds 100,000. Every history is the same text but for its chat's number in the first
// message.
void generate()
{
    QString storePath;
    {
        Database created(AppPaths::supportDirectory());
        storePath = created.path();
        created.setSetting(QStringLiteral("context_tokens"), QString::number(contextTokens));
    }
    static const char *const words[] = {"red", "green", "blue", "cat", "dog", "sun", "moon", "tea", "code", "data", "file", "line"};
    sqlite3 *db = nullptr;
    check(db, sqlite3_open_v2(storePath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt *chat = nullptr;
    sqlite3_stmt *message = nullptr;
    sqlite3_stmt *summary = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO chats(id, node_id, title) VALUES(?, 1, ?)", -1, &chat, nullptr), "chat");
    check(db, sqlite3_prepare_v2(db, "INSERT INTO messages(chat_id, role, body, created_at) VALUES(?,?,?,?)", -1, &message, nullptr),
          "message");
    check(db, sqlite3_prepare_v2(db, "UPDATE chats SET summary=?, summary_through_id=? WHERE id=?", -1, &summary, nullptr), "summary");
    std::string summaryText = "The user and the assistant went through a long list of numbered notes about";
    for (int w = 0; w < 120; ++w)
        summaryText.append(" ").append(words[(w * 7) % 12]);
    summaryText.append(".");
    qint64 nextChat = 1;
    int stored = 0;
    const auto addChat = [&](int length, bool summarised = false) {
        const qint64 id = nextChat++;
        const std::string title = "Chat " + std::to_string(id);
        sqlite3_bind_int64(chat, 1, id);
        sqlite3_bind_text(chat, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(chat), "insert chat");
        sqlite3_reset(chat);
        for (int m = 0; m < length; ++m) {
            std::string body = m == 0 ? "chat " + std::to_string(id) : std::to_string(m);
            for (int w = 0; w < 12; ++w)
                body.append(" ").append(words[(m * 5 + w * 3) % 12]);
            sqlite3_bind_int64(message, 1, id);
            sqlite3_bind_text(message, 2, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
            sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(message, 4, "2025-03-01T09:15:42Z", -1, SQLITE_STATIC);
            check(db, sqlite3_step(message), "insert message");
            sqlite3_reset(message);
            if (summarised && m == length / 2 - 1) {
                sqlite3_bind_text(summary, 1, summaryText.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(summary, 2, sqlite3_last_insert_rowid(db));
                sqlite3_bind_int64(summary, 3, id);
                check(db, sqlite3_step(summary), "store summary");
                sqlite3_reset(summary);
            }
        }
        stored += length;
        return id;
    };
    for (const int length : historyLengths) {
        for (int r = 0; r <= rounds; ++r)
            g_chats[length].push_back(addChat(g_promptCache ? length - 2 : length, length >= summarisedLength));
    }
    while (stored < messageCount)
        addChat(std::min(1000, messageCount - stored));
    for (const int length : longChatLengths)
        g_longChats[length] = addChat(length);
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    sqlite3_finalize(summary);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    check(db, sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), "checkpoint");
    sqlite3_close(db);
}

struct Round {
    double appSeconds = 0;    // send -> first token in liveReply
    double serverSeconds = 0; // the same request streamed bare -> first token
    int requestsBefore = 0;   // the model's requests before it streamed
    qsizetype sentMessages = 0;
    int summaries = 0;        // summarising passes that stored a new summary
};

qint64 summaryThroughID(qint64 chatID)
{
    for (const Chat &chat : g_model->chats()) {
        if (chat.id == chatID)
            return chat.summaryThroughID;
    }
    return 0;
}

// Sends `text` in the selected chat and waits for the reply and the summarising after it; returns
// the body of the request it streamed, with the time to the first token and the requests before.
QJsonObject sendThroughModel(const QString &text, Round &round, bool stopSummarising = false)
{
    AppModel &model = *g_model;
    model.setComposer(text);
    QCoreApplication::processEvents();
    g_network->sent.clear();
    QElapsedTimer clock;
    qint64 firstToken = -1;
    const QMetaObject::Connection live = QObject::connect(&model, &AppModel::liveReplyChanged, &model, [&] {
        if (firstToken < 0 && !model.liveReply().isEmpty())
            firstToken = clock.nsecsElapsed();
    });
    clock.start();
    model.send();
    waitFor([&] { return firstToken >= 0 || !model.isGenerating(); }, 300000, "the first token");
    QObject::disconnect(live);
    if (firstToken < 0)
        fail(qPrintable(QStringLiteral("the reply ended without a token: ") + model.status()));
    round.appSeconds = double(firstToken) / 1e9;
    waitFor([&] { return !model.isGenerating(); }, 300000, "the reply");
    if (model.statusIsError())
        fail(qPrintable(QStringLiteral("the reply failed: ") + model.status()));
    const tv::Task<void> compaction = AppModelProbe::compactionTask(model);
    if (compaction.isValid() && stopSummarising)
        compaction.cancel();
    if (compaction.isValid())
        waitFor([&] { return compaction.isFinished(); }, 300000, "the summarising");

    round.requestsBefore = 0;
    for (const CountingNetwork::Sent &sent : g_network->sent) {
        const QJsonObject object = QJsonDocument::fromJson(sent.body).object();
        if (sent.path == QLatin1String("/v1/chat/completions") && object.value(QStringLiteral("stream")).toBool())
            return object;
        ++round.requestsBefore;
    }
    fail("no streamed request was recorded");
    return {};
}

// Streams the request `body` bare through the raw client to its end; returns the seconds to the
// first token.
double streamBare(const QJsonObject &body)
{
    const double first = rawhttp::firstToken(InferenceEngineProbe::port(g_model->inference()),
                                             InferenceEngineProbe::key(g_model->inference()).toLatin1(), body);
    if (first < 0)
        fail("the bare stream brought no token");
    return first;
}

// One timed send in `chatID` (after an untimed first turn when the prompt cache is on), then the
// request it streamed, sent again bare from the same cache state.
Round sendAndCompare(qint64 chatID)
{
    g_model->selectChat(chatID);
    if (g_model->selectedChatID() != chatID)
        fail("the chat was not selected");
    Round round;
    const qint64 summarisedBefore = summaryThroughID(chatID);
    QJsonObject previous;
    if (g_promptCache)
        previous = sendThroughModel(QStringLiteral("Tell me more."), round);
    const QJsonObject body = sendThroughModel(QStringLiteral("What comes next?"), round);
    round.summaries = summaryThroughID(chatID) != summarisedBefore ? 1 : 0;
    round.sentMessages = body.value(QStringLiteral("messages")).toArray().size();
    if (g_promptCache)
        streamBare(previous);
    round.serverSeconds = streamBare(body);
    return round;
}

void BM_SendToFirstToken(benchmark::State &state)
{
    const int length = int(state.range(0));
    const std::vector<qint64> &chats = g_chats.at(length);
    std::vector<double> app, server;
    Round last;
    int summaries = 0;
    size_t next = 1; // chat 0 was the warm-up
    for (auto _ : state) {
        if (next >= chats.size())
            fail("more rounds than chats");
        last = sendAndCompare(chats[next++]);
        app.push_back(last.appSeconds);
        server.push_back(last.serverSeconds);
        summaries += last.summaries;
        state.SetIterationTime(last.appSeconds);
    }
    const double appMs = median(app) * 1e3, serverMs = median(server) * 1e3;
    state.counters["history"] = length;
    state.counters["prompt_cache"] = g_promptCache;
    state.counters["sent_messages"] = double(last.sentMessages);
    state.counters["requests_before"] = last.requestsBefore;
    state.counters["summaries"] = summaries;
    state.counters["app_ms"] = appMs;
    state.counters["server_ms"] = serverMs;
    state.counters["ratio"] = appMs / serverMs;
    state.counters["goal_ms"] = 1.05 * serverMs + 20;
    state.counters["over_goal_ms"] = appMs - (1.05 * serverMs + 20);
}
BENCHMARK(BM_SendToFirstToken)->Arg(10)->Iterations(rounds)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SendToFirstToken)->Arg(1000)->Iterations(longHistoryRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

std::map<int, double> g_longChatMs;

void BM_LongChatFirstToken(benchmark::State &state)
{
    const int length = int(state.range(0));
    AppModel &model = *g_model;
    if (model.contextTokens() != longChatContext)
        model.setContextTokens(longChatContext);
    model.selectChat(g_longChats.at(length));
    std::vector<double> app;
    Round round;
    for (auto _ : state) {
        sendThroughModel(QStringLiteral("What comes next?"), round, true);
        app.push_back(round.appSeconds);
        state.SetIterationTime(round.appSeconds);
    }
    const double ms = median(app) * 1e3;
    g_longChatMs[length] = ms;
    state.counters["history"] = length;
    state.counters["app_ms"] = ms;
    state.counters["requests_before"] = round.requestsBefore;
    if (g_longChatMs.count(1000))
        state.counters["per_1000"] = ms / g_longChatMs.at(1000);
}
BENCHMARK(BM_LongChatFirstToken)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(longChatRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    qputenv("LLAMA_ARG_THREADS", qgetenv("LLAMA_ARG_THREADS").isEmpty() ? QByteArray("2") : qgetenv("LLAMA_ARG_THREADS"));
    g_promptCache = qgetenv("TOLVANE_BENCH_PROMPT_CACHE") != "off";
    // The bare request must never be handed the model's request from the server's memory cache.
    qputenv("LLAMA_ARG_CACHE_RAM", "0");
    if (!g_promptCache)
        qputenv("LLAMA_ARG_CACHE_PROMPT", "false");
    QCoreApplication app(argc, argv);

    const QString modelPath = AppPaths::directory(QStringLiteral("Models")) + QStringLiteral("/tiny-chat.gguf");
    TinyChatModelOptions options;
    options.contextLength = 65536;
    if (!writeTinyChatModel(modelPath, options))
        fail("cannot write the model");
    generate();

    AppModel::Services services = AppModel::Services::production();
    services.catalogue = {ModelSpec{QStringLiteral("qwen-0.8b"), QStringLiteral("Tiny chat"), QStringLiteral("tiny-chat.gguf"),
                                    QUrl(QStringLiteral("https://models.invalid/tiny-chat.gguf")), QFileInfo(modelPath).size(),
                                    QString(64, QLatin1Char('0')), ModelSpec::Role::chat}};
    AppModel model(services);
    g_model = &model;
    g_network = InferenceEngineProbe::countRequests(model.inference());
    if (model.contextTokens() != contextTokens)
        fail("the context size was not read");
    // The first send starts the server; the rounds time replies to a loaded model.
    for (const int length : historyLengths)
        sendAndCompare(g_chats.at(length).front());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    model.inference().shutdown();
    return 0;
}
