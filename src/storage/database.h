#pragma once

#include "storage/db_value.h"
#include "storage/secret_key.h"
#include "support/error.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace Crypto {
class AESGCMKeyContext;
}
struct Chat;
struct Message;
struct Node;
struct SearchHit;
struct VaultRecord;

// A failure reported by SQLite: its result code and its own message, which is what the user reads.
class DatabaseError : public Error {
public:
    static constexpr const char *domain = "Tolvane.SQLite";

    DatabaseError(int code, const QString &message);
    int code() const { return m_code; }
    // Equal, like the errors with a kind, when SQLite's result codes are.
    friend bool operator==(const DatabaseError &a, const DatabaseError &b) { return a.m_code == b.m_code; }
    friend size_t qHash(const DatabaseError &error, size_t seed = 0) noexcept { return qHash(error.m_code, seed); }

private:
    int m_code;
};

// The one connection to chats.sqlite in the data folder. Created once at start-up and used from
// the main thread only; every operation is synchronous and throws on failure (DatabaseError with
// SQLite's message, VaultError for sealed content without the vault key).
//
// Every statement runs through execute(), query() and transaction(), with every value bound;
// table and column names in SQL text are the program's own constants, never a caller's text.
// Statements are prepared once per SQL text and kept for the life of the connection.
// The records it reads and writes are only declared here: a caller includes storage/node.h,
// chat.h, message.h, search_hit.h or vault.h for those it uses.
class Database {
public:
    // Opens or creates `folder`/chats.sqlite (the folder must exist) and brings its schema, search
    // index and first folder up to date in one write transaction. A failure rolls that back and
    // closes the connection again before it is thrown.
    explicit Database(const QString &folder);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Full path of the store file.
    const QString &path() const { return m_path; }

    // The value of a settings row, or nothing when the key has no row.
    std::optional<QString> setting(const QString &key);
    // Writes a settings row, replacing the earlier value of the key.
    void setSetting(const QString &key, const QString &value);

    // Erases every folder, chat, message and setting, leaving one empty top-level folder "Inbox":
    // a new store is made beside the file and renamed over it, so that no byte of the old one is
    // left in the folder and a failure leaves either the old store, untouched and open, or the new
    // one. When the new store is in place but cannot be opened, the error is thrown and the
    // connection stays closed (every later call throws).
    void clearAllData();

    // The vault key while locked folders are open; never stored. The app model hands over every
    // change of its own key.
    const std::optional<SecretKey> &vaultKey() const { return m_vaultKey; }
    void setVaultKey(const std::optional<SecretKey> &key);

    // ---- Sealed fields and locked folders (database_sealing.cpp) ----

    // The only table and column names that reach SQL text; a caller names them by these values.
    enum class Table { nodes, chats, messages };
    enum class Column {
        name, prompt, agentName, cartridgeSource, cartridgeName, cartridgeAgentName, // nodes
        title, autoSpeakReplies, cartridgeState, cartridgeStateFor, summary, summaryThroughID, // chats
        body, metadata, imageDescription, display, data, // messages
    };

    // A content value as stored. With `sealed` set and a non-empty text: Base64 of an AES-GCM box
    // (nonce 12 | ciphertext | tag 16) under the vault key, new nonce every time; otherwise the text
    // unchanged (the empty text is never sealed). Throws VaultError::locked without the key.
    QString seal(const QString &text, bool sealed) const;
    // The plain text of a stored value (the reverse of seal). A sealed value that is not strict
    // Base64 reads as ""; a box that is too short or does not authenticate throws CryptoError.
    // Throws VaultError::locked without the key, before looking at the value.
    QString reveal(const QString &stored, bool sealed) const;

    // The sealed flag of a row (of its chat, for a message); false when there is no such row.
    bool isChatSealed(qint64 chatID);
    bool isNodeSealed(qint64 nodeID);
    bool isMessageSealed(qint64 messageID);

    // Writes columns of one chat: `fields` (chat content columns) sealed when the chat is,
    // `extra` (columns that are never sealed) as given. At least one column.
    void setChatFields(qint64 chatID, const QList<std::pair<Column, QString>> &fields,
                       const QList<std::pair<Column, DBValue>> &extra = {});
    // Moves a chat into a folder and gives it and its messages the folder's sealed state, in one
    // transaction; when it is sealed, its messages leave the search index without a trace.
    void moveChat(qint64 chatID, qint64 folderID);
    // Locks (seals the subtree, this folder's own name staying readable) or unlocks (opens the
    // subtree) in one transaction. Needs the vault key in every case. Locking inside a locked
    // folder, or unlocking a folder that is not locked itself, changes nothing. A lock takes the
    // subtree's messages out of the search index without a trace inside its transaction: when
    // that fails, nothing is locked. What either costs follows the subtree, not the store (see
    // storage/scrubbing_vfs.h for why no VACUUM is needed).
    void setFolderLocked(qint64 folderID, bool locked);
    // Image file names of messages whose chat has the given sealed flag.
    QSet<QString> imageNames(bool sealed);

    // Stores the record of a newly created vault. Refused (VaultError::alreadyExists) while any
    // "vault" row exists, readable or not, or while any folder is sealed: a new key would make
    // every sealed value unreadable.
    void storeNewVault(const VaultRecord &record);

    // ---- Folders, chats and messages (database_rows.cpp) ----

    // Folders in id order. Never fails on content: a name that cannot be opened reads
    // "Locked folder", other sealed fields "".
    QList<Node> nodes();
    // Chats, newest first. A title that cannot be opened reads "Locked chat", other sealed fields
    // "".
    QList<Chat> chats();
    // A chat's messages in id order, hidden ones included. A sealed chat without the vault key
    // throws VaultError::locked, also when it has no messages; any value that does not open fails
    // the whole call.
    QList<Message> messages(qint64 chatID);
    // Part of them, in id order, read the same way: the newest `count` older than `beforeID`
    // (all ids with none), or every one from `firstID` on.
    QList<Message> messagesBefore(qint64 chatID, std::optional<qint64> beforeID, int count);
    QList<Message> messagesFrom(qint64 chatID, qint64 firstID);
    // The messages that carry an image, read the same way, through the chat's image index.
    QList<Message> imageMessages(qint64 chatID);
    bool hasMessages(qint64 chatID);
    // Every image file name a message refers to, sealed chats included.
    QSet<QString> imageNames();
    // The stored script state, or "" when it was stored for another version of the source.
    QString cartridgeState(qint64 chatID, const QString &source);
    // The chat's summary and the id of the last message it covers; "" and 0 without a row.
    std::pair<QString, qint64> chatSummary(qint64 chatID);

    // Each write seals its content values under the flag of its row (or the row's parent) first; a
    // value that must be sealed without the vault key throws VaultError::locked and nothing runs.
    qint64 addNode(std::optional<qint64> parentID, const QString &kind, const QString &name);
    qint64 addChat(qint64 nodeID, const QString &title);
    void renameNode(qint64 nodeID, const QString &name);
    void setNodeAgentName(qint64 nodeID, const QString &agentName);
    void setNodePrompt(qint64 nodeID, const QString &prompt);
    // A folder's script; all three texts "" (as when not given) remove it.
    struct NodeCartridge {
        qint64 nodeID = 0;
        QString source;
        QString name;
        QString agentName;
    };
    void setNodeCartridge(const NodeCartridge &cartridge);
    void setChatAutoSpeakReplies(qint64 chatID, bool on);
    struct AddedMessage {
        qint64 id = 0;
        QString createdAt; // ISO 8601 in UTC with whole seconds, e.g. 2025-03-01T09:15:42Z
    };
    // A message to store; the texts not given are "", and it is not hidden.
    struct NewMessage {
        qint64 chatID = 0;
        QString role;
        QString body;
        QString metadata;
        QString image;
        QString display;
        bool hidden = false;
        QString data;
    };
    AddedMessage addMessage(const NewMessage &message);
    void setImageDescription(qint64 messageID, const QString &description);
    // Stores the state together with the fingerprint of the script source it belongs to.
    void setCartridgeState(qint64 chatID, const QString &state, const QString &source);
    void setChatSummary(qint64 chatID, const QString &text, qint64 throughID);
    // Deleting cascades: a chat's messages, a folder's subfolders, chats and messages. What
    // leaves the search index leaves no trace in the file.
    void deleteChat(qint64 chatID);
    void deleteNode(qint64 nodeID);

    // ---- Search (database_search.cpp) ----

    // Messages and chat titles containing the term (not empty), in this order: titles of open
    // chats (at most 30, the term matched as typed, only ASCII letters matching in either case),
    // titles of sealed chats, indexed messages best match first (at most 100), then messages of
    // sealed chats (at most 100); messages and sealed titles match ignoring case and accents.
    // Sealed chats are searched only while the vault key is held; hidden messages are never
    // found. U+0000 in the term is ignored (a term of nothing else finds nothing). A title hit
    // carries minus the chat id and the snippet "Chat title"; in a message hit's snippet U+0002
    // and U+0003 mark the match, and the message's own U+0002 and U+0003 read U+FFFD.
    QList<SearchHit> search(const QString &term);

private:
    // One result row of a query, read by the rules every row decoder follows: a text column as
    // UTF-8 with NULL giving "", an integer column as 64 bits, a flag column as any non-zero value.
    class Row {
    public:
        explicit Row(sqlite3_stmt *statement) : m_statement(statement) {}
        QString text(int column) const;
        // A text column's bytes as SQLite holds them, valid until the next step.
        QByteArrayView bytes(int column) const;
        qint64 integer(int column) const;
        bool flag(int column) const;
        bool isNull(int column) const;

    private:
        sqlite3_stmt *m_statement;
    };

    // ---- Connection, statements and schema (database.cpp) ----

    // One use of the kept statement for an SQL text, or of a statement of its own while the kept
    // one is still being stepped (database.cpp).
    class Prepared;

    // The store at `file` itself (the public constructor's file is `folder`/chats.sqlite).
    struct File {
        QString path;
    };
    explicit Database(const File &file);

    void open();
    // open() after close(); a failure leaves the connection closed.
    void reopen();
    void migrate();
    void createSearchIndex();
    // Inside a transaction, for a change that takes `leaving` messages out of the search index:
    // runs it so that they leave no trace there, whichever way is less work for the size of the
    // index (each entry removed for good, or the index built anew).
    void changeRemovingFromIndex(qint64 leaving, const std::function<void()> &change);
    // After a change that took content away, in a store an earlier build wrote: the search index
    // rebuilt and the file vacuumed once, which writes every page anew with its unused space
    // cleared, and the store is marked as such in its user_version.
    void clearUnusedSpaceOnce();
    void addFirstFolderWhenEmpty();
    void close();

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
    void forEachRow(const QString &sql, const QList<DBValue> &values,
                    const std::function<void(const Row &)> &each);

    // BEGIN IMMEDIATE, the body, COMMIT; on any failure ROLLBACK (its own failure ignored) and the
    // first error is rethrown.
    void transaction(const std::function<void()> &body);
    // The same for a body that only reads: BEGIN, which takes no lock before the first read.
    void readTransaction(const std::function<void()> &body);
    void runInTransaction(const QString &begin, const std::function<void()> &body);

    // Binds the values to parameters 1, 2, 3 ... in order; texts are copied by SQLite.
    void bind(const QList<DBValue> &values, sqlite3_stmt *statement);

    // The error for the connection's last failure.
    DatabaseError error() const;
    // Throws what made the last statement fail: the error an SQL function of ours caught, else
    // error().
    [[noreturn]] void throwLastError();

    // The id SQLite gave the row inserted last on this connection.
    qint64 lastInsertRowID() const;

    // ---- Sealed fields and locked folders (database_sealing.cpp) ----

    static const QList<Column> &chatFields();
    static const QList<Column> &messageFields();
    static const QList<Column> &nodeFields();
    static QString sqlName(Table table);
    static QString sqlName(Column column);
    // One column of one row, revealed under the flag; "" when there is no row.
    QString field(Table table, Column column, qint64 id, bool sealed);
    // Rewrites the columns of one row from the old sealed state to the new one (a sealed value gets
    // a new nonce even when both are equal).
    void reseal(Table table, qint64 id, const QList<Column> &fields, bool from, bool to);
    // Brings a chat and its messages to the sealed state; the chat's flag is written first so that
    // the index triggers see it when each message is rewritten.
    void resealChat(qint64 chatID, bool sealed);
    // The same for chats that are all in the other state: their rows in one statement, then all
    // of their messages in one more.
    void resealChats(const QList<qint64> &chatIDs, bool sealed);
    // The SQL function reseal(value, from, to): seal(revealForRewrite(value, from), to). A failure
    // fails the statement; the error itself is kept for throwLastError().
    static void resealFunction(sqlite3_context *context, int count, sqlite3_value **values);
    // reveal(), except that a sealed value that is not Base64 is returned as it stands.
    QString revealForRewrite(const QString &stored, bool sealed) const;
    // m_cipher, made at the first call; only while the vault key is set.
    Crypto::AESGCMKeyContext &cipher() const;
    bool sealedFlag(const QString &sql, qint64 id);

    // ---- Folders, chats and messages (database_rows.cpp) ----

    // The opening of a statement over a node's subtree: the table sub(id) of the node (the first
    // parameter) and every node below it.
    static const QString subtreeSQL;
    // How many messages of the subtree of a folder the search index holds.
    qint64 indexedMessagesUnder(qint64 nodeID);
    // How many messages of one chat the search index holds.
    qint64 indexedMessagesOf(qint64 chatID);
    // SHA-256 of the UTF-8 bytes in lower-case hexadecimal.
    static QString fingerprint(const QString &text);
    // The chat's messages WHERE chat_id=? and `condition` (with its ORDER BY; " ORDER BY id" when
    // empty) holds for `values`, revealed.
    QList<Message> readMessages(qint64 chatID, const QString &condition, const QList<DBValue> &values);

    // ---- Search (database_search.cpp) ----

    // The title hits and message hits of the sealed chats, opened in memory.
    std::pair<QList<SearchHit>, QList<SearchHit>> searchSealed(const QString &term);
    // search() inside its read transaction.
    QList<SearchHit> searchWithin(const QString &term);
    // The text around the first occurrence of the term (given folded), ignoring case and
    // diacritics: up to 40 user-perceived characters on each side ("…" where text is left out)
    // and the match, as written, between U+0002 and U+0003 (the text's own U+0002 and U+0003 read
    // U+FFFD). Nothing when the term does not occur.
    static std::optional<QString> snippet(const QString &text, const QString &foldedTerm);

    sqlite3 *m_handle = nullptr;
    QHash<QString, sqlite3_stmt *> m_statements;
    std::exception_ptr m_functionError;
    std::optional<SecretKey> m_vaultKey;
    // The cipher under the vault key for seal() and reveal(), made at their first use and gone
    // with the key (which cleanses its key schedule).
    mutable std::unique_ptr<Crypto::AESGCMKeyContext> m_cipher;
    QString m_path;
    bool m_unusedSpaceClear = false;
};
