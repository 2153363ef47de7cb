// What the application model adds to the script runs its timer and an import make, with the real
// runner, real storage and the test clock (so no wall-clock wait is measured):
// - one tick end to end: the timer started (its info-hook run), the period passed on the clock,
//   the tick hook run and its one hidden message stored and shown, against the same two runner
//   processes run bare (CartridgeEngine::evaluate of the info hook, then of the tick hook);
// - the same tick without the info run (the timer already waiting) against one bare evaluate of
//   the tick hook;
// - importing a 131,072-byte script into a chat (reading it under the file rule, the test run,
//   the library copy, the chat's fields and the reload) against one bare evaluate of its turn
//   hook.
// The ratios printed at the end are taken from the medians.
#include "event_wait.h"
#include "median_reporter.h"

#include "app/app_fixture.h"
#include "app/app_model.h"
#include "app/app_model_probe.h"
#include "app/script_rules.h"
#include "engines/cartridge_engine.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr int repetitions = 9;
constexpr qint64 scriptBytes = 131072;

const QString tickScript = QStringLiteral(
    "module.exports = { tickEvery: 30, prompt: 'p', tick: (c) => ({ inject: [{ role: 'system', text: c.trigger }] }) };");

void fail(const QString &what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", qPrintable(what));
    std::exit(1);
}

void waitFor(const std::function<bool()> &done)
{
    if (!waitUntil(done, 20000))
        fail(QStringLiteral("a run did not end within 20 s"));
}

// One chat with the tick script, selected in a model on the test clock.
struct TickStore {
    TickStore()
    {
        fx.prepare([&](Database &db) {
            chatID = db.addChat(db.nodes().first().id, QStringLiteral("Chat"));
            db.setChatFields(chatID, {{Database::Column::cartridgeSource, tickScript}, {Database::Column::cartridgeName, QStringLiteral("S")}});
        });
        model = fx.start();
        model->selectChat(chatID);
        waitFor([&] { return fx.clock->sleepers() == 1; });
    }
    // Passes the period and waits for the tick's message to show.
    void tickOnce()
    {
        const qsizetype before = model->messages().size();
        fx.clock->advance(30s);
        waitFor([&] { return model->messages().size() == before + 1 && fx.clock->sleepers() == 1; });
    }

    AppFixture fx;
    qint64 chatID = 0;
    std::unique_ptr<AppModel> model;
};

CartridgeContext tickContext()
{
    CartridgeContext context;
    context.agent.name = QStringLiteral("Tolvane");
    context.chat = {QStringLiteral("Chat"), 1};
    context.trigger = QStringLiteral("tick");
    context.now = QStringLiteral("2025-03-01T09:15:42Z");
    return context;
}

void BM_TickEndToEnd(benchmark::State &state)
{
    TickStore store;
    for (auto _ : state) {
        // The timer starts over: its info run, then the sleep the tick ends.
        const tv::Task<void> previous = AppModelProbe::tickTask(*store.model);
        AppModelProbe::restartTicks(*store.model);
        waitFor([&] { return previous.isFinished() && store.fx.clock->sleepers() == 1; });
        store.tickOnce();
    }
    if (store.model->statusIsError())
        fail(store.model->status());
}

void BM_TickAlone(benchmark::State &state)
{
    TickStore store;
    for (auto _ : state)
        store.tickOnce();
    if (store.model->statusIsError())
        fail(store.model->status());
}

void BM_BareTickEvaluate(benchmark::State &state)
{
    const CartridgeContext context = tickContext();
    for (auto _ : state) {
        const CartridgeResult r = tv::wait(CartridgeEngine::evaluate(tickScript, context, CartridgeHook::tick, QString()));
        if (!r.inject || r.inject->size() != 1)
            fail(QStringLiteral("the tick hook injected nothing"));
    }
}

void BM_BareInfoAndTickEvaluate(benchmark::State &state)
{
    const CartridgeContext context = tickContext();
    for (auto _ : state) {
        const CartridgeResult info = tv::wait(CartridgeEngine::evaluate(tickScript, context, CartridgeHook::info, QString()));
        benchmark::DoNotOptimize(info.tickEvery);
        const CartridgeResult r = tv::wait(CartridgeEngine::evaluate(tickScript, context, CartridgeHook::tick, QString()));
        benchmark::DoNotOptimize(r.inject);
    }
}

// A script of exactly 131,072 bytes, the most the file rule accepts: a small turn hook padded
// with a comment.
QString bigScriptPath(const QString &folder)
{
    const QByteArray head = "module.exports = { name: 'Big', prompt: 'A big script' };\n//";
    QByteArray text = head + QByteArray(scriptBytes - head.size() - 1, 'x') + '\n';
    const QString path = folder + QStringLiteral("/big.tolvane");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != scriptBytes)
        fail(QStringLiteral("cannot write the script"));
    return path;
}

void BM_ImportThroughAppModel(benchmark::State &state)
{
    AppFixture fx;
    qint64 chatID = 0;
    fx.prepare([&](Database &db) { chatID = db.addChat(db.nodes().first().id, QStringLiteral("Chat")); });
    const QString path = bigScriptPath(fx.dataFolder());
    const std::unique_ptr<AppModel> model = fx.start();
    model->selectChat(chatID);
    for (auto _ : state) {
        tv::wait(model->importCartridge(chatID, path), 20s);
        if (model->statusIsError() || model->cartridgePreview() != QLatin1String("A big script"))
            fail(model->status());
    }
}

void BM_BareImportTurnEvaluate(benchmark::State &state)
{
    AppFixture fx;
    fx.prepare([](Database &) {});
    const QString path = bigScriptPath(fx.dataFolder());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the script"));
    const QString source = QString::fromUtf8(file.readAll());
    const CartridgeContext context = stubCartridgeContext(QStringLiteral("Tolvane"), QStringLiteral("big"), fx.clock->now());
    for (auto _ : state) {
        const CartridgeResult r = tv::wait(CartridgeEngine::evaluate(source, context, CartridgeHook::turn, QString()));
        benchmark::DoNotOptimize(r.prompt);
    }
}

} // namespace

BENCHMARK(BM_TickEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTickEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareInfoAndTickEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ImportThroughAppModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareImportTurnEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ratio = [&](const char *label, const char *top, const char *bottom, const char *goal) {
        const std::optional<double> a = reporter.median(top);
        const std::optional<double> b = reporter.median(bottom);
        if (a && b)
            std::printf("%-52s %.3fx (goal %s)\n", label, *a / *b, goal);
    };
    ratio("tick end to end / bare info + tick evaluates:", "BM_TickEndToEnd", "BM_BareInfoAndTickEvaluate", "<= 1.2x");
    ratio("tick alone / bare tick evaluate:", "BM_TickAlone", "BM_BareTickEvaluate", "none");
    ratio("import of 128 KB / bare turn evaluate:", "BM_ImportThroughAppModel", "BM_BareImportTurnEvaluate", "<= 1.3x");
    return 0;
}
