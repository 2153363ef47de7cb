// What search costs on a large store, next to a bare full-text MATCH on the same file; what
// reading one chat and deleting a folder cost in a store of 110,000 messages, next to reading and
// deleting the same rows by their ids; and what importing a large photo costs.
//
// Open store: 100,000 messages in 1,000 chats. Every message holds "the" (very common term),
// every tenth "harbor" (common), twenty in all "zephyr" (rare). Sealed store: 10,000 messages in
// 100 sealed chats, searched in memory with the vault key. Mixed store: both in one file, the
// open chats in five folders of 200 chats.

#include "storage/crypto.h"
#include "storage/database.h"
#include "storage/image_store.h"
#include "storage/message.h"
#include "storage/search_hit.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QSet>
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
constexpr int folderChats = 200;
constexpr int openFolders = openChats / folderChats;
constexpr qint64 firstOpenFolder = 200;
constexpr qint64 sealedFolder = 100;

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
    void exec(const QString &sql) { exec(sql.toUtf8().constData()); }

    // Runs one statement for each of `count` rows whose values `bind` sets; a row for which it
    // returns false is left out.
    template <typename Bind>
    void insertMany(const char *sql, int count, Bind &&bind)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_handle, sql, -1, &statement, nullptr) != SQLITE_OK)
            qFatal("%s: %s", sql, sqlite3_errmsg(m_handle));
        for (int i = 0; i < count; ++i) {
            if (!bind(statement, i))
                continue;
            if (sqlite3_step(statement) != SQLITE_DONE)
                qFatal("%s: %s", sql, sqlite3_errmsg(m_handle));
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }

    // Steps through every result row of one statement.
    template <typename Each>
    void forEach(const QString &sql, Each &&each)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_handle, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
            qFatal("%s: %s", qPrintable(sql), sqlite3_errmsg(m_handle));
        int result;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW)
            each(statement);
        if (result != SQLITE_DONE)
            qFatal("%s: %s", qPrintable(sql), sqlite3_errmsg(m_handle));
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
    std::optional<SecretKey> key;
};

// The chats and messages of one kind in a store. Chat i has id firstChat + i; message i has id
// firstMessage + i and belongs to chat i % chats, so every chat holds messages / chats of them.
struct Part {
    bool seal = false;
    int chats = 0;
    int messages = 0;
    int firstChat = 1;
    int firstMessage = 1;
    qint64 (*folderOf)(int chat) = nullptr;

    qint64 chatID(int chat) const { return firstChat + chat; }
};

qint64 inSealedFolder(int)
{
    return sealedFolder;
}

qint64 inOpenFolder(int chat)
{
    return firstOpenFolder + chat / folderChats;
}

qint64 inFirstOpenFolder(int)
{
    return firstOpenFolder;
}

const Part openPart{false, openChats, openMessages, 1, 1, inFirstOpenFolder};
const Part sealedPart{true, sealedChats, sealedMessages, 1, 1, inSealedFolder};
const Part mixedOpenPart{false, openChats, openMessages, 1, 1, inOpenFolder};
const Part mixedSealedPart{true, sealedChats, sealedMessages, openChats + 1, openMessages + 1, inSealedFolder};

QString folderInsert(qint64 id, bool sealed)
{
    return QStringLiteral("INSERT INTO nodes(id, parent_id, kind, name, locked, sealed) VALUES(%1, NULL, 'folder', 'F%1', %2, %2)")
        .arg(id)
        .arg(sealed ? 1 : 0);
}

// Inserts the part's chats and messages, only those of one folder when `folder` is set.
void insertPart(RawConnection &raw, const SecretKey &key, const Part &part, std::optional<qint64> folder = std::nullopt)
{
    const auto wanted = [&](int chat) { return !folder || part.folderOf(chat) == *folder; };
    raw.insertMany("INSERT INTO chats(id, node_id, title, sealed) VALUES(?, ?, ?, ?)", part.chats,
                   [&](sqlite3_stmt *s, int i) {
                       if (!wanted(i))
                           return false;
                       const QString title = QStringLiteral("Chat %1 about %2").arg(i).arg(word(quint32(i) * 7919u));
                       sqlite3_bind_int64(s, 1, part.chatID(i));
                       sqlite3_bind_int64(s, 2, part.folderOf(i));
                       bindText(s, 3, part.seal ? sealed(key, title) : title);
                       sqlite3_bind_int(s, 4, part.seal ? 1 : 0);
                       return true;
                   });
    raw.insertMany("INSERT INTO messages(id, chat_id, role, body, created_at) VALUES(?, ?, ?, ?, '2025-03-01T09:15:42Z')",
                   part.messages, [&](sqlite3_stmt *s, int i) {
                       const int chat = i % part.chats;
                       if (!wanted(chat))
                           return false;
                       sqlite3_bind_int64(s, 1, part.firstMessage + i);
                       sqlite3_bind_int64(s, 2, part.chatID(chat));
                       bindText(s, 3, i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"));
                       bindText(s, 4, part.seal ? sealed(key, body(i)) : body(i));
                       return true;
                   });
}

// Builds a store in a data folder of its own. The rows go in through a second connection in one
// transaction, so building stays quick; the database's own triggers fill the index.
std::unique_ptr<Store> buildStore(const QList<Part> &parts)
{
    auto store = std::make_unique<Store>();
    store->database = std::make_unique<Database>(store->home.path());
    store->raw = std::make_unique<RawConnection>(store->database->path());
    const SecretKey key = SecretKey::random();

    RawConnection &raw = *store->raw;
    raw.exec("BEGIN");
    for (const Part &part : parts) {
        QSet<qint64> folders;
        for (int chat = 0; chat < part.chats; ++chat)
            folders.insert(part.folderOf(chat));
        for (qint64 folder : folders)
            raw.exec(folderInsert(folder, part.seal));
        insertPart(raw, key, part);
        if (part.seal)
            store->key = key;
    }
    raw.exec("COMMIT");
    store->database->setVaultKey(store->key);
    return store;
}

Store &openStore()
{
    static std::unique_ptr<Store> store = buildStore({openPart});
    return *store;
}

Store &sealedStore()
{
    static std::unique_ptr<Store> store = buildStore({sealedPart});
    return *store;
}

Store &mixedStore()
{
    static std::unique_ptr<Store> store = buildStore({mixedOpenPart, mixedSealedPart});
    return *store;
}

// Puts the mixed store's first open folder back as it was built, after a benchmark deleted it.
void restoreFirstOpenFolder(Store &store)
{
    RawConnection &raw = *store.raw;
    raw.exec("BEGIN");
    raw.exec(folderInsert(firstOpenFolder, false));
    insertPart(raw, *store.key, mixedOpenPart, firstOpenFolder);
    raw.exec("COMMIT");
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
// The 10,000 sealed messages beside 100,000 open ones: each sealed chat's messages are read out of
// the whole table.
BENCHMARK_CAPTURE(BM_Search, mixed, &mixedStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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

// The floor of a search in memory: every sealed message of the mixed store read by its id and
// opened, nothing matched.
void BM_OpenEverySealedMessage(benchmark::State &state)
{
    Store &store = mixedStore();
    RawConnection &raw = *store.raw;
    const QString sql = QStringLiteral("SELECT body FROM messages WHERE id BETWEEN %1 AND %2")
                            .arg(mixedSealedPart.firstMessage)
                            .arg(mixedSealedPart.firstMessage + mixedSealedPart.messages - 1);
    qsizetype bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        raw.forEach(sql, [&](sqlite3_stmt *s) {
            const auto box = Crypto::fromBase64Strict(
                QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0)));
            if (const auto plain = box ? Crypto::openAESGCM(*store.key, *box) : std::nullopt)
                bytes += QString::fromUtf8(*plain).size();
        });
    }
    state.SetLabel(QStringLiteral("%1 messages, %2 characters").arg(mixedSealedPart.messages).arg(bytes).toStdString());
}
BENCHMARK(BM_OpenEverySealedMessage)->Unit(benchmark::kMillisecond);

// Database::messages of one open chat of the mixed store (100 messages), chats taken in turn.
void BM_ReadChat(benchmark::State &state)
{
    Database &database = *mixedStore().database;
    int chat = 0;
    qsizetype read = 0;
    for (auto _ : state) {
        read = database.messages(mixedOpenPart.chatID(chat)).size();
        chat = (chat + 37) % openChats;
    }
    state.SetLabel(QStringLiteral("%1 messages").arg(read).toStdString());
}
BENCHMARK(BM_ReadChat)->Unit(benchmark::kMillisecond);

// The floor: the same columns of the same 100 rows, each found by its id.
void BM_ReadChatByIDs(benchmark::State &state)
{
    RawConnection &raw = *mixedStore().raw;
    int chat = 0;
    int read = 0;
    for (auto _ : state) {
        const QString sql =
            QStringLiteral("WITH RECURSIVE ids(n) AS (SELECT %1 UNION ALL SELECT n+%2 FROM ids WHERE n+%2<=%3)\n"
                           "SELECT id, chat_id, role, body, created_at, image, image_description, display, hidden, data"
                           " FROM ids JOIN messages ON messages.id=ids.n ORDER BY id")
                .arg(mixedOpenPart.firstMessage + chat)
                .arg(openChats)
                .arg(mixedOpenPart.firstMessage + openMessages - 1);
        read = 0;
        raw.forEach(sql, [&](sqlite3_stmt *s) { read += sqlite3_column_bytes(s, 3) > 0; });
        chat = (chat + 37) % openChats;
    }
    state.SetLabel(QStringLiteral("%1 messages").arg(read).toStdString());
}
BENCHMARK(BM_ReadChatByIDs)->Unit(benchmark::kMillisecond);

// Database::deleteNode of one open folder of the mixed store: 200 chats and 20,000 messages go
// through the cascades and the index trigger. The folder is put back, untimed, after each round.
// Most of the time is the full-text index removing every entry of each message for good
// (secure-delete), which the floor below pays as well.
void BM_DeleteFolder(benchmark::State &state)
{
    Store &store = mixedStore();
    for (auto _ : state) {
        store.database->deleteNode(firstOpenFolder);
        state.PauseTiming();
        restoreFirstOpenFolder(store);
        state.ResumeTiming();
    }
    state.SetLabel(QStringLiteral("%1 chats, %2 messages").arg(folderChats).arg(openMessages / openFolders).toStdString());
}
BENCHMARK(BM_DeleteFolder)->Iterations(3)->Unit(benchmark::kMillisecond);

// The floor: the same rows deleted by their ids on a connection that also overwrites what it
// deletes, the index trigger firing for each message.
void BM_DeleteFolderByIDs(benchmark::State &state)
{
    Store &store = mixedStore();
    RawConnection &raw = *store.raw;
    for (auto _ : state) {
        raw.exec("PRAGMA secure_delete=ON; BEGIN");
        // Message i is in chat i % 1000, so the folder's messages are ids 1-200, 1001-1200, ...
        raw.exec(QStringLiteral("DELETE FROM messages WHERE id IN (WITH RECURSIVE ids(n) AS (SELECT 1 UNION ALL"
                                " SELECT CASE WHEN n % %1 = %2 THEN n + %1 - %2 + 1 ELSE n + 1 END FROM ids"
                                " WHERE n < %3) SELECT n FROM ids)")
                     .arg(openChats)
                     .arg(folderChats)
                     .arg(openMessages - openChats + folderChats));
        raw.exec(QStringLiteral("DELETE FROM chats WHERE id BETWEEN %1 AND %2; DELETE FROM nodes WHERE id=%3; COMMIT")
                     .arg(mixedOpenPart.chatID(0))
                     .arg(mixedOpenPart.chatID(folderChats - 1))
                     .arg(firstOpenFolder));
        state.PauseTiming();
        raw.exec("PRAGMA secure_delete=OFF");
        restoreFirstOpenFolder(store);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DeleteFolderByIDs)->Iterations(3)->Unit(benchmark::kMillisecond);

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
