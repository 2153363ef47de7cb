#include "storage/database.h"

#include "storage/crypto.h"
#include "storage/node.h"
#include "storage/scrubbing_vfs.h"
#include "support/file_system_error.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

// The tables as first created; columns that came later are also in the migration list below.
const QString tableScript = QStringList{
    QStringLiteral("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS nodes("),
    QStringLiteral("  id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES nodes(id) ON DELETE CASCADE,"),
    QStringLiteral("  kind TEXT NOT NULL, name TEXT NOT NULL, prompt TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  agent_name TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_source TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_name TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_agent_name TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  locked INTEGER NOT NULL DEFAULT 0,"),
    QStringLiteral("  sealed INTEGER NOT NULL DEFAULT 0"),
    QStringLiteral(");"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS chats("),
    QStringLiteral("  id INTEGER PRIMARY KEY, node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,"),
    QStringLiteral("  title TEXT NOT NULL, prompt TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  auto_speak_replies INTEGER NOT NULL DEFAULT 0,"),
    QStringLiteral("  cartridge_source TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_name TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_agent_name TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_state TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  cartridge_state_for TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  summary TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  summary_through_id INTEGER NOT NULL DEFAULT 0,"),
    QStringLiteral("  sealed INTEGER NOT NULL DEFAULT 0"),
    QStringLiteral(");"),
    QStringLiteral("CREATE TABLE IF NOT EXISTS messages("),
    QStringLiteral("  id INTEGER PRIMARY KEY, chat_id INTEGER NOT NULL REFERENCES chats(id) ON DELETE CASCADE,"),
    QStringLiteral("  role TEXT NOT NULL, body TEXT NOT NULL, created_at TEXT NOT NULL,"),
    QStringLiteral("  metadata TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  image TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  image_description TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  display TEXT NOT NULL DEFAULT '',"),
    QStringLiteral("  hidden INTEGER NOT NULL DEFAULT 0,"),
    QStringLiteral("  data TEXT NOT NULL DEFAULT ''"),
    QStringLiteral(");"),
}.join(QLatin1Char('\n'));

struct Migration {
    const char *table;
    const char *definition;
};

// Columns added after the first release, applied to stores that lack them.
constexpr Migration migrations[] = {
    {"nodes", "locked INTEGER NOT NULL DEFAULT 0"},
    {"nodes", "sealed INTEGER NOT NULL DEFAULT 0"},
    {"nodes", "cartridge_source TEXT NOT NULL DEFAULT ''"},
    {"nodes", "cartridge_name TEXT NOT NULL DEFAULT ''"},
    {"nodes", "cartridge_agent_name TEXT NOT NULL DEFAULT ''"},
    {"chats", "cartridge_state TEXT NOT NULL DEFAULT ''"},
    {"chats", "cartridge_state_for TEXT NOT NULL DEFAULT ''"},
    {"chats", "summary TEXT NOT NULL DEFAULT ''"},
    {"chats", "summary_through_id INTEGER NOT NULL DEFAULT 0"},
    {"chats", "sealed INTEGER NOT NULL DEFAULT 0"},
    {"messages", "image TEXT NOT NULL DEFAULT ''"},
    {"messages", "image_description TEXT NOT NULL DEFAULT ''"},
    {"messages", "display TEXT NOT NULL DEFAULT ''"},
    {"messages", "hidden INTEGER NOT NULL DEFAULT 0"},
    {"messages", "data TEXT NOT NULL DEFAULT ''"},
};

// Run at every start: removes an earlier index layout and recreates the insert and update
// triggers. A message is indexed while it is not hidden and its chat is not sealed; every update
// takes it out and puts it back only when it still qualifies (this is how sealing a chat, which
// sets the chat's flag before rewriting its messages, removes them from the index).
const QString indexScript = QStringList{
    QStringLiteral("DROP TRIGGER IF EXISTS messages_ai;"),
    QStringLiteral("DROP TRIGGER IF EXISTS messages_ad;"),
    QStringLiteral("DROP TRIGGER IF EXISTS messages_au;"),
    QStringLiteral("DROP TABLE IF EXISTS message_fts;"),
    QStringLiteral("DROP TRIGGER IF EXISTS message_search_ai;"),
    QStringLiteral("DROP TRIGGER IF EXISTS message_search_au;"),
    QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS message_search USING fts5(text, image_description);"),
    QStringLiteral("CREATE TRIGGER message_search_ai AFTER INSERT ON messages"),
    QStringLiteral("  WHEN new.hidden=0 AND (SELECT sealed FROM chats WHERE id=new.chat_id)=0 BEGIN"),
    QStringLiteral("  INSERT INTO message_search(rowid, text, image_description) VALUES(new.id,"),
    QStringLiteral("    CASE new.display WHEN '' THEN new.body ELSE new.display END, new.image_description);"),
    QStringLiteral("END;"),
    QStringLiteral("CREATE TRIGGER IF NOT EXISTS message_search_ad AFTER DELETE ON messages BEGIN"),
    QStringLiteral("  DELETE FROM message_search WHERE rowid=old.id;"),
    QStringLiteral("END;"),
    QStringLiteral("CREATE TRIGGER message_search_au AFTER UPDATE ON messages BEGIN"),
    QStringLiteral("  DELETE FROM message_search WHERE rowid=old.id;"),
    QStringLiteral("  INSERT INTO message_search(rowid, text, image_description) SELECT new.id,"),
    QStringLiteral("    CASE new.display WHEN '' THEN new.body ELSE new.display END, new.image_description"),
    QStringLiteral("    WHERE new.hidden=0 AND (SELECT sealed FROM chats WHERE id=new.chat_id)=0;"),
    QStringLiteral("END;"),
}.join(QLatin1Char('\n'));

const QString indexFillScript = QStringList{
    QStringLiteral("INSERT INTO message_search(rowid, text, image_description)"),
    QStringLiteral("  SELECT id, CASE display WHEN '' THEN body ELSE display END, image_description"),
    QStringLiteral("  FROM messages WHERE hidden=0 AND chat_id IN (SELECT id FROM chats WHERE sealed=0);"),
}.join(QLatin1Char('\n'));

struct Finalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// SQLite creates the store 0644 (less the umask) and gives each journal it creates beside it the
// store's own mode. Creating the file owner-only first (an empty file is an empty store), and
// taking group and other access off a store an earlier build created, keeps both private. Without
// blocking, so that a FIFO under the name does not hang the start; whatever fails here is left to
// sqlite3_open_v2, which reports it in its own words.
void restrictToOwner(const QByteArray &file)
{
    const int descriptor = ::open(file.constData(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0)
        ::fchmod(descriptor, status.st_mode & 07700);
    ::close(descriptor);
}

// Removes a store file and its journal; a file that is not there is no failure.
void removeStoreFiles(const QString &file)
{
    for (const QString &path : {file, file + QStringLiteral("-journal")}) {
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            throw FileSystemError::remove(path, errno);
    }
}

// Makes a rename in the file's folder durable; a folder that cannot be synced is left as it is,
// the rename having been made.
void syncFolderOf(const QString &file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int descriptor = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

// What every call reports after the store could not be opened again.
DatabaseError closedStoreError()
{
    return DatabaseError(SQLITE_MISUSE, QStringLiteral("The data store is not open"));
}

DatabaseError errorOf(sqlite3 *handle)
{
    return DatabaseError(sqlite3_errcode(handle), QString::fromUtf8(sqlite3_errmsg(handle)));
}

// More distinct texts than the program has would mean texts built from data; those are prepared
// for each use rather than kept.
constexpr qsizetype keptStatementLimit = 256;

// The user_version of a store whose pages have all been written with their unused space cleared.
constexpr int unusedSpaceClearVersion = 1;

sqlite3_stmt *prepare(sqlite3 *handle, const QString &sql, bool persistent)
{
    if (!handle)
        throw closedStoreError();
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *prepared = nullptr;
    if (sqlite3_prepare_v3(handle, text.constData(), int(text.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                           &prepared, nullptr)
        != SQLITE_OK)
        throw errorOf(handle);
    return prepared;
}

} // namespace

class Database::Prepared {
public:
    Prepared(Database &database, const QString &sql)
    {
        const auto kept = database.m_statements.constFind(sql);
        if (kept != database.m_statements.cend() && !sqlite3_stmt_busy(*kept)) {
            m_statement = *kept;
            return;
        }
        // A kept statement that is busy is being stepped further up the stack (a row decoder
        // running the same text): this use gets a statement of its own.
        const bool keep = kept == database.m_statements.cend() && database.m_statements.size() < keptStatementLimit;
        m_statement = prepare(database.m_handle, sql, keep);
        if (keep)
            database.m_statements.insert(sql, m_statement);
        else
            m_owned.reset(m_statement);
    }
    ~Prepared()
    {
        if (!m_owned) {
            // Ready for the next use, and holding none of this use's values.
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;

    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3_stmt *m_statement = nullptr;
    Statement m_owned;
};

DatabaseError::DatabaseError(int code, const QString &message) : Error(message), m_code(code) {}

QString Database::Row::text(int column) const
{
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    if (!bytes)
        return QString();
    return textFromUtf8(QByteArrayView(bytes, sqlite3_column_bytes(m_statement, column)));
}

QByteArrayView Database::Row::bytes(int column) const
{
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QByteArrayView(bytes, bytes ? sqlite3_column_bytes(m_statement, column) : 0);
}

qint64 Database::Row::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

bool Database::Row::flag(int column) const
{
    return sqlite3_column_int(m_statement, column) != 0;
}

bool Database::Row::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

Database::Database(const QString &folder) : Database(File{folder + QStringLiteral("/chats.sqlite")}) {}

Database::Database(const File &file) : m_path(file.path)
{
    reopen();
}

Database::~Database()
{
    close();
}

void Database::close()
{
    for (sqlite3_stmt *statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    m_statements.clear();
    if (m_handle) {
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
    }
}

void Database::open()
{
    const QByteArray file = QFile::encodeName(m_path);
    restrictToOwner(file);
    const int opened = sqlite3_open_v2(file.constData(), &m_handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, scrubbingVfsName());
    if (opened != SQLITE_OK) {
        if (!m_handle)
            throw DatabaseError(opened, QString::fromUtf8(sqlite3_errstr(opened)));
        throw error();
    }
    // Both pragmas belong to the connection, and foreign_keys cannot change inside a transaction.
    execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    execute(QStringLiteral("PRAGMA secure_delete = ON;"));
    if (sqlite3_create_function_v2(m_handle, "reseal", 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, this, &Database::resealFunction,
                                   nullptr, nullptr, nullptr)
        != SQLITE_OK)
        throw error();
    // Every start rewrites the index triggers and options; in one transaction that is one commit
    // (and one round of syncing the file) instead of one for each statement that writes.
    transaction([this] {
        const bool created = query(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"), {}, [](const Row &) { return true; }).isEmpty();
        execute(tableScript);
        migrate();
        // Reading one chat, deleting a chat (the cascade to its messages) and listing image names
        // would each read the whole messages table without it. Only an index is added, so a store
        // that has it still opens in a build that does not know it.
        execute(QStringLiteral("CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id, image)"));
        // A chat's messages in id order (all of them, or its newest few) without sorting them.
        execute(QStringLiteral("CREATE INDEX IF NOT EXISTS messages_chat_order ON messages(chat_id, id)"));
        createSearchIndex();
        addFirstFolderWhenEmpty();
        // Every page of a store this build created has been written with its unused space
        // cleared and its index has only ever lost entries for good; a store an earlier build
        // wrote is rewritten once, by the first change that takes content away
        // (clearUnusedSpaceOnce).
        if (created)
            execute(QStringLiteral("PRAGMA user_version = %1").arg(unusedSpaceClearVersion));
        m_unusedSpaceClear =
            query(QStringLiteral("PRAGMA user_version"), {}, [](const Row &row) { return row.integer(0); }).value(0)
            >= unusedSpaceClearVersion;
    });
}

void Database::clearUnusedSpaceOnce()
{
    if (m_unusedSpaceClear)
        return;
    // Earlier builds took many messages out of the index by merging it anew, which does not
    // always drop what was removed; the index is built again from the messages, then every page
    // of the file is written anew.
    execute(QStringLiteral("INSERT INTO message_search(message_search) VALUES('rebuild')"));
    execute(QStringLiteral("VACUUM"));
    execute(QStringLiteral("PRAGMA user_version = %1").arg(unusedSpaceClearVersion));
    m_unusedSpaceClear = true;
}

void Database::migrate()
{
    for (const Migration &m : migrations) {
        const QString table = QString::fromLatin1(m.table);
        const QString definition = QString::fromLatin1(m.definition);
        const QString column = definition.section(QLatin1Char(' '), 0, 0);
        const QList<QString> columns = query(QStringLiteral("PRAGMA table_info(") + table + QLatin1Char(')'), {},
                                             [](const Row &row) { return row.text(1); });
        if (!columns.contains(column))
            execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + definition);
    }
}

void Database::createSearchIndex()
{
    const bool existed = !query(QStringLiteral("SELECT name FROM sqlite_master WHERE name='message_search'"), {},
                                [](const Row &) { return true; })
                              .isEmpty();
    execute(indexScript);
    // Removed entries must leave no trace in the index either; the option is stored with the
    // index but set again at every start.
    execute(QStringLiteral("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)"));
    if (!existed)
        execute(indexFillScript);
}

void Database::changeRemovingFromIndex(qint64 leaving, const std::function<void()> &change)
{
    // Removing one entry from the index for good costs more the larger the index is (measured:
    // about 60 us in an index of 10,000 messages of twenty words, 130 us at 100,000, 430 to 800 us
    // at 1,000,000, roughly 0.6 us times the square root of its size), while building the index
    // anew costs about 3.4 us for each message it holds. A change that takes out more than
    // about 5.7 times the square root of the index's size therefore notes the removals only and
    // builds the index anew from the messages in the same transaction: nothing of the old
    // index's pages is kept, and the connection's secure_delete overwrites them as they are
    // freed. (Merging the index instead of building it anew does not always drop what was noted
    // as removed.) When the transaction fails, the option is rolled back with the rest.
    // The messages leaving are all in the index, so up to 33 of them always pass the test below.
    if (leaving <= 33) {
        change();
        return;
    }
    const qint64 indexed =
        query(QStringLiteral("SELECT count(*) FROM message_search_docsize"), {}, [](const Row &row) { return row.integer(0); })
            .value(0);
    if (leaving * leaving <= 33 * indexed) {
        change();
        return;
    }
    execute(QStringLiteral("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)"));
    change();
    execute(QStringLiteral("INSERT INTO message_search(message_search) VALUES('rebuild')"));
    execute(QStringLiteral("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)"));
}

void Database::addFirstFolderWhenEmpty()
{
    if (nodes().isEmpty())
        addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Inbox"));
}

void Database::setVaultKey(const std::optional<SecretKey> &key)
{
    m_cipher.reset();
    m_vaultKey = key;
}

std::optional<QString> Database::setting(const QString &key)
{
    const QList<QString> values = query(QStringLiteral("SELECT value FROM settings WHERE key=?"),
                                        {DBValue::text(key)},
                                        [](const Row &row) { return row.text(0); });
    if (values.isEmpty())
        return std::nullopt;
    return values.first();
}

void Database::setSetting(const QString &key, const QString &value)
{
    execute(QStringLiteral("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"),
            {DBValue::text(key), DBValue::text(value)});
}

void Database::clearAllData()
{
    // Deleting the rows would take every message out of the search index one by one, and the
    // freed pages would still have to be overwritten: seconds to minutes in a large store. A new
    // store costs what an empty one costs, and the rename that puts it in place is atomic.
    const QString fresh = m_path + QStringLiteral("-erased");
    // What an erase cut short left there is an empty store or part of one.
    removeStoreFiles(fresh);
    try {
        Database created(File{fresh});
    } catch (...) {
        try {
            removeStoreFiles(fresh);
        } catch (const Error &) {
        }
        throw;
    }
    // Closed first: the rename takes the old file away from under an open connection, which
    // would go on reading and writing it. Closing cleanly leaves no journal behind for the new
    // file to be mistaken for.
    close();
    if (::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(m_path).constData()) != 0) {
        const int failure = errno;
        try {
            removeStoreFiles(fresh);
        } catch (const Error &) {
        }
        reopen();
        throw FileSystemError::remove(m_path, failure);
    }
    syncFolderOf(m_path);
    reopen();
}

void Database::reopen()
{
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

void Database::execute(const QString &sql, const QList<DBValue> &values)
{
    if (values.isEmpty() && sql.contains(QLatin1Char(';'))) {
        if (!m_handle)
            throw closedStoreError();
        if (sqlite3_exec(m_handle, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw error();
        return;
    }
    const Prepared statement(*this, sql);
    bind(values, statement.get());
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        throwLastError(); // taken before the statement is reset, which may change it
}

void Database::forEachRow(const QString &sql, const QList<DBValue> &values,
                          const std::function<void(const Row &)> &each)
{
    const Prepared statement(*this, sql);
    bind(values, statement.get());
    const Row row(statement.get());
    int result;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW)
        each(row);
    if (result != SQLITE_DONE)
        throwLastError();
}

void Database::transaction(const std::function<void()> &body)
{
    runInTransaction(QStringLiteral("BEGIN IMMEDIATE"), body);
}

void Database::readTransaction(const std::function<void()> &body)
{
    runInTransaction(QStringLiteral("BEGIN"), body);
}

void Database::runInTransaction(const QString &begin, const std::function<void()> &body)
{
    execute(begin);
    try {
        body();
        execute(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            execute(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
}

void Database::bind(const QList<DBValue> &values, sqlite3_stmt *statement)
{
    int index = 1;
    for (const DBValue &value : values) {
        int result = SQLITE_OK;
        switch (value.type()) {
        case DBValue::Type::integer:
            result = sqlite3_bind_int64(statement, index, value.toInteger());
            break;
        case DBValue::Type::text: {
            const QByteArray utf8 = value.toText().toUtf8();
            result = sqlite3_bind_text64(statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case DBValue::Type::null:
            result = sqlite3_bind_null(statement, index);
            break;
        }
        // A value that cannot be bound would leave its parameter NULL and the statement would run
        // on without it.
        if (result != SQLITE_OK)
            throw error();
        ++index;
    }
}

DatabaseError Database::error() const
{
    return errorOf(m_handle);
}

void Database::throwLastError()
{
    if (m_functionError)
        std::rethrow_exception(std::exchange(m_functionError, nullptr));
    throw error();
}

qint64 Database::lastInsertRowID() const
{
    return sqlite3_last_insert_rowid(m_handle);
}
