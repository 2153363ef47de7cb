// What search costs on a large store, next to a bare full-text MATCH on the same file, and what
// importing a large photo costs.
//
// Open store: 100,000 messages in 1,000 chats. Every message holds "the" (very common term),
// every tenth "harbor" (common), twenty in all "zephyr" (rare). Sealed store: 10,000 messages in
// 100 sealed chats, searched in memory with the vault key.

#include "storage/crypto.h"
#include "storage/database.h"
#include "storage/image_store.h"
#include "storage/search_hit.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <memory>

namespace {

constexpr int openMessages = 100'000;
constexpr int openChats = 1'000;
constexpr int sealedMessages = 10'000;
constexpr int sealedChats = 100;

QString word(quint32 n)
{
    static const char *syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "pe", "du",
                                      "fa", "go", "hi", "ju", "ba", "ze", "co", "ly", "wa", "xi"};
    return QString::fromLatin1(syllables[n % 20]) + QString::fromLatin1(syllables[(n / 20) % 20])
        + QString::fromLatin1(syllables[(n / 400) % 20]);
}

// A body of about twenty words, the same for the same index.
QString body(int index)
{
    quint32 state = quint32(index) * 2654435761u + 12345u;
    QStringList words{QStringLiteral("the")};
    for (int k = 0; k < 19; ++k) {
        state = state * 1664525u + 1013904223u;
        words << word(state >> 8);
    }
    if (index % 10 == 0)
        words.insert(7, QStringLiteral("harbor"));
    if (index % (openMessages / 20) == 3)
        words.insert(12, QStringLiteral("zephyr"));
    return words.join(u' ');
}

class RawConnection {
public:
    explicit RawConnection(const QString &path)
    {
        if (sqlite3_open(path.toUtf8().constData(), &m_handle) != SQLITE_OK)
            qFatal("cannot open %s", qPrintable(path));
    }
    ~RawConnection() { sqlite3_close(m_handle); }

    void exec(const char *sql)
    {
        if (sqlite3_exec(m_handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            qFatal("%s: %s", sql, sqlite3_errmsg(m_handle));
    }

    // Runs one statement per row of texts and integers (integers as qint64, texts as QString).
    template <typename Bind>
    void insertMany(const char *sql, int count, Bind &&bind)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_handle, sql, -1, &statement, nullptr) != SQLITE_OK)
            qFatal("%s: %s", sql, sqlite3_errmsg(m_handle));
        for (int i = 0; i < count; ++i) {
            bind(statement, i);
            if (sqlite3_step(statement) != SQLITE_DONE)
                qFatal("%s: %s", sql, sqlite3_errmsg(m_handle));
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }

    // Steps through the first 100 rows of a full-text MATCH, in the engine's order or ranked.
    int match(const QString &phrase, bool ranked)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(m_handle,
                           ranked ? "SELECT rowid FROM message_search WHERE message_search MATCH ? ORDER BY rank LIMIT 100"
                                  : "SELECT rowid FROM message_search WHERE message_search MATCH ? LIMIT 100",
                           -1, &statement, nullptr);
        const QByteArray utf8 = phrase.toUtf8();
        sqlite3_bind_text(statement, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        int rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            ++rows;
        sqlite3_finalize(statement);
        return rows;
    }

private:
    sqlite3 *m_handle = nullptr;
};

void bindText(sqlite3_stmt *statement, int column, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(statement, column, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

QString sealed(const SecretKey &key, const QString &text)
{
    return QString::fromLatin1(Crypto::sealAESGCM(key, text.toUtf8()).toBase64());
}

struct Store {
    QTemporaryDir home;
    std::unique_ptr<Database> database;
    std::unique_ptr<RawConnection> raw;
};

// Builds a store in a data folder of its own. The rows go in through a second connection in one
// transaction, so building stays quick; the database's own triggers fill the index.
std::unique_ptr<Store> buildStore(bool seal)
{
    auto store = std::make_unique<Store>();
    store->database = std::make_unique<Database>(store->home.path());
    store->raw = std::make_unique<RawConnection>(store->database->path());
    const SecretKey key = SecretKey::random();
    const int chats = seal ? sealedChats : openChats;
    const int messages = seal ? sealedMessages : openMessages;

    RawConnection &raw = *store->raw;
    raw.exec("BEGIN");
    raw.exec(seal ? "INSERT INTO nodes(id, parent_id, kind, name, locked, sealed) VALUES(100, NULL, 'folder', 'Vault', 1, 1)"
                  : "INSERT INTO nodes(id, parent_id, kind, name) VALUES(100, NULL, 'folder', 'Work')");
    raw.insertMany("INSERT INTO chats(id, node_id, title, sealed) VALUES(?, 100, ?, ?)", chats,
                   [&](sqlite3_stmt *s, int i) {
                       const QString title = QStringLiteral("Chat %1 about %2").arg(i).arg(word(quint32(i) * 7919u));
                       sqlite3_bind_int64(s, 1, i + 1);
                       bindText(s, 2, seal ? sealed(key, title) : title);
                       sqlite3_bind_int(s, 3, seal ? 1 : 0);
                   });
    raw.insertMany("INSERT INTO messages(chat_id, role, body, created_at) VALUES(?, ?, ?, '2025-03-01T09:15:42Z')",
                   messages, [&](sqlite3_stmt *s, int i) {
                       sqlite3_bind_int64(s, 1, i % chats + 1);
                       bindText(s, 2, i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"));
                       bindText(s, 3, seal ? sealed(key, body(i)) : body(i));
                   });
    raw.exec("COMMIT");
    if (seal)
        store->database->setVaultKey(key);
    return store;
}

Store &openStore()
{
    static std::unique_ptr<Store> store = buildStore(false);
    return *store;
}

Store &sealedStore()
{
    static std::unique_ptr<Store> store = buildStore(true);
    return *store;
}

const char *terms[] = {"zephyr", "harbor", "the"};

// Database::search: the title scan, the ranked full-text query with snippets and, in the sealed
// store, every sealed chat opened and read.
void BM_Search(benchmark::State &state, Store &(*store)())
{
    Database &database = *store().database;
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    qsizetype hits = 0;
    for (auto _ : state)
        hits = database.search(term).size();
    state.SetLabel(QStringLiteral("%1, %2 hits").arg(term).arg(hits).toStdString());
}
BENCHMARK_CAPTURE(BM_Search, open, &openStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, sealed, &sealedStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The floor: the engine's MATCH alone on the same file, first 100 rows; and the same ranked,
// which is what a term found in most messages costs the engine itself.
void BM_BareMatch(benchmark::State &state, Store &(*store)(), bool ranked)
{
    RawConnection &raw = *store().raw;
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    int rows = 0;
    for (auto _ : state)
        rows = raw.match(u'"' + term + u'"', ranked);
    state.SetLabel(QStringLiteral("%1, %2 rows").arg(term).arg(rows).toStdString());
}
BENCHMARK_CAPTURE(BM_BareMatch, open, &openStore, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareMatch, openRanked, &openStore, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareMatch, sealed, &sealedStore, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ImportPhoto(benchmark::State &state)
{
    QTemporaryDir dir;
    QImage photo(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x)
            line[x] = qRgb((x * 255) / 4000, (y * 255) / 3000, ((x ^ y) * 7) & 0xFF);
    }
    const QString source = dir.filePath(QStringLiteral("photo.jpg"));
    QImageWriter writer(source, "jpeg");
    writer.setQuality(90);
    if (!writer.write(photo))
        qFatal("cannot write the photo");
    QDir().mkpath(dir.filePath(QStringLiteral("Images")));
    ImageStore images(dir.filePath(QStringLiteral("Images")));
    images.setVaultKey(SecretKey::random());
    const bool seal = state.range(0) != 0;
    for (auto _ : state) {
        const QString name = images.importImage(source, seal);
        state.PauseTiming();
        images.remove(name);
        state.ResumeTiming();
    }
    state.SetLabel(seal ? "sealed" : "open");
}
BENCHMARK(BM_ImportPhoto)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
