/*
 * Stores text either plain or as the Base64 of an AES-GCM box, and moves chats and folders between
 * the two forms. seal() and reveal() convert single values with a cipher built from m_vaultKey,
 * and the column lists say what a change of state rewrites. moveChat() and setFolderLocked() work
 * inside a transaction: folders go row by row through reseal(), chats and messages in bulk through
 * an SQL function that calls back into the same conversions. A row's sealed flag must match the
 * form of its texts, since later reads go by that flag.
 */
#include "storage/database.h"

#include "storage/crypto.h"
#include "storage/vault.h"

#include <QSet>
#include <QStringList>

#include <sqlite3.h>

#include <stdexcept>

namespace {

// Read from the text as it stands: a character outside ASCII is never Base64.
std::optional<QByteArray> decodeBox(const QString &text)
{
    return Crypto::fromBase64Strict(QStringView(text));
}

bool isStrictBase64(const QString &text)
{
    return decodeBox(text).has_value();
}

QList<DBValue> idValue(qint64 id)
{
    return {DBValue::integer(id)};
}

} // namespace

// setChatFields() accepts only these as content, and resealChats() rewrites exactly these. A
// content column left out would keep its old form when the chat's flag flips, and would then be
// read in the wrong one.
const QList<Database::Column> &Database::chatFields()
{
    static const QList<Column> columns{Column::title, Column::prompt, Column::cartridgeSource, Column::cartridgeName,
                                       Column::cartridgeAgentName, Column::cartridgeState, Column::cartridgeStateFor,
                                       Column::summary};
    return columns;
}

const QList<Database::Column> &Database::messageFields()
{
    static const QList<Column> columns{Column::body, Column::metadata, Column::imageDescription, Column::display,
                                       Column::data};
    return columns;
}

// The name is not listed because its form depends on the locked flag as well; setFolderLocked()
// rewrites it separately.
const QList<Database::Column> &Database::nodeFields()
{
    static const QList<Column> columns{Column::prompt, Column::agentName, Column::cartridgeSource, Column::cartridgeName,
                                       Column::cartridgeAgentName};
    return columns;
}

QString Database::sqlName(Table table)
{
    switch (table) {
    case Table::nodes:
        return QStringLiteral("nodes");
    case Table::chats:
        return QStringLiteral("chats");
    case Table::messages:
        return QStringLiteral("messages");
    }
    throw std::invalid_argument("unknown table");
}

// SQL cannot bind a table or column name as a parameter, so statements are assembled from these
// fixed names.
QString Database::sqlName(Column column)
{
    switch (column) {
    case Column::name: return QStringLiteral("name");
    case Column::prompt: return QStringLiteral("prompt");
    case Column::agentName: return QStringLiteral("agent_name");
    case Column::cartridgeSource: return QStringLiteral("cartridge_source");
    case Column::cartridgeName: return QStringLiteral("cartridge_name");
    case Column::cartridgeAgentName: return QStringLiteral("cartridge_agent_name");
    case Column::title: return QStringLiteral("title");
    case Column::autoSpeakReplies: return QStringLiteral("auto_speak_replies");
    case Column::cartridgeState: return QStringLiteral("cartridge_state");
    case Column::cartridgeStateFor: return QStringLiteral("cartridge_state_for");
    case Column::summary: return QStringLiteral("summary");
    case Column::summaryThroughID: return QStringLiteral("summary_through_id");
    case Column::body: return QStringLiteral("body");
    case Column::metadata: return QStringLiteral("metadata");
    case Column::imageDescription: return QStringLiteral("image_description");
    case Column::display: return QStringLiteral("display");
    case Column::data: return QStringLiteral("data");
    }
    throw std::invalid_argument("unknown column");
}

// Needs m_vaultKey to be set, which seal() and reveal() check first. Only the presence of the kept
// context is tested here, so it has to be dropped whenever the key changes.
Crypto::AESGCMKeyContext &Database::cipher() const
{
    if (!m_cipher)
        m_cipher = std::make_unique<Crypto::AESGCMKeyContext>(*m_vaultKey);
    return *m_cipher;
}

QString Database::seal(const QString &text, bool sealed) const
{
    // Empty text stays empty even in a sealed row, so it needs no key and reads the same with or
    // without one.
    if (!sealed || text.isEmpty())
        return text;
    if (!m_vaultKey)
        throw VaultError::locked();
    QByteArray plain = text.toUtf8();
    const QByteArray box = cipher().seal(plain);
    SecretKey::wipe(plain);
    return Crypto::toBase64Text(box);
}

QString Database::reveal(const QString &stored, bool sealed) const
{
    if (!sealed || stored.isEmpty())
        return stored;
    if (!m_vaultKey)
        throw VaultError::locked();
    const std::optional<QByteArray> box = decodeBox(stored);
    // Two failures are kept apart: what is not Base64 reads as empty, while Base64 that the key
    // does not open throws, so a wrong key is not mistaken for an empty text.
    if (!box)
        return QString();
    auto plain = cipher().open(*box);
    if (!plain)
        throw CryptoError::decryptionFailed();
    const QString text = textFromUtf8(*plain);
    SecretKey::wipe(*plain);
    return text;
}

QString Database::revealForRewrite(const QString &stored, bool sealed) const
{
    // A sealed value that is not Base64 at all cannot be opened; it reads "" for display, but a
    // rewrite carries it over as it stands rather than destroying what it cannot read.
    if (sealed && !stored.isEmpty() && m_vaultKey && !isStrictBase64(stored))
        return stored;
    return reveal(stored, sealed);
}

// An id with no row counts as not sealed.
bool Database::sealedFlag(const QString &sql, qint64 id)
{
    const QList<bool> flags = query(sql, idValue(id), [](const Row &row) { return row.flag(0); });
    return !flags.isEmpty() && flags.first();
}

bool Database::isChatSealed(qint64 chatID)
{
    return sealedFlag(QStringLiteral("SELECT sealed FROM chats WHERE id=?"), chatID);
}

bool Database::isNodeSealed(qint64 nodeID)
{
    return sealedFlag(QStringLiteral("SELECT sealed FROM nodes WHERE id=?"), nodeID);
}

bool Database::isMessageSealed(qint64 messageID)
{
    return sealedFlag(QStringLiteral("SELECT c.sealed FROM messages m JOIN chats c ON c.id=m.chat_id WHERE m.id=?"),
                      messageID);
}

// A missing row gives an empty string, which reveal() returns without needing the key.
QString Database::field(Table table, Column column, qint64 id, bool sealed)
{
    const QList<QString> values =
        query(QStringLiteral("SELECT ") + sqlName(column) + QStringLiteral(" FROM ") + sqlName(table)
                  + QStringLiteral(" WHERE id=?"),
              idValue(id), [](const Row &row) { return row.text(0); });
    return reveal(values.value(0), sealed);
}

void Database::setChatFields(qint64 chatID, const QList<std::pair<Column, QString>> &fields,
                             const QList<std::pair<Column, DBValue>> &extra)
{
    // Content columns are sealed, the others never: a caller cannot mix them up.
    for (const auto &[column, text] : fields) {
        if (!chatFields().contains(column))
            throw std::invalid_argument("not a content column of chats");
    }
    for (const auto &[column, value] : extra) {
        if (column != Column::summaryThroughID && column != Column::autoSpeakReplies)
            throw std::invalid_argument("not a plain column of chats");
    }
    if (fields.isEmpty() && extra.isEmpty())
        throw std::invalid_argument("no column to write");

    const bool sealed = isChatSealed(chatID);
    QList<DBValue> values;
    QStringList columns;
    for (const auto &[column, text] : fields) {
        values << DBValue::text(seal(text, sealed));
        columns << sqlName(column) + QStringLiteral("=?");
    }
    for (const auto &[column, value] : extra) {
        values << value;
        columns << sqlName(column) + QStringLiteral("=?");
    }
    // Placeholders are filled by position, so values and columns grow together and the id comes
    // last. A summary with the through id 42 gives "summary=?, summary_through_id=?" and the
    // values text, 42, chat id.
    values << DBValue::integer(chatID);
    execute(QStringLiteral("UPDATE chats SET ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id=?"),
            values);
}

// Opens the listed columns in the state "from" and writes them back in the state "to", in a single
// UPDATE. The row's flags are left alone, so the caller must set them in the same transaction. An
// unknown id changes nothing.
void Database::reseal(Table table, qint64 id, const QList<Column> &fields, bool from, bool to)
{
    QStringList names;
    for (Column column : fields)
        names << sqlName(column);
    const QList<QStringList> rows =
        query(QStringLiteral("SELECT ") + names.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + sqlName(table)
                  + QStringLiteral(" WHERE id=?"),
              idValue(id), [&](const Row &row) {
                  QStringList texts;
                  for (int i = 0; i < names.size(); ++i)
                      texts << row.text(i);
                  return texts;
              });
    if (rows.isEmpty())
        return;
    QList<DBValue> values;
    for (const QString &stored : rows.first())
        values << DBValue::text(seal(revealForRewrite(stored, from), to));
    values << DBValue::integer(id);
    for (QString &name : names)
        name += QStringLiteral("=?");
    execute(QStringLiteral("UPDATE ") + sqlName(table) + QStringLiteral(" SET ") + names.join(QStringLiteral(", "))
                + QStringLiteral(" WHERE id=?"),
            values);
}

// Body of the SQL function reseal(value, from, to) that resealChats() uses in its statements. The
// Database arrives as the function's user data, so it must outlive the registration.
void Database::resealFunction(sqlite3_context *context, int, sqlite3_value **values)
{
    auto *database = static_cast<Database *>(sqlite3_user_data(context));
    try {
        // The text has to be fetched before its size: the first call may convert the value to
        // UTF-8, and the size then counts those bytes.
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_value_text(values[0]));
        const int size = sqlite3_value_bytes(values[0]);
        const bool from = sqlite3_value_int(values[1]) != 0;
        const bool to = sqlite3_value_int(values[2]) != 0;
        // Read as every row decoder reads a text column (NULL gives ""), so that the value
        // written is the one a read and a write of the row would give.
        const QString stored = bytes ? textFromUtf8(QByteArrayView(bytes, size)) : QString();
        const QByteArray result = database->seal(database->revealForRewrite(stored, from), to).toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, since result is destroyed when this
        // block ends.
        sqlite3_result_text64(context, result.constData(), sqlite3_uint64(result.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        // No exception may pass through SQLite's C frames. The exception itself is kept in
        // m_functionError, as the SQLite error carries only a message; that error makes the
        // running statement fail.
        database->m_functionError = std::current_exception();
        sqlite3_result_error(context, "a value could not be resealed", -1);
    }
}

void Database::resealChat(qint64 chatID, bool sealed)
{
    if (isChatSealed(chatID) != sealed)
        resealChats({chatID}, sealed);
}

// The chats passed in must be in the opposite state, because the old state is taken to be !sealed.
// A chat already sealed and passed with sealed=true would have its Base64 sealed a second time.
// Two statements run, so the caller holds the transaction.
void Database::resealChats(const QList<qint64> &chatIDs, bool sealed)
{
    if (chatIDs.isEmpty())
        return;
    // A statement that writes gives the full-text index a savepoint, at which it writes out what
    // it holds as a segment of its own and merges: one statement for each message would make
    // that thousands of segments. The ids go in as one JSON array of integers.
    QStringList ids;
    for (qint64 id : chatIDs)
        ids << QString::number(id);
    const QString idList = u'[' + ids.join(u',') + u']';
    const auto resealed = [](const QList<Column> &columns) {
        QStringList assignments;
        for (Column column : columns)
            assignments << sqlName(column) + QStringLiteral("=reseal(") + sqlName(column) + QStringLiteral(", ?1, ?2)");
        return assignments.join(QStringLiteral(", "));
    };
    // ?1 is the old state, ?2 the new one and ?3 the id list. Sealing chats 4 and 9 binds 0, 1 and
    // "[4,9]", and a column reads "title=reseal(title, ?1, ?2)".
    const QList<DBValue> values{DBValue::boolean(!sealed), DBValue::boolean(sealed), DBValue::text(idList)};
    // The chats' flags first, in the same statement as their fields, so that the index trigger
    // sees the new state when each message is rewritten.
    execute(QStringLiteral("UPDATE chats SET sealed=?2, ") + resealed(chatFields())
                + QStringLiteral(" WHERE id IN (SELECT value FROM json_each(?3))"),
            values);
    execute(QStringLiteral("UPDATE messages SET ") + resealed(messageFields())
                + QStringLiteral(" WHERE chat_id IN (SELECT value FROM json_each(?3))"),
            values);
}

void Database::moveChat(qint64 chatID, qint64 folderID)
{
    const bool target = isNodeSealed(folderID);
    const bool current = isChatSealed(chatID);
    // Crossing the boundary rewrites the chat, which needs the key even when its values are all
    // empty, so that the outcome never depends on the content.
    if (target != current && !m_vaultKey)
        throw VaultError::locked();
    // Open to sealed counts the indexed messages and clears up afterwards; sealed to open only
    // rewrites; with equal states just node_id changes.
    const bool sealing = target && !current;
    transaction([&] {
        // Sealing takes the chat's messages out of the search index; opening only adds them.
        changeRemovingFromIndex(sealing ? indexedMessagesOf(chatID) : 0, [&] {
            execute(QStringLiteral("UPDATE chats SET node_id=? WHERE id=?"), {DBValue::integer(folderID), DBValue::integer(chatID)});
            resealChat(chatID, target);
        });
    });
    if (sealing)
        clearUnusedSpaceOnce();
}

void Database::setFolderLocked(qint64 folderID, bool locked)
{
    // The key is required up front, even if the call then turns out to change nothing.
    if (!m_vaultKey)
        throw VaultError::locked();
    struct Flags {
        bool locked = false;
        bool sealed = false;
    };
    auto flagsOf = [this](qint64 id) {
        return query(QStringLiteral("SELECT locked, sealed FROM nodes WHERE id=?"), idValue(id),
                     [](const Row &row) { return Flags{row.flag(0), row.flag(1)}; });
    };
    const QList<Flags> own = flagsOf(folderID);
    if (own.isEmpty())
        return;
    // A folder that is locked, or lies under a locked one, is sealed already. Unlocking in turn
    // works only on the folder that carries the lock, not on one inside it.
    if (locked && own.first().sealed)
        return;
    if (!locked && !own.first().locked)
        return;

    const QList<qint64> subtree = query(subtreeSQL + QStringLiteral("SELECT id FROM sub"), idValue(folderID),
                                        [](const Row &row) { return row.integer(0); });
    const auto rewriteSubtree = [&] {
        QList<qint64> chatsToReseal;
        for (qint64 node : subtree) {
            // The old flags tell how the stored values are to be opened, so they must be read
            // before the UPDATE below replaces them.
            const Flags old = flagsOf(node).value(0);
            const QString name = revealForRewrite(
                query(QStringLiteral("SELECT name FROM nodes WHERE id=?"), idValue(node), [](const Row &row) { return row.text(0); }).value(0),
                old.sealed && !old.locked);
            reseal(Table::nodes, node, nodeFields(), old.sealed, locked);
            // Only the top folder keeps a plain name and the locked flag. Say 3 lies under 2 and
            // was locked earlier: locking 2 gives 2 locked=1, sealed=1 and 3 locked=0, sealed=1
            // with its name now sealed. The earlier lock is absorbed, so unlocking 2 opens 3 as
            // well.
            const QString storedName = seal(name, locked && node != folderID);
            execute(QStringLiteral("UPDATE nodes SET name=?, locked=?, sealed=? WHERE id=?"),
                    {DBValue::text(storedName), DBValue::boolean(locked && node == folderID), DBValue::boolean(locked),
                     DBValue::integer(node)});
            // Chats already in the new state (those of a folder locked earlier) stay as they are.
            forEachRow(QStringLiteral("SELECT id, sealed FROM chats WHERE node_id=?"), idValue(node), [&](const Row &row) {
                if (row.flag(1) != locked)
                    chatsToReseal.append(row.integer(0));
            });
        }
        // Run after the loop, so the whole subtree's chats take two statements instead of two for
        // each folder.
        resealChats(chatsToReseal, locked);
    };
    // A lock takes the subtree's messages out of the index inside its transaction; an unlock only
    // adds them back and takes away nothing but sealed values.
    transaction([&] { changeRemovingFromIndex(locked ? indexedMessagesUnder(folderID) : 0, rewriteSubtree); });
    if (locked)
        clearUnusedSpaceOnce();
}

QSet<QString> Database::imageNames(bool sealed)
{
    // A name used in both an open and a sealed chat appears in both sets.
    const QList<QString> names =
        query(QStringLiteral("SELECT m.image FROM messages m JOIN chats c ON c.id=m.chat_id WHERE m.image<>'' AND c.sealed=?"),
              {DBValue::boolean(sealed)}, [](const Row &row) { return row.text(0); });
    return QSet<QString>(names.begin(), names.end());
}

void Database::storeNewVault(const VaultRecord &record)
{
    // Check and insert share one transaction, so the checks still hold when the record is written.
    transaction([&] {
        const bool exists = !query(QStringLiteral("SELECT 1 FROM settings WHERE key='vault'"), {},
                                   [](const Row &) { return true; })
                                 .isEmpty();
        // Sealed or locked rows block a new record even when no vault is stored.
        const bool anySealed =
            !query(QStringLiteral("SELECT 1 FROM nodes WHERE sealed<>0 OR locked<>0 UNION ALL SELECT 1 FROM chats WHERE sealed<>0 LIMIT 1"),
                   {}, [](const Row &) { return true; })
                 .isEmpty();
        if (exists || anySealed)
            throw VaultError::alreadyExists();
        execute(QStringLiteral("INSERT INTO settings(key,value) VALUES('vault',?)"),
                {DBValue::text(QString::fromUtf8(record.toJSON()))});
    });
}
