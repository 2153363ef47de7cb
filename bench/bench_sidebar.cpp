// The sidebar and the search pane on large stores, offscreen.
// Rows: the sidebar's rebuild after a reload on 500 folders (100 top-level, each with a chain of
// four below it) and 2,000 chats, against the bare flattening of the same lists; goal <= 10 ms.
// Search: a keystroke in the search field to its hits painted, on 100,000 messages in 2,000 chats,
// for a rare term (10 messages), a common one (1,000) and a very common one (in nearly all);
// goal <= 50 ms. The times are the main thread's CPU time (the machine is shared).
#include "storage/database.h"
#include "ui/main/sidebar_list.h"
#include "ui/main/sidebar_model.h"
#include "ui/ui_fixture.h"

#include "generated_store.h"
#include "median_reporter.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

namespace {

constexpr int folderCount = 500;
constexpr int chatCount = 2000;
constexpr int messageCount = 100000;
// The search terms by how many messages hold them.
const char *const rareTerm = "zephyr";  // 10 messages
const char *const commonTerm = "lantern"; // 1,000 messages
const char *const veryCommonTerm = "river"; // one of the bodies' 20 words: nearly every message

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void drain()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The folders, chats and (when asked) messages go in through SQLite directly, in one transaction.
void fill(const QString &storePath, bool messages)
{
    sqlite3 *db = nullptr;
    checkSqlite(db, sqlite3_open_v2(storePath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    checkSqlite(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt *node = nullptr, *chat = nullptr, *message = nullptr;
    checkSqlite(db, sqlite3_prepare_v2(db, "INSERT INTO nodes(id, parent_id, kind, name) VALUES(?, ?, 'folder', ?)", -1, &node, nullptr), "node");
    checkSqlite(db, sqlite3_prepare_v2(db, "INSERT INTO chats(id, node_id, title) VALUES(?, ?, ?)", -1, &chat, nullptr), "chat");
    checkSqlite(db, sqlite3_prepare_v2(db, "INSERT INTO messages(chat_id, role, body, created_at) VALUES(?,?,?,?)", -1, &message, nullptr),
                "message");
    // Folder 1 is the store's Inbox; every fifth folder starts a top-level chain of five.
    for (int f = 2; f <= folderCount; ++f) {
        const std::string name = "Folder " + std::to_string(f);
        sqlite3_bind_int64(node, 1, f);
        if (f % 5 == 1)
            sqlite3_bind_null(node, 2);
        else
            sqlite3_bind_int64(node, 2, f - 1);
        sqlite3_bind_text(node, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        checkSqlite(db, sqlite3_step(node), "insert node");
        sqlite3_reset(node);
    }
    for (int c = 1; c <= chatCount; ++c) {
        const std::string title = "Chat " + std::to_string(c);
        sqlite3_bind_int64(chat, 1, c);
        sqlite3_bind_int64(chat, 2, 1 + c % folderCount);
        sqlite3_bind_text(chat, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        checkSqlite(db, sqlite3_step(chat), "insert chat");
        sqlite3_reset(chat);
    }
    std::mt19937 random(42);
    for (int m = 0; messages && m < messageCount; ++m) {
        std::string body = randomMessageBody(random);
        if (m % 10000 == 7)
            body += rareTerm;
        else if (m % 100 == 3)
            body += commonTerm;
        sqlite3_bind_int64(message, 1, 1 + m % chatCount);
        sqlite3_bind_text(message, 2, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 4, "2025-03-01T09:15:42Z", -1, SQLITE_STATIC);
        checkSqlite(db, sqlite3_step(message), "insert message");
        sqlite3_reset(message);
    }
    sqlite3_finalize(node);
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    checkSqlite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

// One window on a filled store, kept between the cases.
struct Setup {
    bool messages = false;
    std::unique_ptr<UiFixture> ui;
};
Setup g_setup;

UiFixture &setUp(bool messages)
{
    if (g_setup.ui && g_setup.messages == messages)
        return *g_setup.ui;
    g_setup.ui.reset();
    g_setup = Setup{messages, std::make_unique<UiFixture>()};
    UiFixture &ui = *g_setup.ui;
    ui.installDefaults();
    ui.prepare([](Database &) {}); // creates the store with its Inbox
    fill(ui.app.storePath(), messages);
    ui.showWindow();
    ui.view().setSkippedSetup(true);
    ui.window().resize(1100, 760);
    QTest::qWait(200);
    drain();
    return ui;
}

void BM_Flattening(benchmark::State &state)
{
    UiFixture &ui = setUp(false);
    const QList<Node> nodes = ui.model().nodes();
    const QList<Chat> chats = ui.model().chats();
    const auto open = [](const Node &) { return false; };
    for (auto _ : state) {
        const double start = threadSeconds();
        benchmark::DoNotOptimize(flattenSidebar(nodes, chats, {}, open));
        state.SetIterationTime(threadSeconds() - start);
    }
}

void BM_RebuildAfterReload(benchmark::State &state)
{
    UiFixture &ui = setUp(false);
    SidebarModel *model = ui.find<SidebarList>(QStringLiteral("sidebarList"))->sidebarModel();
    for (auto _ : state) {
        // The reload reads the store; the model's own rebuild on its signals is what is timed.
        state.PauseTiming();
        ui.model().reload();
        drain();
        state.ResumeTiming();
        const double start = threadSeconds();
        model->rebuild();
        drain();
        state.SetIterationTime(threadSeconds() - start);
    }
    state.counters["rows"] = model->rowCount();
}

void BM_KeystrokeToHits(benchmark::State &state, const char *term)
{
    UiFixture &ui = setUp(true);
    ui.view().setPane(Pane::search);
    drain();
    auto *field = ui.find<QLineEdit>(QStringLiteral("searchField"));
    auto *hits = ui.find<QListView>(QStringLiteral("searchHits"));
    const QString full = QString::fromLatin1(term);
    for (auto _ : state) {
        state.PauseTiming();
        field->setText(full.left(full.size() - 1));
        drain();
        state.ResumeTiming();
        const double start = threadSeconds();
        QTest::keyClick(field, full.back().toLatin1());
        drain();
        hits->viewport()->repaint();
        state.SetIterationTime(threadSeconds() - start);
    }
    state.counters["hits"] = ui.model().searchHits().size();
}

} // namespace

BENCHMARK(BM_Flattening)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildAfterReload)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeystrokeToHits, rare, rareTerm)->UseManualTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeystrokeToHits, common, commonTerm)->UseManualTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeystrokeToHits, veryCommon, veryCommonTerm)->UseManualTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_setup.ui.reset();
    const auto flat = reporter.median("BM_Flattening");
    const auto rebuild = reporter.median("BM_RebuildAfterReload");
    if (flat && rebuild)
        std::printf("rows: rebuild %.3f ms, bare flattening %.3f ms (%.1fx; goal <= 10 ms)\n", *rebuild, *flat, *rebuild / *flat);
    for (const char *name : {"rare", "common", "veryCommon"}) {
        if (const auto time = reporter.median(std::string("BM_KeystrokeToHits/") + name))
            std::printf("keystroke to painted hits, %s term: %.2f ms (goal <= 50 ms)\n", name, *time);
    }
    benchmark::Shutdown();
    return 0;
}
