// Start-up cost of the store: opening a store of 2,000 chats and 100,000 messages through
// Database (connection, schema check, migration check, search index set-up, first folder) against
// a bare connection with the same PRAGMAs on the same file.
#include "storage/database.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int chatCount = 2000;
constexpr int messageCount = 100000;

QString g_folder;
QString g_storePath;

void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Fills the store the way the application does: rows inserted one by one, indexed by the
// triggers the schema installs.
void generate()
{
    { Database created(g_folder); g_storePath = created.path(); }
    sqlite3 *db = nullptr;
    check(db, sqlite3_open_v2(g_storePath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt *chat = nullptr;
    sqlite3_stmt *message = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO chats(id, node_id, title) VALUES(?, 1, ?)", -1, &chat, nullptr), "chat");
    check(db, sqlite3_prepare_v2(db, "INSERT INTO messages(chat_id, role, body, created_at) VALUES(?,?,?,?)", -1,
                                 &message, nullptr), "message");
    static const char *const words[] = {"the", "model", "river", "answer", "quiet", "garden", "kettle", "window",
                                        "summary", "folder", "bright", "slowly", "under", "letter", "station",
                                        "morning", "number", "table", "yellow", "travel"};
    std::mt19937 random(42);
    for (int c = 1; c <= chatCount; ++c) {
        const std::string title = "Chat " + std::to_string(c);
        sqlite3_bind_int64(chat, 1, c);
        sqlite3_bind_text(chat, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(chat), "insert chat");
        sqlite3_reset(chat);
    }
    for (int m = 0; m < messageCount; ++m) {
        std::string body;
        const int length = 10 + int(random() % 50);
        for (int w = 0; w < length; ++w) {
            body += words[random() % std::size(words)];
            body += ' ';
        }
        sqlite3_bind_int64(message, 1, 1 + m % chatCount);
        sqlite3_bind_text(message, 2, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 4, "2025-03-01T09:15:42Z", -1, SQLITE_STATIC);
        check(db, sqlite3_step(message), "insert message");
        sqlite3_reset(message);
    }
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

void BM_DatabaseOpen(benchmark::State &state)
{
    for (auto _ : state) {
        Database db(g_folder);
        benchmark::DoNotOptimize(&db);
    }
}
BENCHMARK(BM_DatabaseOpen)->Unit(benchmark::kMillisecond);

void BM_BareOpenWithPragmas(benchmark::State &state)
{
    const QByteArray path = g_storePath.toUtf8();
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        check(db, sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
        check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), "foreign_keys");
        check(db, sqlite3_exec(db, "PRAGMA secure_delete = ON;", nullptr, nullptr, nullptr), "secure_delete");
        sqlite3_close(db);
    }
}
BENCHMARK(BM_BareOpenWithPragmas)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's mean real time for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    g_folder = home.path();
    std::printf("Generating a store of %d chats and %d messages...\n", chatCount, messageCount);
    generate();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto full = reporter.times.find("BM_DatabaseOpen");
    const auto bare = reporter.times.find("BM_BareOpenWithPragmas");
    if (full != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
        std::printf("Database start-up %.3f ms, bare open %.3f ms, ratio %.1f\n", full->second, bare->second,
                    full->second / bare->second);
    return 0;
}
