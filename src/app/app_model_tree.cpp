#include "app/app_model.h"

#include "app/locked_away.h"
#include "engines/model_store.h"
#include "storage/database.h"
#include "storage/image_store.h"

#include <algorithm>

// ---- Selection and the pending image ----

void AppModel::selectChat(qint64 chatID)
{
    const Chat *chat = nullptr;
    for (const Chat &candidate : std::as_const(m_chats)) {
        if (candidate.id == chatID) {
            chat = &candidate;
            break;
        }
    }
    if (chat && isLockedAway(*chat))
        return;
    const std::optional<qint64> folderID = chat ? std::optional<qint64>(chat->nodeID) : std::nullopt;
    // An image attached to one chat is never carried over to another.
    if (m_selectedChatID != chatID)
        removePendingImage();
    setSelectedChatID(chatID);
    setSelectedNodeID(folderID);
    try {
        readNewestMessages(true);
    } catch (const Error &error) {
        report(error);
    }
    update(m_cartridgePreview, QString(), &AppModel::cartridgePreviewChanged);
}

void AppModel::removePendingImage()
{
    if (!m_pendingImage)
        return;
    m_imageStore->remove(*m_pendingImage);
    setPendingImage(std::nullopt);
}

void AppModel::attachImage(const QString &path)
{
    const std::optional<Chat> chat = selectedChat();
    if (!chat)
        return;
    try {
        const std::optional<ModelSpec> chatModel = languageModel();
        if (!chatModel)
            throw AppError::modelMissing();
        const std::optional<ModelSpec> projector = projectorOf(*chatModel);
        if (!projector || !m_modelStore->isInstalled(*projector))
            throw AppError::visionMissing(chatModel->name);
        const QString name = m_imageStore->importImage(path, chat->isSealed);
        removePendingImage();
        setPendingImage(name);
        showStatus(QStringLiteral("Image attached"));
    } catch (const Error &error) {
        report(error);
    }
}

// ---- Adding, renaming and settings of folders and chats ----

bool AppModel::askToOpen(std::optional<qint64> folderID)
{
    const Node *folder = m_tree.find(folderID);
    if (!folder || !isLockedAway(*folder))
        return false;
    const Node *locked = ::lockedFolder(m_tree, *folder);
    setLockSheet(LockSheet::unlock(UnlockPurpose::open(locked ? locked->id : folder->id)));
    return true;
}

std::optional<qint64> AppModel::addFolder(std::optional<qint64> parentID)
{
    if (parentID && askToOpen(parentID))
        return std::nullopt;
    try {
        const qint64 id = m_database->addNode(parentID, QStringLiteral("folder"), QStringLiteral("New folder"));
        reload();
        setSelectedNodeID(id);
        setStatusIsError(false);
        return id;
    } catch (const Error &error) {
        report(error);
        return std::nullopt;
    }
}

void AppModel::addChat(std::optional<qint64> folderID)
{
    std::optional<qint64> target = folderID ? folderID : m_selectedNodeID;
    if (!target && !m_nodes.isEmpty())
        target = m_nodes.first().id;
    if (!target || askToOpen(target))
        return;
    try {
        const qint64 id = m_database->addChat(*target, QStringLiteral("New chat"));
        reload();
        selectChat(id);
        setStatusIsError(false);
    } catch (const Error &error) {
        report(error);
    }
}

void AppModel::writeAndReload(const std::function<void()> &write)
{
    try {
        write();
        reload();
    } catch (const Error &error) {
        report(error);
    }
}

void AppModel::renameNode(qint64 folderID, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        writeAndReload([&] { m_database->renameNode(folderID, trimmed); });
}

void AppModel::renameChat(qint64 chatID, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        writeAndReload([&] { m_database->setChatFields(chatID, {{Database::Column::title, trimmed}}); });
}

void AppModel::setChatAutoSpeakReplies(qint64 chatID, bool on)
{
    writeAndReload([&] { m_database->setChatAutoSpeakReplies(chatID, on); });
}

void AppModel::setNodeAgentName(qint64 folderID, const QString &name)
{
    writeAndReload([&] { m_database->setNodeAgentName(folderID, name); });
}

void AppModel::setNodePrompt(qint64 folderID, const QString &prompt)
{
    writeAndReload([&] { m_database->setNodePrompt(folderID, prompt); });
}

void AppModel::setChatPrompt(qint64 chatID, const QString &prompt)
{
    writeAndReload([&] { m_database->setChatFields(chatID, {{Database::Column::prompt, prompt}}); });
}

bool AppModel::folderHasContents(qint64 folderID) const
{
    for (const Node &node : m_nodes) {
        if (node.parentID == folderID)
            return true;
    }
    for (const Chat &chat : m_chats) {
        if (chat.nodeID == folderID)
            return true;
    }
    return false;
}

bool AppModel::chatHasMessages(qint64 chatID)
{
    try {
        return m_database->hasMessages(chatID);
    } catch (const Error &error) {
        report(error);
        return true; // so that deleting still asks first
    }
}

// ---- Deleting and moving ----

void AppModel::deleteChat(qint64 chatID)
{
    if (m_isGenerating)
        return;
    try {
        m_database->deleteChat(chatID);
    } catch (const Error &error) {
        report(error);
        return;
    }
    countDeletion(chatID);
    // The chat is gone whatever fails next: nothing of it may stay selected.
    if (m_selectedChatID == chatID) {
        setSelectedChatID(std::nullopt);
        setMessages({});
        removePendingImage();
    }
    try {
        reload();
    } catch (const Error &error) {
        report(error);
        return;
    }
    pruneImages();
}

void AppModel::deleteFolder(qint64 folderID)
{
    if (m_isGenerating)
        return;
    const QSet<qint64> subtree = subtreeIDs(folderID);
    const QList<Chat> chatsBefore = m_chats;
    try {
        m_database->deleteNode(folderID);
    } catch (const Error &error) {
        report(error);
        return;
    }
    std::optional<qint64> selectedChatFolder;
    for (const Chat &chat : chatsBefore) {
        if (subtree.contains(chat.nodeID))
            countDeletion(chat.id);
        if (chat.id == m_selectedChatID)
            selectedChatFolder = chat.nodeID;
    }
    // What was deleted leaves the selection before anything else can fail.
    if (m_selectedNodeID && subtree.contains(*m_selectedNodeID))
        setSelectedNodeID(std::nullopt);
    if (m_selectedChatID && selectedChatFolder && subtree.contains(*selectedChatFolder)) {
        setSelectedChatID(std::nullopt);
        setMessages({});
        removePendingImage();
    }
    try {
        if (m_database->nodes().isEmpty())
            m_database->addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Inbox"));
        reload();
    } catch (const Error &error) {
        report(error);
        return;
    }
    pruneImages();
    // The deleted folder may have been the last open locked one: the key goes with it.
    forgetKeyIfAllLocked();
    if (!m_selectedNodeID)
        setSelectedNodeID(m_nodes.isEmpty() ? std::nullopt : std::optional<qint64>(m_nodes.first().id));
}

QSet<qint64> AppModel::subtreeIDs(qint64 folderID) const
{
    return m_tree.subtree(folderID);
}

void AppModel::pruneImages()
{
    QSet<QString> keeping;
    try {
        keeping = m_database->imageNames();
    } catch (const Error &error) {
        report(error);
        return;
    }
    if (m_pendingImage)
        keeping.insert(*m_pendingImage);
    m_imageStore->prune(keeping);
}

void AppModel::moveSelectedChat(qint64 folderID)
{
    if (!m_selectedChatID)
        return;
    const qint64 chatID = *m_selectedChatID;
    // The move is committed before the index's merge and the vacuum, which can still fail: the
    // images and the lists then follow what is stored, as after a move that went through.
    std::optional<Error> failure = attempt([&] { m_database->moveChat(chatID, folderID); });
    followStoredSeal(failure);
    if (const Chat *moved = chat(chatID); moved && moved->nodeID == folderID) {
        m_cartridgeAgentNames.remove(chatID);
        setSelectedNodeID(folderID);
        restartTicks();
    }
    if (failure)
        report(*failure);
}

// ---- Search ----

void AppModel::search()
{
    const QString term = m_searchTerm.trimmed();
    if (term.isEmpty()) {
        setSearchHits({});
        return;
    }
    QList<SearchHit> found;
    try {
        found = m_database->search(term);
    } catch (const Error &error) {
        report(error);
        return;
    }
    QHash<qint64, const Chat *> chats;
    chats.reserve(m_chats.size());
    for (const Chat &chat : std::as_const(m_chats))
        chats.insert(chat.id, &chat);
    const bool everywhere = m_searchAll || !m_selectedNodeID;
    const QSet<qint64> below = everywhere ? QSet<qint64>() : subtreeIDs(*m_selectedNodeID);
    QList<SearchHit> hits;
    for (const SearchHit &hit : std::as_const(found)) {
        const Chat *chat = chats.value(hit.chatID);
        if (!chat || isLockedAway(*chat))
            continue;
        if (everywhere || below.contains(chat->nodeID))
            hits.append(hit);
    }
    setSearchHits(std::move(hits));
}

// ---- Locked-away rules ----

std::optional<Node> AppModel::lockedFolder(const Node &folder) const
{
    const Node *locked = ::lockedFolder(m_tree, folder);
    return locked ? std::optional<Node>(*locked) : std::nullopt;
}

bool AppModel::isLockedAway(const Node &folder) const
{
    return ::isLockedAway(m_tree, folder, m_unlockedFolderIDs);
}

bool AppModel::isLockedAway(const Chat &chat) const
{
    return ::isLockedAway(m_tree, chat, m_unlockedFolderIDs);
}

// ---- Lookups ----

const Node *AppModel::node(std::optional<qint64> id) const
{
    return m_tree.find(id);
}

const Chat *AppModel::chat(std::optional<qint64> id) const
{
    if (!id)
        return nullptr;
    const auto found = std::find_if(m_chats.begin(), m_chats.end(), [&](const Chat &chat) { return chat.id == *id; });
    return found == m_chats.end() ? nullptr : &*found;
}

bool AppModel::isChatLockedAway(std::optional<qint64> chatID) const
{
    const Chat *found = chat(chatID);
    return found && isLockedAway(*found);
}

void AppModel::matchImages()
{
    if (!m_vaultKey)
        return;
    const QSet<QString> sealed = m_database->imageNames(true);
    const QSet<QString> open = m_database->imageNames(false);
    m_imageStore->match(sealed, open);
}
