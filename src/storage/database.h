#pragma once

#include "storage/db_value.h"
#include "storage/secret_key.h"
#include "support/error.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

// A failure reported by SQLite: its result code and its own message, which is what the user reads.
class DatabaseError : public Error {
public:
    static constexpr const char *domain = "Tolvane.SQLite";

    DatabaseError(int code, const QString &message);
    int code() const { return m_code; }

private:
    int m_code;
};

// The one connection to chats.sqlite in the data folder. Created once at start-up and used from
// the main thread only; every operation is synchronous and throws on failure (DatabaseError with
// SQLite's message, FileSystemError for the data folder, VaultError for sealed content without
// the vault key).
//
// Every statement runs through execute(), query() and transaction(), with every value bound;
// table and column names in SQL text are the program's own constants, never a caller's text.
class Database {
public:
    // Opens or creates the store and brings its schema, search index and first folder up to date.
    // A failure closes the connection again before it is thrown.
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Full path of the store file.
    const QString &path() const { return m_path; }

    // The value of a settings row, or nothing when the key has no row.
    std::optional<QString> setting(const QString &key);
    // Writes a settings row, replacing the earlier value of the key.
    void setSetting(const QString &key, const QString &value);

    // Erases every folder, chat, message and setting, leaving one empty top-level folder "Inbox",
    // then rewrites the file without the freed pages. A failure while erasing leaves every row.
    void clearAllData();

    // The vault key while locked folders are open; never stored. The app model hands over every
    // change of its own key.
    const std::optional<SecretKey> &vaultKey() const { return m_vaultKey; }
    void setVaultKey(const std::optional<SecretKey> &key);

    // ---- Sealed fields and locked folders (database_sealing.cpp) ----

    // ---- Folders, chats and messages (database_rows.cpp) ----

    // ---- Search (database_search.cpp) ----

    // Messages and chat titles containing the term (not empty), in this order: titles of open
    // chats (at most 30, the term matched as typed), titles of sealed chats, indexed messages
    // best match first (at most 100), then messages of sealed chats (at most 100). Sealed chats
    // are searched only while the vault key is held; hidden messages are never found. A title
    // hit carries minus the chat id and the snippet "Chat title". Declared with SearchHit
    // incomplete: include storage/search_hit.h to call it.
    QList<struct SearchHit> search(const QString &term);

private:
    // The title hits and message hits of the sealed chats, opened in memory.
    std::pair<QList<SearchHit>, QList<SearchHit>> searchSealed(const QString &term);
    // The text around the first occurrence of the term, ignoring case and diacritics: up to 40
    // user-perceived characters on each side ("…" where text is left out) and the match, as
    // written, between U+0002 and U+0003. Nothing when the term does not occur.
    static std::optional<QString> snippet(const QString &text, const QString &term);

public:

private:
    // One result row of a query, read by the rules every row decoder follows: a text column as
    // UTF-8 with NULL giving "", an integer column as 64 bits, a flag column as any non-zero value.
    class Row {
    public:
        explicit Row(sqlite3_stmt *statement) : m_statement(statement) {}
        QString text(int column) const;
        qint64 integer(int column) const;
        bool flag(int column) const;
        bool isNull(int column) const;

    private:
        sqlite3_stmt *m_statement;
    };

    // Runs one statement that returns no rows. With no values, a text holding a semicolon is run
    // as a script of several statements instead (result rows ignored), which is how PRAGMAs that
    // answer with a row are run.
    void execute(const QString &sql, const QList<DBValue> &values = {});

    // Runs one statement and decodes every result row with `row` (which may throw), in step order.
    template <typename Decoder>
    auto query(const QString &sql, const QList<DBValue> &values, Decoder &&row)
        -> QList<std::decay_t<std::invoke_result_t<Decoder &, const Row &>>>
    {
        QList<std::decay_t<std::invoke_result_t<Decoder &, const Row &>>> rows;
        forEachRow(sql, values, [&](const Row &r) { rows.append(row(r)); });
        return rows;
    }

    // BEGIN IMMEDIATE, the body, COMMIT; on any failure ROLLBACK (its own failure ignored) and the
    // first error is rethrown.
    void transaction(const std::function<void()> &body);

    // Binds the values to parameters 1, 2, 3 ... in order; texts are copied by SQLite.
    void bind(const QList<DBValue> &values, sqlite3_stmt *statement);

    // The error for the connection's last failure.
    DatabaseError error() const;

    // The id SQLite gave the row inserted last on this connection.
    qint64 lastInsertRowID() const;

    void forEachRow(const QString &sql, const QList<DBValue> &values,
                    const std::function<void(const Row &)> &each);
    void open();
    void migrate();
    void createSearchIndex();
    void addFirstFolderWhenEmpty();
    void close();

    sqlite3 *m_handle = nullptr;
    std::optional<SecretKey> m_vaultKey;
    QString m_path;
};
