// What search, reading one chat, deleting a folder, locking and unlocking cost in a realistic
// store, each next to the floor of the same work done bare; and what importing a large photo
// costs.
//
// Open store: 100,000 messages in 1,000 chats. Every message holds "the" (very common term),
// every tenth "harbor" (common), twenty in all "zephyr" (rare). Sealed store: 10,000 messages in
// 100 sealed chats, searched in memory with the vault key. Mixed store: both in one file, the
// open chats in five folders of 200 chats, the sealed ones in one locked folder.
//
// The cases run in repetitions and every ratio printed at the end is taken from the medians. Each
// case leaves the stores as they were built, but a case and its floor run one after the other, so
// on a shared machine run the program more than once and compare the ratios.

#include "bare_cipher_functions.h"
#include "median_reporter.h"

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

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

    sqlite3 *handle() const { return m_handle; }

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

constexpr int repetitions = 5;

// ---- Search ----

// Database::search: the title scan, the ranked full-text query with snippets and, with the vault
// key, every sealed chat opened and read.
void BM_Search(benchmark::State &state, Store &(*store)())
{
    Database &database = *store().database;
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    qsizetype hits = 0;
    for (auto _ : state)
        hits = database.search(term).size();
    state.SetLabel(QStringLiteral("%1, %2 hits").arg(term).arg(hits).toStdString());
}
BENCHMARK_CAPTURE(BM_Search, open, &openStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Search, sealed, &sealedStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
// The 10,000 sealed messages beside 100,000 open ones.
BENCHMARK_CAPTURE(BM_Search, mixed, &mixedStore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The same search of the mixed store without the vault key: the open part alone, so that the
// difference to the case above is what searching the sealed chats costs.
void BM_SearchWithoutKey(benchmark::State &state)
{
    Store &store = mixedStore();
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    store.database->setVaultKey(std::nullopt);
    qsizetype hits = 0;
    for (auto _ : state)
        hits = store.database->search(term).size();
    store.database->setVaultKey(store.key);
    state.SetLabel(QStringLiteral("%1, %2 hits").arg(term).arg(hits).toStdString());
}
BENCHMARK(BM_SearchWithoutKey)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The floor of the open part: the engine's MATCH alone on the same file, first 100 rows; and the
// same ranked, which is what a term found in most messages costs the engine itself.
void BM_BareMatch(benchmark::State &state, Store &(*store)(), bool ranked)
{
    RawConnection &raw = *store().raw;
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    int rows = 0;
    for (auto _ : state)
        rows = raw.match(u'"' + term + u'"', ranked);
    state.SetLabel(QStringLiteral("%1, %2 rows").arg(term).arg(rows).toStdString());
}
BENCHMARK_CAPTURE(BM_BareMatch, open, &openStore, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareMatch, openRanked, &openStore, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
// The same ranked match on the mixed store, the first part of the floor of its search.
BENCHMARK_CAPTURE(BM_BareMatch, mixedRanked, &mixedStore, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The floor of the sealed part: the same sealed titles and messages of the mixed store read
// through the index by chat, each opened and scanned for the term, ignoring case, on a bare
// connection.
void BM_ScanSealedBare(benchmark::State &state)
{
    Store &store = mixedStore();
    RawConnection &raw = *store.raw;
    const QString term = QString::fromLatin1(terms[state.range(0)]);
    const auto opened = [&](sqlite3_stmt *s, int column) {
        const auto box = Crypto::fromBase64Strict(
            QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(s, column)), sqlite3_column_bytes(s, column)));
        const auto plain = box ? Crypto::openAESGCM(*store.key, *box) : std::nullopt;
        return plain ? QString::fromUtf8(*plain) : QString();
    };
    const QString titles = QStringLiteral("SELECT id, title FROM chats WHERE sealed<>0");
    qsizetype found = 0;
    for (auto _ : state) {
        found = 0;
        QList<qint64> chats;
        raw.forEach(titles, [&](sqlite3_stmt *s) {
            chats << sqlite3_column_int64(s, 0);
            found += opened(s, 1).contains(term, Qt::CaseInsensitive);
        });
        for (qint64 chat : chats) {
            raw.forEach(QStringLiteral("SELECT body FROM messages WHERE chat_id=%1 ORDER BY id").arg(chat),
                        [&](sqlite3_stmt *s) { found += opened(s, 0).contains(term, Qt::CaseInsensitive); });
        }
    }
    state.SetLabel(QStringLiteral("%1, %2 messages, %3 found").arg(term).arg(mixedSealedPart.messages).arg(found).toStdString());
}
BENCHMARK(BM_ScanSealedBare)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// ---- Reading one chat ----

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
BENCHMARK(BM_ReadChat)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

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
BENCHMARK(BM_ReadChatByIDs)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// ---- Locking and unlocking ----

// The mixed store's locked folder (100 chats of 100 messages) locked or unlocked through
// Database::setFolderLocked, inside the 100,000 open messages; the opposite change, untimed,
// comes first each time.
void BM_SetFolderLocked(benchmark::State &state)
{
    Store &store = mixedStore();
    const bool lock = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.database->setFolderLocked(sealedFolder, !lock);
        state.ResumeTiming();
        store.database->setFolderLocked(sealedFolder, lock);
    }
    // Leaves the folder locked, as the store was built.
    if (!lock)
        store.database->setFolderLocked(sealedFolder, true);
    state.SetLabel(lock ? "lock" : "unlock");
}
BENCHMARK(BM_SetFolderLocked)->Arg(1)->Arg(0)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The floor: the same change written by hand on a bare connection, in one transaction: the
// folder's flags, each chat's flag and title and each message's body in one statement for the
// chats and one for the messages, sealed or opened by the cipher alone; the index changed by
// its triggers (when locking, with secure-delete off and the index built anew before the commit,
// which is what leaves no trace at the least cost when the folder holds more than about 5.7
// times the square root of the index's size, as here).
void BM_SetFolderLockedBare(benchmark::State &state)
{
    Store &store = mixedStore();
    RawConnection &raw = *store.raw;
    const bool lock = state.range(0) != 0;
    addBareCipherFunctions(raw.handle(), *store.key);
    const QString chats = QStringLiteral("SELECT id FROM chats WHERE node_id=%1").arg(sealedFolder);
    const QString change =
        lock ? QStringLiteral("PRAGMA secure_delete=ON; BEGIN IMMEDIATE;"
                              "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0);"
                              "UPDATE nodes SET locked=1, sealed=1 WHERE id=%1;"
                              "UPDATE chats SET sealed=1, title=bare_seal(title) WHERE node_id=%1;"
                              "UPDATE messages SET body=bare_seal(body) WHERE chat_id IN (%2);"
                              "INSERT INTO message_search(message_search) VALUES('rebuild');"
                              "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1);"
                              "COMMIT;")
                   .arg(sealedFolder)
                   .arg(chats)
             : QStringLiteral("PRAGMA secure_delete=ON; BEGIN IMMEDIATE;"
                              "UPDATE nodes SET locked=0, sealed=0 WHERE id=%1;"
                              "UPDATE chats SET sealed=0, title=bare_open(title) WHERE node_id=%1;"
                              "UPDATE messages SET body=bare_open(body) WHERE chat_id IN (%2);"
                              "COMMIT;")
                   .arg(sealedFolder)
                   .arg(chats);
    for (auto _ : state) {
        state.PauseTiming();
        store.database->setFolderLocked(sealedFolder, !lock);
        state.ResumeTiming();
        raw.exec(change);
    }
    // Leaves the folder locked, as the store was built.
    if (!lock)
        store.database->setFolderLocked(sealedFolder, true);
    raw.exec("PRAGMA secure_delete=OFF");
    state.SetLabel(lock ? "lock" : "unlock");
}
BENCHMARK(BM_SetFolderLockedBare)->Arg(1)->Arg(0)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// What every change of sealed state ended with in earlier builds, for comparison: the merge of an
// index that is merged already, and VACUUM of the whole mixed store.
void BM_MergeAndVacuum(benchmark::State &state)
{
    RawConnection &raw = *mixedStore().raw;
    for (auto _ : state)
        raw.exec("INSERT INTO message_search(message_search) VALUES('optimize'); VACUUM;");
}
BENCHMARK(BM_MergeAndVacuum)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// ---- Deleting a folder ----

constexpr qint64 extraFolder = 300;
constexpr int extraFirstChat = 5'000;
constexpr int extraFirstMessage = 500'000;

// Adds a folder of 200 chats of `messages` messages each to the mixed store.
void addExtraFolder(Store &store, int messages)
{
    RawConnection &raw = *store.raw;
    raw.exec("BEGIN");
    raw.exec(folderInsert(extraFolder, false));
    raw.insertMany("INSERT INTO chats(id, node_id, title) VALUES(?, ?, ?)", folderChats, [&](sqlite3_stmt *s, int i) {
        sqlite3_bind_int64(s, 1, extraFirstChat + i);
        sqlite3_bind_int64(s, 2, extraFolder);
        bindText(s, 3, QStringLiteral("Extra chat %1").arg(i));
        return true;
    });
    raw.insertMany("INSERT INTO messages(id, chat_id, role, body, created_at) VALUES(?, ?, 'user', ?, '2025-03-01T09:15:42Z')",
                   folderChats * messages, [&](sqlite3_stmt *s, int i) {
                       sqlite3_bind_int64(s, 1, extraFirstMessage + i);
                       sqlite3_bind_int64(s, 2, extraFirstChat + i % folderChats);
                       bindText(s, 3, body(i));
                       return true;
                   });
    raw.exec("COMMIT");
}

// Database::deleteNode of a folder of 200 chats in the mixed store (110,000 messages): with
// chats of no messages (the cascade to chats and messages alone), of 5 messages, and one of the
// store's own open folders, 200 chats of 100 messages. Taking the messages out of the index so
// that they leave no trace is most of the time when there are many, and the floor below pays it
// as well. The folder is put back, untimed, after each round.
void BM_DeleteFolder(benchmark::State &state)
{
    Store &store = mixedStore();
    const int perChat = int(state.range(0));
    const bool own = perChat == openMessages / openChats;
    for (auto _ : state) {
        state.PauseTiming();
        if (!own)
            addExtraFolder(store, perChat);
        state.ResumeTiming();
        store.database->deleteNode(own ? firstOpenFolder : extraFolder);
        state.PauseTiming();
        if (own)
            restoreFirstOpenFolder(store);
        state.ResumeTiming();
    }
    state.SetLabel(QStringLiteral("%1 chats, %2 messages").arg(folderChats).arg(folderChats * perChat).toStdString());
}
BENCHMARK(BM_DeleteFolder)->Arg(0)->Arg(5)->Arg(100)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The floor: the same rows deleted by their ids on a bare connection that also overwrites what it
// deletes, the index trigger firing for each message, and the index leaving no trace of them as
// Database does it: each entry removed for good (secure-delete) for a few (up to about 5.7 times
// the square root of the index's size), the removals noted and the index built anew in the same
// transaction for more.
void BM_DeleteFolderByIDs(benchmark::State &state)
{
    Store &store = mixedStore();
    RawConnection &raw = *store.raw;
    const int perChat = int(state.range(0));
    const bool own = perChat == openMessages / openChats;
    const qint64 leaving = qint64(folderChats) * perChat;
    const bool merged = leaving * leaving > 33 * (openMessages + (own ? 0 : leaving));
    const QString deletion =
        own ? QStringLiteral("DELETE FROM messages WHERE id IN (WITH RECURSIVE ids(n) AS (SELECT 1 UNION ALL"
                             " SELECT CASE WHEN n % %1 = %2 THEN n + %1 - %2 + 1 ELSE n + 1 END FROM ids"
                             " WHERE n < %3) SELECT n FROM ids);"
                             " DELETE FROM chats WHERE id BETWEEN %4 AND %5; DELETE FROM nodes WHERE id=%6;")
                  // Message i is in chat i % 1000, so the folder's messages are ids 1-200, 1001-1200, ...
                  .arg(openChats)
                  .arg(folderChats)
                  .arg(openMessages - openChats + folderChats)
                  .arg(mixedOpenPart.chatID(0))
                  .arg(mixedOpenPart.chatID(folderChats - 1))
                  .arg(firstOpenFolder)
            : QStringLiteral("DELETE FROM messages WHERE id BETWEEN %1 AND %2;"
                             " DELETE FROM chats WHERE id BETWEEN %3 AND %4; DELETE FROM nodes WHERE id=%5;")
                  .arg(extraFirstMessage)
                  .arg(extraFirstMessage + folderChats * perChat - 1)
                  .arg(extraFirstChat)
                  .arg(extraFirstChat + folderChats - 1)
                  .arg(extraFolder);
    const QString change = merged ? QStringLiteral("BEGIN; INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0);")
            + deletion
            + QStringLiteral("INSERT INTO message_search(message_search) VALUES('rebuild');"
                             "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1); COMMIT;")
                                  : QStringLiteral("BEGIN;") + deletion + QStringLiteral("COMMIT;");
    for (auto _ : state) {
        state.PauseTiming();
        if (!own)
            addExtraFolder(store, perChat);
        raw.exec("PRAGMA secure_delete=ON");
        state.ResumeTiming();
        raw.exec(change);
        state.PauseTiming();
        raw.exec("PRAGMA secure_delete=OFF");
        if (own)
            restoreFirstOpenFolder(store);
        state.ResumeTiming();
    }
    state.SetLabel(QStringLiteral("%1 chats, %2 messages").arg(folderChats).arg(folderChats * perChat).toStdString());
}
BENCHMARK(BM_DeleteFolderByIDs)->Arg(0)->Arg(5)->Arg(100)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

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

// A small picture (64 x 48 PNG), as most of what the image import fuzz target feeds it: the
// decoding and encoding are tiny, and what is left is the import's own fixed cost, most of it
// the sync that makes the stored file durable before its rename.
void BM_ImportSmallPicture(benchmark::State &state)
{
    QTemporaryDir dir;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(qRgb(40, 120, 200));
    const QString source = dir.filePath(QStringLiteral("small.png"));
    if (!picture.save(source, "PNG"))
        qFatal("cannot write the picture");
    QDir().mkpath(dir.filePath(QStringLiteral("Images")));
    ImageStore images(dir.filePath(QStringLiteral("Images")));
    for (auto _ : state) {
        const QString name = images.importImage(source, false);
        state.PauseTiming();
        images.remove(name);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportSmallPicture)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// One line: our median against the floor's (the sum of the floors' medians when there are more),
// and against the goal when there is one.
void verdict(const MedianReporter &reporter, const std::string &what, const std::string &ours,
             const std::vector<std::string> &floors, double goal, const char *goalText)
{
    const auto o = reporter.median(ours);
    std::optional<double> f = 0.0;
    for (const std::string &floor : floors) {
        const auto part = reporter.median(floor);
        f = f && part ? std::optional<double>(*f + *part) : std::nullopt;
    }
    if (!o || !f)
        return;
    std::printf("%s: %.3f ms, floor %.3f ms, ratio %.2f", what.c_str(), *o, *f, *f > 0 ? *o / *f : 0.0);
    if (goal > 0)
        std::printf(" (goal %s %.1f ms: %s)", goalText, goal, *o <= goal ? "met" : "MISSED");
    std::printf("\n");
}

// The name of a case with one argument.
std::string named(const char *function, int argument)
{
    return std::string(function).append("/").append(std::to_string(argument));
}

void summary(const MedianReporter &reporter)
{
    std::printf("\nMedians of %d repetitions:\n", repetitions);
    for (int t = 0; t < 3; ++t) {
        const std::string what = std::string("Search of the mixed store for \"")
                                     .append(terms[t])
                                     .append("\", against the bare ranked match plus the bare sealed scan");
        verdict(reporter, what, named("BM_Search/mixed", t), {named("BM_BareMatch/mixedRanked", t), named("BM_ScanSealedBare", t)},
                50, "<=");
        const auto all = reporter.median(named("BM_Search/mixed", t));
        const auto open = reporter.median(named("BM_SearchWithoutKey", t));
        const auto bare = reporter.median(named("BM_ScanSealedBare", t));
        // A difference of the medians of two cases: where the sealed part is smaller than their
        // spread, it says only that.
        if (all && open && bare && *bare > 0 && *all >= *open)
            std::printf("  of which the sealed chats: %.3f ms (ratio %.2f to the bare scan), the open part %.3f ms\n",
                        *all - *open, (*all - *open) / *bare, *open);
        else if (all && open)
            std::printf("  of which the sealed chats: less than the spread of the two cases (the search without the key, %.3f ms,"
                        " took longer than the mixed one)\n",
                        *open);
        const auto ranked = reporter.median(named("BM_BareMatch/openRanked", t));
        const auto unranked = reporter.median(named("BM_BareMatch/open", t));
        const auto openSearch = reporter.median(named("BM_Search/open", t));
        if (ranked && unranked && openSearch)
            std::printf("  the open store's search %.3f ms against its floor, the ranked match alone, %.3f ms (ratio %.2f;"
                        " unranked %.3f ms: the rank the results are listed in is what a term in most messages costs)\n",
                        *openSearch, *ranked, *ranked > 0 ? *openSearch / *ranked : 0.0, *unranked);
    }
    verdict(reporter, "Reading one chat of 100 messages", "BM_ReadChat", {"BM_ReadChatByIDs"}, 0.5, "<=");
    verdict(reporter, "Locking 100 chats of 100 messages", "BM_SetFolderLocked/1", {"BM_SetFolderLockedBare/1"}, 1000, "<");
    verdict(reporter, "Unlocking them", "BM_SetFolderLocked/0", {"BM_SetFolderLockedBare/0"}, 500, "<");
    if (const auto vacuum = reporter.median("BM_MergeAndVacuum"))
        std::printf("  the merge and VACUUM earlier builds ended either with, alone: %.3f ms\n", *vacuum);
    for (int perChat : {0, 5, 100}) {
        const std::string what = std::string("Deleting a folder of 200 chats of ").append(std::to_string(perChat)).append(" messages");
        verdict(reporter, what, named("BM_DeleteFolder", perChat), {named("BM_DeleteFolderByIDs", perChat)}, 50, "<=");
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary(reporter);
    return 0;
}
