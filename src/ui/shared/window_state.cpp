#include "ui/shared/window_state.h"

#include "app/app_model.h"
#include "ui/shared/script_file.h"

#include <QMimeDatabase>
#include <QTimer>

namespace {

// A file whose extension names an image type.
bool isImageFile(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    static const QMimeDatabase mimeTypes;
    const QMimeType type = mimeTypes.mimeTypeForFile(url.fileName(), QMimeDatabase::MatchExtension);
    return type.isValid() && type.name().startsWith(QLatin1String("image/"));
}

QList<QUrl> scriptsAmong(const QList<QUrl> &urls)
{
    QList<QUrl> scripts;
    for (const QUrl &url : urls) {
        if (isScriptFile(url))
            scripts.append(url);
    }
    return scripts;
}

} // namespace

WindowState::WindowState(AppModel &model, QObject *parent) : QObject(parent), m_model(model)
{
    connect(&model, &AppModel::selectedChatIDChanged, this, [this] { setFolderIsSelected(false); });
    // The erase question belongs to the global panel: it goes when the panel does, so it never
    // comes back by itself the next time the panel opens.
    connect(this, &WindowState::settingsSheetChanged, this, [this] {
        if (!m_settingsSheet || m_settingsSheet->kind != SettingsSheet::Kind::global)
            setShowEraseConfirmation(false);
    });
}

WindowState::~WindowState()
{
    // The queue's tasks belong to this object: they stop before its members go.
    tv::destroyTasksOf(this);
}

// ---- Setters ----

void WindowState::setPane(Pane pane)
{
    update(m_pane, pane, &WindowState::paneChanged);
}

void WindowState::setRenaming(const std::optional<RenameTarget> &target)
{
    update(m_renaming, target, &WindowState::renamingChanged);
}

void WindowState::setRenameDraft(const QString &text)
{
    update(m_renameDraft, text, &WindowState::renameDraftChanged);
}

void WindowState::setPendingDeletion(const std::optional<DeleteTarget> &target)
{
    // Never compared: every assignment is announced.
    m_pendingDeletion = target;
    emit pendingDeletionChanged();
}

void WindowState::setSettingsSheet(const std::optional<SettingsSheet> &sheet)
{
    update(m_settingsSheet, sheet, &WindowState::settingsSheetChanged);
}

void WindowState::setCollapsedFolderIDs(const QSet<qint64> &ids)
{
    update(m_collapsedFolderIDs, ids, &WindowState::collapsedFolderIDsChanged);
}

void WindowState::setHoveredFolderID(std::optional<qint64> id)
{
    update(m_hoveredFolderID, id, &WindowState::hoveredFolderIDChanged);
}

void WindowState::setHoveredChatID(std::optional<qint64> id)
{
    update(m_hoveredChatID, id, &WindowState::hoveredChatIDChanged);
}

void WindowState::setFolderIsSelected(bool on)
{
    update(m_folderIsSelected, on, &WindowState::folderIsSelectedChanged);
}

void WindowState::setShowLocalInfo(bool on)
{
    update(m_showLocalInfo, on, &WindowState::showLocalInfoChanged);
}

void WindowState::setShowEraseConfirmation(bool on)
{
    update(m_showEraseConfirmation, on, &WindowState::showEraseConfirmationChanged);
}

void WindowState::setIsDropTargeted(bool on)
{
    update(m_isDropTargeted, on, &WindowState::isDropTargetedChanged);
}

void WindowState::setPendingCartridgeReplacement(const std::optional<PendingChatCartridge> &pending)
{
    update(m_pendingCartridgeReplacement, pending, &WindowState::pendingCartridgeReplacementChanged);
}

void WindowState::setPendingFolderCartridge(const std::optional<PendingFolderCartridge> &pending)
{
    update(m_pendingFolderCartridge, pending, &WindowState::pendingFolderCartridgeChanged);
}

void WindowState::setSelectedCartridgeURL(const std::optional<QUrl> &url)
{
    update(m_selectedCartridgeURL, url, &WindowState::selectedCartridgeURLChanged);
}

void WindowState::setCartridgeSourceText(const QString &text)
{
    update(m_cartridgeSourceText, text, &WindowState::cartridgeSourceTextChanged);
}

void WindowState::setCartridgeUnreadable(bool on)
{
    update(m_cartridgeUnreadable, on, &WindowState::cartridgeUnreadableChanged);
}

void WindowState::setCartridgeProblem(const std::optional<QString> &problem)
{
    update(m_cartridgeProblem, problem, &WindowState::cartridgeProblemChanged);
}

void WindowState::setShowNewCartridge(bool on)
{
    update(m_showNewCartridge, on, &WindowState::showNewCartridgeChanged);
}

void WindowState::setNewCartridgeName(const QString &name)
{
    update(m_newCartridgeName, name, &WindowState::newCartridgeNameChanged);
}

void WindowState::setShowChatCartridgeSource(bool on)
{
    update(m_showChatCartridgeSource, on, &WindowState::showChatCartridgeSourceChanged);
}

void WindowState::setShowSummary(bool on)
{
    update(m_showSummary, on, &WindowState::showSummaryChanged);
}

void WindowState::setIsInstallingSetup(bool on)
{
    update(m_isInstallingSetup, on, &WindowState::isInstallingSetupChanged);
}

void WindowState::setSkippedSetup(bool on)
{
    update(m_skippedSetup, on, &WindowState::skippedSetupChanged);
}

void WindowState::setRenameFocused(bool on)
{
    update(m_renameFocused, on, &WindowState::renameFocusedChanged);
}

void WindowState::setSearchFocused(bool on)
{
    update(m_searchFocused, on, &WindowState::searchFocusedChanged);
}

// ---- Set-up, selection and folders ----

bool WindowState::showsSetup() const
{
    return m_isInstallingSetup || (m_model.installedChatModels().isEmpty() && !m_skippedSetup);
}

void WindowState::showSelectedChat()
{
    if (const std::optional<qint64> folder = m_model.selectedNodeID())
        revealFolder(*folder);
    setPane(Pane::chat);
}

void WindowState::showNewChat()
{
    showSelectedChat();
    emit newChatShown();
}

void WindowState::revealFolder(qint64 folderID)
{
    QSet<qint64> collapsed = m_collapsedFolderIDs;
    QSet<qint64> visited;
    std::optional<qint64> current = folderID;
    // Up the parents, each looked up in the list as it is now; a folder met again ends the walk,
    // as parents that form a loop in stored data would never reach the top.
    while (current && !visited.contains(*current)) {
        const Node *found = m_model.node(current);
        if (!found)
            break;
        visited.insert(*current);
        collapsed.remove(*current);
        current = found->parentID;
    }
    setCollapsedFolderIDs(collapsed);
}

// ---- Inline rename ----

void WindowState::beginRename(const RenameTarget &target, const QString &name)
{
    // A rename of something else that is still open keeps what was typed there.
    if (m_renaming && !(*m_renaming == target))
        commitRename();
    setRenameFocused(false);
    setRenaming(target);
    setRenameDraft(name);
    // The field exists once the rows show the rename form; it takes the focus on the next turn.
    QTimer::singleShot(0, this, [this, target] {
        if (m_renaming && *m_renaming == target)
            setRenameFocused(true);
    });
}

void WindowState::commitRename()
{
    if (!m_renaming)
        return;
    const RenameTarget target = *m_renaming;
    const QString name = m_renameDraft.trimmed();
    setRenaming(std::nullopt);
    setRenameFocused(false);
    if (name.isEmpty())
        return;
    switch (target.kind) {
    case RenameTarget::Kind::folder:
        m_model.renameNode(target.id, name);
        break;
    case RenameTarget::Kind::chat:
        m_model.renameChat(target.id, name);
        break;
    case RenameTarget::Kind::script:
        emit cartridgeRenameCommitted(target.url, name);
        break;
    }
}

void WindowState::cancelRename()
{
    setRenaming(std::nullopt);
    setRenameFocused(false);
}

// ---- Deletion ----

QString WindowState::deletionMessage() const
{
    const std::optional<DeleteTarget> &target = m_pendingDeletion;
    if (!target)
        return {};
    switch (target->kind) {
    case DeleteTarget::Kind::folder: {
        const Node *node = m_model.node(target->id);
        const QString name = node ? node->name : QStringLiteral("this folder");
        return QStringLiteral("Delete ") + name
               + QStringLiteral(" and all of its chats and subfolders? This cannot be undone.");
    }
    case DeleteTarget::Kind::chat: {
        const Chat *chat = m_model.chat(target->id);
        const QString title = chat ? chat->title : QStringLiteral("this chat");
        return QStringLiteral("Delete ") + title + QStringLiteral(" and its messages? This cannot be undone.");
    }
    case DeleteTarget::Kind::script:
        return QStringLiteral("Move ") + CartridgeFile{target->url.toLocalFile()}.displayName()
               + QStringLiteral(" to the Trash? Chats started from it keep their own copy.");
    }
    return {};
}

void WindowState::confirmDeletion()
{
    if (!m_pendingDeletion)
        return;
    const DeleteTarget target = *m_pendingDeletion;
    setPendingDeletion(std::nullopt);
    switch (target.kind) {
    case DeleteTarget::Kind::folder:
        if (m_model.node(target.id))
            m_model.deleteFolder(target.id);
        break;
    case DeleteTarget::Kind::chat:
        if (m_model.chat(target.id))
            m_model.deleteChat(target.id);
        break;
    case DeleteTarget::Kind::script:
        emit cartridgeDeletionConfirmed(target.url);
        break;
    }
}

// ---- Drops ----

bool WindowState::routeWindowDrop(const QList<QUrl> &urls)
{
    if (m_settingsSheet)
        return false;
    const QList<QUrl> scripts = scriptsAmong(urls);
    if (!scripts.isEmpty()) {
        if (m_pane == Pane::cartridges)
            importScripts(scripts);
        else
            startChats(scripts, m_model.selectedNodeID());
        return true;
    }
    if (m_pane != Pane::chat || !m_model.selectedChat())
        return false;
    for (const QUrl &url : urls) {
        if (isImageFile(url)) {
            m_model.attachImage(url.toLocalFile());
            return true;
        }
    }
    return false;
}

bool WindowState::routeSettingsPanelDrop(const QList<QUrl> &urls)
{
    const std::optional<SettingsSheet> &sheet = m_settingsSheet;
    if (!sheet || sheet->kind != SettingsSheet::Kind::chat)
        return false;
    for (const QUrl &url : urls) {
        if (isScriptFile(url)) {
            attachCartridge(url, sheet->targetID);
            return true;
        }
    }
    return false;
}

// ---- Script operations: one at a time, in arrival order ----

void WindowState::startChats(const QList<QUrl> &urls, std::optional<qint64> folderID)
{
    for (const QUrl &url : urls)
        enqueue({ScriptOperation::Kind::startChat, url.toLocalFile(), folderID});
}

void WindowState::importScripts(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls)
        enqueue({ScriptOperation::Kind::importToLibrary, url.toLocalFile(), std::nullopt});
}

void WindowState::handOver(const QUrl &url)
{
    enqueue({ScriptOperation::Kind::handOver, url.toLocalFile(), std::nullopt});
}

void WindowState::attachCartridge(const QUrl &url, qint64 chatID)
{
    if (!isScriptFile(url))
        return;
    if (const Chat *chat = m_model.chat(chatID); chat && !chat->cartridgeSource.isEmpty() && !chat->cartridgeFolderID) {
        setPendingCartridgeReplacement(PendingChatCartridge{chatID, url});
        return;
    }
    enqueue({ScriptOperation::Kind::importCartridge, url.toLocalFile(), chatID});
}

void WindowState::answerCartridgeReplacement(bool replace)
{
    const std::optional<PendingChatCartridge> pending = m_pendingCartridgeReplacement;
    setPendingCartridgeReplacement(std::nullopt);
    if (replace && pending)
        enqueue({ScriptOperation::Kind::importCartridge, pending->url.toLocalFile(), pending->chatID});
}

void WindowState::answerFolderCartridge(bool replace)
{
    const std::optional<PendingFolderCartridge> pending = m_pendingFolderCartridge;
    setPendingFolderCartridge(std::nullopt);
    if (replace && pending)
        enqueue({ScriptOperation::Kind::setFolderCartridge, pending->url.toLocalFile(), pending->folderID});
}

int WindowState::pendingScriptOperations() const
{
    return int(m_scriptQueue.size()) + (m_runningScriptOperation ? 1 : 0);
}

void WindowState::enqueue(ScriptOperation operation)
{
    m_scriptQueue.append(std::move(operation));
    if (!m_draining) {
        m_draining = true;
        m_drain = drainScriptOperations();
    }
}

tv::Task<void> WindowState::drainScriptOperations()
{
    while (!m_scriptQueue.isEmpty()) {
        ScriptOperation next = m_scriptQueue.takeFirst();
        m_runningScriptOperation = true;
        tv::Task<void> running = runScriptOperation(std::move(next));
        try {
            co_await running;
        } catch (const tv::CancelledError &) {
            m_runningScriptOperation = false;
            m_draining = false;
            throw;
        } catch (...) {
            // Each operation reports its own failure in the status line.
        }
        m_runningScriptOperation = false;
    }
    m_draining = false;
    emit scriptOperationsDone();
}

tv::Task<void> WindowState::runScriptOperation(ScriptOperation operation)
{
    switch (operation.kind) {
    case ScriptOperation::Kind::handOver: {
        tv::Task<std::optional<qint64>> created = m_model.createChatFromCartridge(operation.path, std::nullopt);
        co_await created;
        break;
    }
    case ScriptOperation::Kind::startChat: {
        // A folder deleted meanwhile: the chat goes where handed-over files go.
        std::optional<qint64> folder = m_model.node(operation.id) ? operation.id : std::nullopt;
        tv::Task<std::optional<qint64>> created = m_model.createChatFromCartridge(operation.path, folder);
        const std::optional<qint64> chatID = co_await created;
        if (chatID)
            showSelectedChat();
        break;
    }
    case ScriptOperation::Kind::importToLibrary: {
        tv::Task<void> imported = m_model.importToLibrary(operation.path);
        co_await imported;
        break;
    }
    case ScriptOperation::Kind::importCartridge: {
        if (!m_model.chat(operation.id))
            break;
        tv::Task<void> imported = m_model.importCartridge(*operation.id, operation.path);
        co_await imported;
        break;
    }
    case ScriptOperation::Kind::setFolderCartridge: {
        if (!m_model.node(operation.id))
            break;
        tv::Task<void> set = m_model.setFolderCartridge(*operation.id, operation.path);
        co_await set;
        break;
    }
    }
}
