/*
 * Reads and writes folder, chat and message rows, passing content through seal() on the way in and
 * reveal() on the way out. Whether a text is sealed comes from the row's own flag or, for a
 * message, from its chat, so the writers of content look that flag up before they build their
 * statement. Lists of folders and chats put a fallback in place of what cannot be opened, while
 * message reads throw when the key is absent. Deletions count the indexed messages first, change
 * the rows inside a transaction and call clearUnusedSpaceOnce() after it.
 */
#include "storage/database.h"

#include "storage/chat.h"
#include "storage/crypto.h"
#include "storage/message.h"
#include "storage/node.h"
#include "storage/vault.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <limits>

namespace {

// Folder and chat lists never fail on content: what does not open reads as the fallback.
template <typename Reveal>
QString openedOr(const Reveal &reveal, const QString &stored, bool sealed, const QString &fallback)
{
    // The catch sits around a single value, so one that cannot be opened costs its own text and
    // not the rest of the row or list.
    try {
        return reveal(stored, sealed);
    } catch (const Error &) {
        return fallback;
    }
}

} // namespace

QList<Node> Database::nodes()
{
    const auto reveal = [this](const QString &stored, bool sealed) { return this->reveal(stored, sealed); };
    return query(QStringLiteral("SELECT id, parent_id, kind, name, prompt, agent_name, locked, sealed, cartridge_source, "
                                "cartridge_name, cartridge_agent_name FROM nodes ORDER BY id"),
                 {}, [&](const Row &row) {
                     const bool locked = row.flag(6);
                     const bool sealed = row.flag(7);
                     Node node;
                     node.id = row.integer(0);
                     if (!row.isNull(1))
                         node.parentID = row.integer(1);
                     node.kind = row.text(2);
                     // The flags decide how the name is read: locked=1, sealed=1 is the locked
                     // folder itself, whose name is stored plain; locked=0, sealed=1 is a folder
                     // below it, whose name has to be opened. The other texts follow sealed alone,
                     // so the locked folder's prompt is still sealed.
                     node.name = openedOr(reveal, row.text(3), sealed && !locked, QStringLiteral("Locked folder"));
                     node.prompt = openedOr(reveal, row.text(4), sealed, QString());
                     node.agentName = openedOr(reveal, row.text(5), sealed, QString());
                     node.cartridgeSource = openedOr(reveal, row.text(8), sealed, QString());
                     node.cartridgeName = openedOr(reveal, row.text(9), sealed, QString());
                     node.cartridgeAgentName = openedOr(reveal, row.text(10), sealed, QString());
                     node.isLocked = locked;
                     node.isSealed = sealed;
                     return node;
                 });
}

// Newest chat first, by descending id. Without the key a sealed chat stays in the list, with its
// title replaced and its other sealed texts empty.
QList<Chat> Database::chats()
{
    const auto reveal = [this](const QString &stored, bool sealed) { return this->reveal(stored, sealed); };
    return query(QStringLiteral("SELECT id, node_id, title, prompt, auto_speak_replies, cartridge_source, cartridge_name, "
                                "cartridge_agent_name, summary, summary_through_id, sealed FROM chats ORDER BY id DESC"),
                 {}, [&](const Row &row) {
                     const bool sealed = row.flag(10);
                     Chat chat;
                     chat.id = row.integer(0);
                     chat.nodeID = row.integer(1);
                     chat.title = openedOr(reveal, row.text(2), sealed, QStringLiteral("Locked chat"));
                     chat.prompt = openedOr(reveal, row.text(3), sealed, QString());
                     chat.autoSpeakReplies = row.flag(4);
                     chat.cartridgeSource = openedOr(reveal, row.text(5), sealed, QString());
                     chat.cartridgeName = openedOr(reveal, row.text(6), sealed, QString());
                     chat.cartridgeAgentName = openedOr(reveal, row.text(7), sealed, QString());
                     chat.summary = openedOr(reveal, row.text(8), sealed, QString());
                     chat.summaryThroughID = row.integer(9);
                     chat.isSealed = sealed;
                     return chat;
                 });
}

QList<Message> Database::messages(qint64 chatID)
{
    return readMessages(chatID, QString(), {});
}

// Pages backwards through a chat. With ids 1 to 10, beforeID 8 and count 3 the query reads 7, 6, 5
// and the caller gets 5, 6, 7. Without beforeID the bound is the largest qint64, which gives the
// last messages of the chat. SQLite takes a negative LIMIT as no limit, so count bounds the page
// only from zero up.
QList<Message> Database::messagesBefore(qint64 chatID, std::optional<qint64> beforeID, int count)
{
    // The newest first through the index, turned back into id order.
    QList<Message> newest =
        readMessages(chatID, QStringLiteral(" AND id<? ORDER BY id DESC LIMIT ?"),
                     {DBValue::integer(beforeID.value_or(std::numeric_limits<qint64>::max())), DBValue::integer(count)});
    std::reverse(newest.begin(), newest.end());
    return newest;
}

QList<Message> Database::messagesFrom(qint64 chatID, qint64 firstID)
{
    return readMessages(chatID, QStringLiteral(" AND id>=? ORDER BY id"), {DBValue::integer(firstID)});
}

QList<Message> Database::imageMessages(qint64 chatID)
{
    return readMessages(chatID, QStringLiteral(" AND image>'' ORDER BY id"), {});
}

// The one reader behind the message lists. The condition is pasted directly after "WHERE
// chat_id=?", so a non-empty one must start with " AND" and bring its own ORDER BY; only an empty
// one gets the default order. The chat id fills the first placeholder, and values must match the
// remaining ones in order.
QList<Message> Database::readMessages(qint64 chatID, const QString &condition, const QList<DBValue> &values)
{
    const bool sealed = isChatSealed(chatID);
    // Checked before the query so that a sealed chat is refused even if it has no messages or only
    // empty ones; reveal() alone would throw only on a non-empty value.
    if (sealed && !m_vaultKey)
        throw VaultError::locked();
    QList<DBValue> bound{DBValue::integer(chatID)};
    bound.append(values);
    return query(QStringLiteral("SELECT id, chat_id, role, body, created_at, image, image_description, display, hidden, data "
                                "FROM messages WHERE chat_id=?")
                     + (condition.isEmpty() ? QStringLiteral(" ORDER BY id") : condition),
                 bound, [&](const Row &row) {
                     Message message;
                     message.id = row.integer(0);
                     message.chatID = chatID;
                     message.role = row.text(2);
                     // A value that fails to decrypt throws and ends the whole read; there is no
                     // fallback as in chats(). Role, time and image are stored plain.
                     message.body = reveal(row.text(3), sealed);
                     message.createdAt = row.text(4);
                     message.image = row.text(5);
                     message.imageDescription = reveal(row.text(6), sealed);
                     message.display = reveal(row.text(7), sealed);
                     message.hidden = row.flag(8);
                     message.data = reveal(row.text(9), sealed);
                     return message;
                 });
}

bool Database::hasMessages(qint64 chatID)
{
    // No content is read, so this answers for a sealed chat without the key.
    return !query(QStringLiteral("SELECT 1 FROM messages WHERE chat_id=? LIMIT 1"), {DBValue::integer(chatID)},
                  [](const Row &) { return true; })
                .isEmpty();
}

QSet<QString> Database::imageNames()
{
    const QList<QString> names = query(QStringLiteral("SELECT image FROM messages WHERE image<>''"), {},
                                       [](const Row &row) { return row.text(0); });
    return QSet<QString>(names.begin(), names.end());
}

// Hex of the SHA-256 over the UTF-8 bytes, so 64 characters whatever the length of the text.
QString Database::fingerprint(const QString &text)
{
    return QString::fromLatin1(Crypto::sha256(text.toUtf8()).toHex());
}

QString Database::cartridgeState(qint64 chatID, const QString &source)
{
    const bool sealed = isChatSealed(chatID);
    // The fingerprint is sealed like the state itself, so both reads take the same flag. If it was
    // stored for script A and source is now B, the hashes differ and the caller gets an empty
    // state.
    const QString storedFor = field(Table::chats, Column::cartridgeStateFor, chatID, sealed);
    // A state kept for another version of the script starts over; one stored without a
    // fingerprint is still handed back.
    if (!storedFor.isEmpty() && storedFor != fingerprint(source))
        return QString();
    return field(Table::chats, Column::cartridgeState, chatID, sealed);
}

// An unknown chat gives an empty text and 0, the default of through.value(0).
std::pair<QString, qint64> Database::chatSummary(qint64 chatID)
{
    const QList<qint64> through = query(QStringLiteral("SELECT summary_through_id FROM chats WHERE id=?"),
                                        {DBValue::integer(chatID)}, [](const Row &row) { return row.integer(0); });
    const bool sealed = isChatSealed(chatID);
    return {field(Table::chats, Column::summary, chatID, sealed), through.value(0)};
}

// The new folder takes its sealed flag from its parent, and the name is encrypted before it
// reaches the table. Without the key a non-empty name under a sealed parent throws before the
// insert. A folder with no parent starts open.
qint64 Database::addNode(std::optional<qint64> parentID, const QString &kind, const QString &name)
{
    const bool sealed = parentID && isNodeSealed(*parentID);
    execute(QStringLiteral("INSERT INTO nodes(parent_id, kind, name, sealed) VALUES(?,?,?,?)"),
            {parentID ? DBValue::integer(*parentID) : DBValue::null(), DBValue::text(kind), DBValue::text(seal(name, sealed)),
             DBValue::boolean(sealed)});
    return lastInsertRowID();
}

// The flag is copied from the folder onto the chat itself, because message reads and writes
// consult only the chat.
qint64 Database::addChat(qint64 nodeID, const QString &title)
{
    const bool sealed = isNodeSealed(nodeID);
    execute(QStringLiteral("INSERT INTO chats(node_id, title, sealed) VALUES(?,?,?)"),
            {DBValue::integer(nodeID), DBValue::text(seal(title, sealed)), DBValue::boolean(sealed)});
    return lastInsertRowID();
}

void Database::renameNode(qint64 nodeID, const QString &name)
{
    // The locked folder's own name stays readable; names below it are sealed.
    const QList<bool> flags = query(QStringLiteral("SELECT locked, sealed FROM nodes WHERE id=?"), {DBValue::integer(nodeID)},
                                    [](const Row &row) { return !row.flag(0) && row.flag(1); });
    const bool sealed = flags.value(0, false);
    execute(QStringLiteral("UPDATE nodes SET name=? WHERE id=?"), {DBValue::text(seal(name, sealed)), DBValue::integer(nodeID)});
}

void Database::setNodeAgentName(qint64 nodeID, const QString &agentName)
{
    // Unlike the name, this text is sealed on the locked folder too, so the sealed flag is enough.
    const bool sealed = isNodeSealed(nodeID);
    execute(QStringLiteral("UPDATE nodes SET agent_name=? WHERE id=?"),
            {DBValue::text(seal(agentName, sealed)), DBValue::integer(nodeID)});
}

void Database::setNodePrompt(qint64 nodeID, const QString &prompt)
{
    const bool sealed = isNodeSealed(nodeID);
    execute(QStringLiteral("UPDATE nodes SET prompt=? WHERE id=?"), {DBValue::text(seal(prompt, sealed)), DBValue::integer(nodeID)});
}

void Database::setNodeCartridge(const NodeCartridge &cartridge)
{
    // Unpacked by position, so this list has to follow the member order of NodeCartridge.
    const auto &[nodeID, source, name, agentName] = cartridge;
    const bool sealed = isNodeSealed(nodeID);
    const QList<DBValue> values{DBValue::text(seal(source, sealed)), DBValue::text(seal(name, sealed)),
                                DBValue::text(seal(agentName, sealed)), DBValue::integer(nodeID)};
    execute(QStringLiteral("UPDATE nodes SET cartridge_source=?, cartridge_name=?, cartridge_agent_name=? WHERE id=?"), values);
}

void Database::setChatAutoSpeakReplies(qint64 chatID, bool on)
{
    execute(QStringLiteral("UPDATE chats SET auto_speak_replies=? WHERE id=?"), {DBValue::boolean(on), DBValue::integer(chatID)});
}

Database::AddedMessage Database::addMessage(const NewMessage &message)
{
    const auto &[chatID, role, body, metadata, image, display, hidden, data] = message;
    const bool sealed = isChatSealed(chatID);
    const QString createdAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // The texts are sealed before the statement runs, so a missing key throws with nothing
    // inserted. An image description is not part of the insert; setImageDescription() writes it.
    const QString sealedBody = seal(body, sealed);
    const QString sealedMetadata = seal(metadata, sealed);
    const QString sealedDisplay = seal(display, sealed);
    const QString sealedData = seal(data, sealed);
    execute(QStringLiteral("INSERT INTO messages(chat_id, role, body, created_at, metadata, image, display, hidden, data) "
                           "VALUES(?,?,?,?,?,?,?,?,?)"),
            {DBValue::integer(chatID), DBValue::text(role), DBValue::text(sealedBody), DBValue::text(createdAt),
             DBValue::text(sealedMetadata), DBValue::text(image), DBValue::text(sealedDisplay), DBValue::boolean(hidden),
             DBValue::text(sealedData)});
    // The id must be read straight after the insert, before another insert on the connection
    // replaces it. The timestamp is the very string that was stored.
    return {lastInsertRowID(), createdAt};
}

void Database::setImageDescription(qint64 messageID, const QString &description)
{
    const bool sealed = isMessageSealed(messageID);
    execute(QStringLiteral("UPDATE messages SET image_description=? WHERE id=?"),
            {DBValue::text(seal(description, sealed)), DBValue::integer(messageID)});
}

void Database::setCartridgeState(qint64 chatID, const QString &state, const QString &source)
{
    // State and fingerprint go into one UPDATE, so that neither is stored without the other.
    setChatFields(chatID, {{Column::cartridgeState, state}, {Column::cartridgeStateFor, fingerprint(source)}});
}

void Database::setChatSummary(qint64 chatID, const QString &text, qint64 throughID)
{
    setChatFields(chatID, {{Column::summary, text}}, {{Column::summaryThroughID, DBValue::integer(throughID)}});
}

void Database::deleteChat(qint64 chatID)
{
    // The count is an argument and so is taken before the deletion; afterwards the chat row would
    // be gone and the count 0.
    transaction([&] {
        changeRemovingFromIndex(indexedMessagesOf(chatID), [&] {
            execute(QStringLiteral("DELETE FROM chats WHERE id=?"), {DBValue::integer(chatID)});
        });
    });
    clearUnusedSpaceOnce();
}

// The ids of a folder and its descendants, the folder included: with 2 under 1 and 3 under 2,
// starting at 1 gives 1, 2, 3. UNION drops ids already found, so the recursion ends even if
// parents formed a loop. The placeholder comes first in the combined statement, so the folder id
// must be bound first.
const QString Database::subtreeSQL = QStringLiteral(
    "WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT n.id FROM nodes n JOIN sub ON n.parent_id=sub.id)\n");

qint64 Database::indexedMessagesUnder(qint64 nodeID)
{
    // Only the messages of open chats that are not hidden are in the index; counted through the
    // chat index.
    return query(subtreeSQL
                     + QStringLiteral("SELECT count(*) FROM messages WHERE hidden=0 AND chat_id IN"
                                      " (SELECT id FROM chats WHERE sealed=0 AND node_id IN sub)"),
                 {DBValue::integer(nodeID)}, [](const Row &row) { return row.integer(0); })
        .value(0);
}

qint64 Database::indexedMessagesOf(qint64 chatID)
{
    // The same rule for one chat: none when it is sealed (or gone).
    return query(QStringLiteral("SELECT count(*) FROM messages WHERE hidden=0 AND"
                                " chat_id=(SELECT id FROM chats WHERE id=? AND sealed=0)"),
                 {DBValue::integer(chatID)}, [](const Row &row) { return row.integer(0); })
        .value(0);
}

void Database::deleteNode(qint64 nodeID)
{
    transaction([&] {
        changeRemovingFromIndex(indexedMessagesUnder(nodeID), [&] {
            // The subtree's messages in one statement first: through the cascade, each chat's
            // would be a statement of its own.
            execute(subtreeSQL
                        + QStringLiteral("DELETE FROM messages WHERE chat_id IN"
                                         " (SELECT id FROM chats WHERE node_id IN sub)"),
                    {DBValue::integer(nodeID)});
            // Only the top folder is named; the rows below it go through the cascade.
            execute(QStringLiteral("DELETE FROM nodes WHERE id=?"), {DBValue::integer(nodeID)});
        });
    });
    clearUnusedSpaceOnce();
}
