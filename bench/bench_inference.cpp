// Fitting a history into the context against the real llama-server (tiny model, 2 threads,
// context 4,096, 512 tokens for the reply): the requests a fit makes and its median time, against
// the median time of one count of the whole history, for histories of 10 and 100 messages (they
// fit whole) and 1,000 (they do not). Goal: one whole count at most (1.1x its time) when the
// history fits; 2x and 8 requests at most when it does not. And the throughput of reading a
// streamed reply, over a body recorded from the same server and over one line of the longest
// length accepted.
#include "engines/chat_stream_parser.h"
#include "fixtures/tiny_chat_model.h"
#include "engines/inference_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using TextMessage = InferenceEngine::TextMessage;

namespace {

constexpr int contextTokens = 4096;
constexpr int responseTokens = 512;

InferenceEngine *g_engine = nullptr;
CountingNetwork *g_network = nullptr;
QByteArray g_recordedBody;

QList<TextMessage> history(int n)
{
    static const char *const words[] = {"red", "green", "blue", "cat", "dog", "sun", "moon", "tea", "code", "data", "file", "line"};
    QList<TextMessage> list;
    for (int i = 0; i < n; ++i) {
        QStringList text{QString::number(i)};
        for (int w = 0; w < 12; ++w)
            text.append(QString::fromLatin1(words[(i * 5 + w * 3) % 12]));
        list.append({{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                     {QStringLiteral("content"), text.join(QLatin1Char(' '))}});
    }
    return list;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round times one fit and then one count of the whole history (the system message and every
// message, two requests), so both see the same load; the ratio is that of their medians. Also
// reported: the requests of a fit, how many of its counts were of the whole history, and how many
// messages it kept.
void BM_FittedMessages(benchmark::State &state)
{
    const QList<TextMessage> h = history(int(state.range(0)));
    const QString prompt = QStringLiteral("You are a helpful assistant.");
    QList<TextMessage> whole{{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), prompt}}};
    whole += h;
    int requests = 0, wholeCounts = 0;
    qsizetype kept = 0;
    std::vector<double> fitSeconds, wholeSeconds;
    for (auto _ : state) {
        const qsizetype before = g_network->sent.size();
        QElapsedTimer clock;
        clock.start();
        const QList<QJsonObject> fitted = tv::wait(g_engine->fittedMessages(prompt, h, std::nullopt, contextTokens, responseTokens), 120s);
        fitSeconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        state.SetIterationTime(fitSeconds.back());
        requests = int(g_network->sent.size() - before);
        wholeCounts = 0;
        for (qsizetype i = before; i < g_network->sent.size(); ++i) {
            const CountingNetwork::Sent &sent = g_network->sent.at(i);
            if (sent.path == QLatin1String("/apply-template")
                && QJsonDocument::fromJson(sent.body).object().value(QStringLiteral("messages")).toArray().size() == whole.size())
                ++wholeCounts;
        }
        kept = fitted.size() - 1;

        clock.restart();
        tv::wait(g_engine->tokenCount(whole), 120s);
        wholeSeconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        g_network->sent.clear();
    }
    const double fit = median(fitSeconds), count = median(wholeSeconds);
    state.counters["requests"] = requests;
    state.counters["whole_counts"] = wholeCounts;
    state.counters["kept"] = double(kept);
    state.counters["fit_ms"] = fit * 1e3;
    state.counters["whole_count_ms"] = count * 1e3;
    state.counters["fit_per_whole"] = fit / count;
}
BENCHMARK(BM_FittedMessages)->Arg(10)->Arg(100)->Iterations(101)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FittedMessages)->Arg(1000)->Iterations(21)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StreamParsing(benchmark::State &state)
{
    const qsizetype piece = state.range(0); // bytes per network read
    qint64 tokens = 0;
    for (auto _ : state) {
        ChatStreamParser parser;
        QString token;
        tokens = 0;
        for (qsizetype at = 0; at < g_recordedBody.size(); at += piece) {
            parser.append(g_recordedBody.mid(at, piece));
            while (parser.hasLine())
                if (ChatStreamParser::parse(parser.takeLine(), token) == ChatStreamParser::Line::token)
                    ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(state.iterations() * g_recordedBody.size());
    state.counters["tokens_per_s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StreamParsing)->Arg(64)->Arg(1500)->Arg(16384);

// One line of the longest length accepted, arriving in network reads of 16 KiB: each byte should
// be looked at a fixed number of times, however long the line.
void BM_LongLineParsing(benchmark::State &state)
{
    const qsizetype piece = 16 * 1024;
    const QByteArray body = "data: " + QByteArray(ChatStreamParser::maxLineBytes - 6, 'x') + "\n";
    for (auto _ : state) {
        ChatStreamParser parser;
        qsizetype taken = 0;
        for (qsizetype at = 0; at < body.size(); at += piece) {
            parser.append(body.mid(at, piece));
            while (parser.hasLine())
                taken += parser.takeLine().size();
        }
        benchmark::DoNotOptimize(taken);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_LongLineParsing)->Unit(benchmark::kMillisecond);

// A streamed reply of many tokens, as the server sent it.
QByteArray recordStream()
{
    QJsonObject user{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QStringLiteral("Tell me about the sun")}};
    QJsonObject body{{QStringLiteral("model"), QStringLiteral("local")}, {QStringLiteral("messages"), QJsonArray{user}},
                     {QStringLiteral("stream"), true}, {QStringLiteral("max_tokens"), 2000}, {QStringLiteral("temperature"), 0.7}};
    QNetworkRequest request = InferenceEngineProbe::request(*g_engine, QStringLiteral("/v1/chat/completions"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 120000) || reply->error() != QNetworkReply::NoError)
        return {};
    return reply->readAll();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("LLAMA_ARG_THREADS", qgetenv("LLAMA_ARG_THREADS").isEmpty() ? QByteArray("2") : qgetenv("LLAMA_ARG_THREADS"));
    QTemporaryDir dir;
    const QString model = dir.filePath(QStringLiteral("tiny-random.gguf"));
    // Random weights: replies run to max_tokens, so the recorded stream is long.
    TinyChatModelOptions options;
    options.reply.clear();
    options.contextLength = 65536;
    if (!writeTinyChatModel(model, options)) {
        std::fprintf(stderr, "cannot write the model\n");
        return 1;
    }
    InferenceEngine engine;
    g_engine = &engine;
    g_network = InferenceEngineProbe::countRequests(engine);
    try {
        tv::wait(engine.load(model, std::nullopt, contextTokens), 120s);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "llama-server did not start: %s (run scripts/setup)\n", e.what());
        return 1;
    }
    g_recordedBody = recordStream();
    if (g_recordedBody.isEmpty()) {
        std::fprintf(stderr, "could not record a streamed reply\n");
        return 1;
    }
    std::fprintf(stderr, "recorded stream: %lld bytes\n", qlonglong(g_recordedBody.size()));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    engine.shutdown();
    return 0;
}
