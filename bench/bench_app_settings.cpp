// The application model's own cost in two of its settings actions:
// - installing a 256 MiB model from a loopback HTTP server through AppModel::install against
//   ModelStore::install alone (and how many progress signals the model emits);
// - eraseAllData() on a store of 100,000 messages with 1,000 image files against the bare work:
//   the model, script and image folders emptied, the store's file removed and a new store created
//   in its place.
#include "app/app_model.h"
#include "engines/cartridge_library.h"
#include "engines/model_store.h"
#include "event_wait.h"
#include "fixtures/file_server.h"
#include "storage/app_paths.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 modelBytes = 256 * MiB;
constexpr int messageCount = 100000;
constexpr int chatCount = 1000;
constexpr int imageCount = 1000;

QTemporaryDir *g_home = nullptr;   // $XDG_DATA_HOME of the runs
QTemporaryDir *g_files = nullptr;  // the served model and the erase template
FileServer *g_server = nullptr;
ModelSpec g_model;

void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

QString dataFolder()
{
    return g_home->path() + QStringLiteral("/Tolvane");
}

void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else if (!QFile::copy(path, target))
            fail("cannot copy the template");
    }
}

void prepareModel()
{
    const QString path = g_files->path() + QStringLiteral("/big.gguf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail("cannot write the model file");
    QByteArray block(MiB, Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 i = 0; i < modelBytes / MiB; ++i) {
        for (qint64 j = 0; j < MiB; j += 64)
            block[j] = char(i + j);
        file.write(block);
        hash.addData(block);
    }
    file.close();
    FileServer::Route route;
    route.file = path;
    g_server->addRoute(QStringLiteral("/big.gguf"), route);
    if (!g_server->start())
        fail("the file server does not start");
    g_model = ModelSpec{QStringLiteral("qwen-0.8b"), QStringLiteral("Big chat"), QStringLiteral("big.gguf"), g_server->url(QStringLiteral("/big.gguf")),
                        modelBytes, QString::fromLatin1(hash.result().toHex()), ModelSpec::Role::chat};
}

AppModel::Services services()
{
    AppModel::Services services = AppModel::Services::production();
    services.catalogue = {g_model};
    return services;
}

void BM_InstallThroughAppModel(benchmark::State &state)
{
    AppModel model(services());
    qint64 progressSignals = 0;
    QObject::connect(&model, &AppModel::downloadedBytesChanged, [&] { ++progressSignals; });
    for (auto _ : state) {
        state.PauseTiming();
        model.remove(g_model);
        progressSignals = 0;
        state.ResumeTiming();
        model.install({g_model});
        waitUntil([&] { return !model.busyModelID(); }, 120000);
        if (model.statusIsError() || !model.modelStore().isInstalled(g_model))
            fail(qPrintable(QStringLiteral("install failed: ") + model.status()));
    }
    state.counters["progress_signals"] = double(progressSignals);
    state.counters["MiB"] = double(modelBytes / MiB);
}

void BM_InstallBare(benchmark::State &state)
{
    ModelStore store(AppPaths::directory(QStringLiteral("Models")));
    for (auto _ : state) {
        state.PauseTiming();
        store.remove(g_model);
        state.ResumeTiming();
        qint64 reports = 0;
        DownloadProgress progress = [&reports](qint64) { ++reports; };
        tv::wait(store.install(g_model, progress), 120s);
        benchmark::DoNotOptimize(reports);
    }
}

// A template data folder: 1,000 chats with 100,000 messages, 1,000 of them with an image file.
QString g_template;

void generateErasable()
{
    g_template = g_files->path() + QStringLiteral("/template");
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(g_files->path() + QStringLiteral("/template-home")));
    QString storePath;
    {
        Database created(AppPaths::supportDirectory());
        storePath = created.path();
    }
    const QString images = AppPaths::directory(QStringLiteral("Images"));
    AppPaths::directory(QStringLiteral("Models"));
    CartridgeLibrary(AppPaths::supportDirectory() + QStringLiteral("/Scripts")).addExample();
    const QByteArray jpeg(20000, 'j');

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(storePath.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail("open");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *chat = nullptr;
    sqlite3_stmt *message = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chats(id, node_id, title) VALUES(?, 1, ?)", -1, &chat, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO messages(chat_id, role, body, created_at, image) VALUES(?,?,?,?,?)", -1, &message, nullptr);
    for (int c = 1; c <= chatCount; ++c) {
        const std::string title = "Chat " + std::to_string(c);
        sqlite3_bind_int64(chat, 1, c);
        sqlite3_bind_text(chat, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(chat) != SQLITE_DONE)
            fail("chat");
        sqlite3_reset(chat);
    }
    for (int m = 0; m < messageCount; ++m) {
        std::string image;
        if (m % (messageCount / imageCount) == 0) {
            const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg");
            QFile file(images + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
                fail("image");
            image = name.toStdString();
        }
        const std::string body = "message number " + std::to_string(m) + " about the river and the garden";
        sqlite3_bind_int64(message, 1, 1 + m % chatCount);
        sqlite3_bind_text(message, 2, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 4, "2025-03-01T09:15:42Z", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 5, image.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(message) != SQLITE_DONE)
            fail("message");
        sqlite3_reset(message);
    }
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    copyTree(AppPaths::supportDirectory(), g_template);
    qputenv("XDG_DATA_HOME", previous);
}

// A fresh copy of the template as the data folder of the runs.
void restoreErasable()
{
    QDir(dataFolder()).removeRecursively();
    copyTree(g_template, dataFolder());
}

void BM_EraseThroughAppModel(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        restoreErasable();
        auto model = std::make_unique<AppModel>(services());
        state.ResumeTiming();
        if (!model->eraseAllData())
            fail(qPrintable(QStringLiteral("erase failed: ") + model->status()));
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}

void BM_EraseBare(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        restoreErasable();
        auto db = std::make_unique<Database>(AppPaths::supportDirectory());
        const CartridgeLibrary library(AppPaths::supportDirectory() + QStringLiteral("/Scripts"));
        state.ResumeTiming();
        AppPaths::removeContents(AppPaths::directory(QStringLiteral("Models")));
        AppPaths::removeContents(library.directory());
        library.addExample();
        AppPaths::removeContents(AppPaths::directory(QStringLiteral("Images")));
        const QString store = db->path();
        db.reset();
        if (!QFile::remove(store))
            fail("cannot remove the store");
        db = std::make_unique<Database>(AppPaths::supportDirectory());
        benchmark::DoNotOptimize(db->nodes());
        benchmark::DoNotOptimize(db->chats());
        benchmark::DoNotOptimize(library.files());
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_InstallThroughAppModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_InstallBare)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EraseThroughAppModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EraseBare)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char **argv)
{
    QTemporaryDir home;
    QTemporaryDir files;
    g_home = &home;
    g_files = &files;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    FileServer server;
    g_server = &server;
    prepareModel();
    generateErasable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
