// One script hook end to end: process start, request, script, reply, checks. Compared with
// starting and ending /bin/true through the same path, which is the floor any run pays.
#include "engines/cartridge_engine.h"
#include "engines/cartridge_library.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString exampleSource()
{
    static const QString source = [] {
        QTemporaryDir data;
        const CartridgeLibrary library(data.filePath(QStringLiteral("Scripts")));
        return CartridgeLibrary::readScript(library.directory() + QStringLiteral("/Example Script.tolvane"));
    }();
    return source;
}

CartridgeContext context(int messages)
{
    CartridgeContext c;
    c.turn = messages / 2;
    c.agent.name = QStringLiteral("Tolvane");
    c.chat = {QStringLiteral("Benchmark"), 1};
    for (int i = 0; i < messages; ++i)
        c.messages.append({i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                           QStringLiteral("A message of ordinary length, about one sentence or two. ").repeated(4), QString(), false,
                           QString(), QStringLiteral("2026-01-01T10:00:00Z")});
    c.trigger = QStringLiteral("user");
    c.now = QStringLiteral("2026-01-01T10:05:00Z");
    return c;
}

void BM_ExampleTurnHook(benchmark::State &state)
{
    const QString source = exampleSource();
    const CartridgeContext ctx = context(int(state.range(0)));
    for (auto _ : state) {
        const CartridgeResult r = tv::wait(CartridgeEngine::evaluate(source, ctx, CartridgeHook::turn, QString()));
        benchmark::DoNotOptimize(r.prompt);
    }
}
BENCHMARK(BM_ExampleTurnHook)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrivialProcess(benchmark::State &state)
{
    const CartridgeContext ctx = context(0);
    for (auto _ : state) {
        try {
            tv::wait(CartridgeEngine::evaluate(QString(), ctx, CartridgeHook::turn, QString(), std::nullopt, QStringLiteral("/bin/true")));
        } catch (const Error &) {
            // An empty reply is not JSON; the run itself is what is measured.
        }
    }
}
BENCHMARK(BM_TrivialProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
