// Model file costs against the standard tools on the same 1 GiB file:
//   - the digest of ModelStore::sha256 against `sha256sum`;
//   - the download path (ProgressDownload::run from a loopback server) against `curl -o`.
// Prints the ratios (ours / the tool's; below 1 means faster) after the runs.
// usage: bench_speech [--size-mib=N] [benchmark options]; the file lives in $TMPDIR.

#include "engines/model_store.h"
#include "fixtures/file_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

qint64 g_size = qint64(1024) * 1048576;
QTemporaryDir *g_dir = nullptr;
QString g_file;
FileServer *g_server = nullptr;

void makeFile()
{
    QFile f(g_file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(g_file));
    QByteArray block(8 * 1048576, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (qint64 written = 0; written < g_size; written += block.size()) {
        gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), qMin<qint64>(block.size(), g_size - written));
    }
}

void runTool(benchmark::State &state, const QString &program, const QStringList &args)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        state.SkipWithError((program + QStringLiteral(" failed")).toUtf8().constData());
}

void BM_ModelStoreSha256(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ModelStore::sha256(g_file));
    state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_Sha256sum(benchmark::State &state)
{
    for (auto _ : state)
        runTool(state, QStringLiteral("sha256sum"), {g_file});
    state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_ProgressDownload(benchmark::State &state)
{
    const QString out = g_dir->filePath(QStringLiteral("ours.bin"));
    qint64 reports = 0;
    DownloadProgress progress = [&reports](qint64) { ++reports; };
    for (auto _ : state) {
        const auto response = tv::wait(ProgressDownload::run(g_server->url(QStringLiteral("/model")), out, progress), std::chrono::minutes(10));
        if (response.bytes != g_size)
            state.SkipWithError("short download");
    }
    QFile::remove(out);
    state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_CurlToFile(benchmark::State &state)
{
    const QString out = g_dir->filePath(QStringLiteral("curl.bin"));
    for (auto _ : state)
        runTool(state, QStringLiteral("curl"), {QStringLiteral("-sSf"), QStringLiteral("-o"), out, g_server->url(QStringLiteral("/model")).toString()});
    QFile::remove(out);
    state.SetBytesProcessed(state.iterations() * g_size);
}

BENCHMARK(BM_ModelStoreSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ProgressDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--size-mib=", 0) == 0)
            g_size = std::stoll(argv[i] + 11) * 1048576;
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    g_file = dir.filePath(QStringLiteral("model.bin"));
    makeFile();
    FileServer server;
    FileServer::Route route;
    route.file = g_file;
    server.addRoute(QStringLiteral("/model"), route);
    if (!server.start())
        qFatal("the loopback server did not start");
    g_server = &server;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char *ours, const char *tool) {
        const std::string a = std::string(ours) + "/iterations:3/real_time";
        const std::string b = std::string(tool) + "/iterations:3/real_time";
        if (reporter.seconds.count(a) && reporter.seconds.count(b))
            std::printf("%s / %s = %.2f\n", ours, tool, reporter.seconds[a] / reporter.seconds[b]);
    };
    std::printf("file: %lld MiB\n", static_cast<long long>(g_size / 1048576));
    ratio("BM_ModelStoreSha256", "BM_Sha256sum");
    ratio("BM_ProgressDownload", "BM_CurlToFile");
    benchmark::Shutdown();
    return 0;
}
