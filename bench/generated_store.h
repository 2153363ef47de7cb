#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

// What the benchmarks that fill a large store share: rows go in through SQLite directly (indexed by
// the triggers the schema installs), and message bodies come from one small vocabulary.

// Ends the program with SQLite's message when `rc` is a failure (anything but OK, DONE or ROW).
inline void checkSqlite(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A message body of 10 to 59 words, each followed by a space, drawn with `random`; the same seed
// gives the same bodies in every benchmark.
inline std::string randomMessageBody(std::mt19937 &random)
{
    static const char *const words[] = {"the", "model", "river", "answer", "quiet", "garden", "kettle", "window",
                                        "summary", "folder", "bright", "slowly", "under", "letter", "station",
                                        "morning", "number", "table", "yellow", "travel"};
    std::string body;
    const int length = 10 + int(random() % 50);
    for (int w = 0; w < length; ++w) {
        body += words[random() % std::size(words)];
        body += ' ';
    }
    return body;
}

// The statements the generated stores are filled with; a benchmark with more columns prepares its own.
inline constexpr const char *folderInsertSql = "INSERT INTO nodes(id, parent_id, kind, name) VALUES(?, ?, 'folder', ?)";
inline constexpr const char *chatInsertSql = "INSERT INTO chats(id, node_id, title) VALUES(?, ?, ?)";
inline constexpr const char *messageInsertSql = "INSERT INTO messages(chat_id, role, body, created_at) VALUES(?,?,?,?)";

// Opens the store file at `path` for writing and begins the one transaction the rows go in; ends
// the program when either fails.
inline sqlite3 *beginFilling(const char *path)
{
    sqlite3 *db = nullptr;
    checkSqlite(db, sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    checkSqlite(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    return db;
}

// `sql` prepared on `db`; ends the program with `what` and SQLite's message when it does not parse.
inline sqlite3_stmt *prepareInsert(sqlite3 *db, const char *sql, const char *what)
{
    sqlite3_stmt *statement = nullptr;
    checkSqlite(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), what);
    return statement;
}

// Runs `statement` with the values bound to it and resets it for the next row (its bindings stay);
// ends the program with `what` when the row is refused.
inline void insertRow(sqlite3 *db, sqlite3_stmt *statement, const char *what)
{
    checkSqlite(db, sqlite3_step(statement), what);
    sqlite3_reset(statement);
}

// Inserts the folder `id` named "Folder <id>" under `parent` (0: top-level) with a statement of
// folderInsertSql.
inline void insertFolder(sqlite3 *db, sqlite3_stmt *node, int id, sqlite3_int64 parent)
{
    const std::string name = "Folder " + std::to_string(id);
    sqlite3_bind_int64(node, 1, id);
    if (parent == 0)
        sqlite3_bind_null(node, 2);
    else
        sqlite3_bind_int64(node, 2, parent);
    sqlite3_bind_text(node, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    insertRow(db, node, "insert node");
}

// Inserts the chat `id` titled "Chat <id>" in `folder` with a statement of chatInsertSql.
inline void insertChat(sqlite3 *db, sqlite3_stmt *chat, int id, sqlite3_int64 folder)
{
    const std::string title = "Chat " + std::to_string(id);
    sqlite3_bind_int64(chat, 1, id);
    sqlite3_bind_int64(chat, 2, folder);
    sqlite3_bind_text(chat, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    insertRow(db, chat, "insert chat");
}

// Inserts the message number `index` of the store, in `chat`, with `body`: the user's for an even
// index, the assistant's for an odd one, all at one fixed time. The statement's first four
// parameters are those of messageInsertSql; any further ones are bound by the caller beforehand.
inline void insertMessage(sqlite3 *db, sqlite3_stmt *message, sqlite3_int64 chat, int index, const std::string &body)
{
    sqlite3_bind_int64(message, 1, chat);
    sqlite3_bind_text(message, 2, index % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(message, 4, "2025-03-01T09:15:42Z", -1, SQLITE_STATIC);
    insertRow(db, message, "insert message");
}

// Finalizes `statements`, commits the transaction beginFilling began and closes `db`; ends the
// program when the commit fails.
inline void finishFilling(sqlite3 *db, std::initializer_list<sqlite3_stmt *> statements)
{
    for (sqlite3_stmt *statement : statements)
        sqlite3_finalize(statement);
    checkSqlite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}
