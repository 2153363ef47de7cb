#include "app/app_model.h"

#include "app/agent_identity.h"
#include "app/locked_away.h"
#include "app/prompt_assembly.h"
#include "app/script_context.h"
#include "engines/inference_engine.h"
#include "engines/model_store.h"
#include "engines/speech_engine.h"
#include "platform/session_events.h"
#include "storage/database.h"
#include "storage/image_store.h"

#include <algorithm>
#include <limits>

namespace {

// Whether the two lists show the same messages once hidden ones are left out, without building
// either list.
bool sameVisible(const QList<Message> &a, const QList<Message> &b)
{
    auto i = a.cbegin();
    auto j = b.cbegin();
    for (;;) {
        while (i != a.cend() && i->hidden)
            ++i;
        while (j != b.cend() && j->hidden)
            ++j;
        if (i == a.cend() || j == b.cend())
            return i == a.cend() && j == b.cend();
        if (!(*i == *j))
            return false;
        ++i;
        ++j;
    }
}

std::optional<QString> idOf(const std::optional<ModelSpec> &spec)
{
    return spec ? std::optional<QString>(spec->id) : std::nullopt;
}

const ModelSpec *entryWithID(const QList<ModelSpec> &catalogue, const QString &id)
{
    for (const ModelSpec &spec : catalogue) {
        if (spec.id == id)
            return &spec;
    }
    return nullptr;
}

} // namespace

AppModel::AppError AppModel::AppError::modelMissing()
{
    return AppError(Kind::modelMissing, QStringLiteral("Install a chat model in Settings first"));
}

AppModel::AppError AppModel::AppError::whisperMissing()
{
    return AppError(Kind::whisperMissing, QStringLiteral("Install a dictation model in Settings first"));
}

AppModel::AppError AppModel::AppError::visionMissing(const QString &modelName)
{
    return AppError(Kind::visionMissing, QStringLiteral("Install image support for ") + modelName + QStringLiteral(" to send images"));
}

AppModel::Services AppModel::Services::production()
{
    Services services;
    services.clock = std::make_shared<SystemClock>();
    services.deviceKeyStore = DeviceKeyStore::platform();
    services.presenceCheck = PresenceCheck::platform();
    services.sessionEvents = SessionEvents::platform();
    services.catalogue = ModelSpec::all();
    services.vaultRounds = Vault::defaultRounds;
    return services;
}

AppModel::AppModel() : AppModel(Services::production()) {}

AppModel::~AppModel()
{
    // Before any member goes: a suspended task's frame may still refer to the services.
    tv::destroyTasksOf(this);
}

// ---- Published fields ----

void AppModel::setCartridges(const QList<CartridgeFile> &files)
{
    update(m_cartridges, files, &AppModel::cartridgesChanged);
}

void AppModel::setSelectedNodeID(std::optional<qint64> id)
{
    if (m_selectedNodeID == id)
        return;
    const std::optional<Node> before = selectedNode();
    m_selectedNodeID = id;
    emit selectedNodeIDChanged();
    if (selectedNode() != before)
        emit selectedNodeChanged();
}

void AppModel::setComposer(const QString &text)
{
    update(m_composer, text, &AppModel::composerChanged);
}

void AppModel::setStatus(const QString &text)
{
    update(m_status, text, &AppModel::statusChanged);
}

void AppModel::setStatusIsError(bool error)
{
    updateModelInput(m_statusIsError, error, &AppModel::statusIsErrorChanged);
}

void AppModel::setSearchTerm(const QString &term)
{
    update(m_searchTerm, term, &AppModel::searchTermChanged);
}

void AppModel::setSearchAll(bool all)
{
    update(m_searchAll, all, &AppModel::searchAllChanged);
}

void AppModel::setLockSheet(const std::optional<LockSheet> &sheet)
{
    update(m_lockSheet, sheet, &AppModel::lockSheetChanged);
}

void AppModel::setNodes(QList<Node> nodes)
{
    if (m_nodes == nodes)
        return;
    const std::optional<Node> before = selectedNode();
    m_nodes = std::move(nodes);
    m_tree.rebuild();
    emit nodesChanged();
    if (selectedNode() != before)
        emit selectedNodeChanged();
}

void AppModel::setChats(QList<Chat> chats)
{
    if (m_chats == chats)
        return;
    const std::optional<Chat> before = selectedChat();
    m_chats = std::move(chats);
    emit chatsChanged();
    if (selectedChat() != before)
        emit selectedChatChanged();
}

void AppModel::setMessages(QList<Message> messages)
{
    const bool whole = !m_olderUnread;
    if (whole && m_messages == messages)
        return;
    const bool visibleSame = whole && sameVisible(m_messages, messages);
    m_messages = std::move(messages);
    m_olderUnread.reset();
    emit messagesChanged();
    if (!visibleSame)
        emit visibleMessagesChanged();
}

void AppModel::readNewestMessages(bool keepHeld)
{
    QList<Message> newest = m_selectedChatID ? m_database->messagesBefore(*m_selectedChatID, std::nullopt, newestMessagesRead)
                                             : QList<Message>();
    if (newest.size() < newestMessagesRead || !m_selectedChatID) {
        setMessages(std::move(newest));
        return;
    }
    // The same chat again with the same newest messages: what is held stays (read or not), and
    // so do newest messages held without the older ones (those are read when asked for).
    if ((keepHeld || m_olderUnread) && !m_messages.isEmpty() && m_messages.constFirst().chatID == *m_selectedChatID && m_messages.size() >= newest.size()
        && std::equal(newest.cbegin(), newest.cend(), m_messages.cend() - newest.size()))
        return;
    m_messages = std::move(newest);
    m_olderUnread = m_selectedChatID;
    emit messagesChanged();
    emit visibleMessagesChanged();
}

void AppModel::appendMessage(const Message &message)
{
    if (!m_olderUnread) {
        QList<Message> messages = m_messages;
        messages.append(message);
        setMessages(std::move(messages));
        return;
    }
    m_messages.append(message);
    emit messagesChanged();
    if (!message.hidden)
        emit visibleMessagesChanged();
}

const QList<Message> &AppModel::messages() const
{
    if (!m_olderUnread)
        return m_messages;
    const qint64 chatID = *m_olderUnread;
    m_olderUnread.reset();
    try {
        QList<Message> older = m_database->messagesBefore(chatID, m_messages.constFirst().id, std::numeric_limits<int>::max());
        older.append(m_messages);
        m_messages = std::move(older);
    } catch (const Error &error) {
        // Only the newest stay; the error is shown as any failed read is.
        const_cast<AppModel *>(this)->report(error);
    }
    return m_messages;
}

QList<Message> AppModel::messagesBefore(std::optional<qint64> beforeID, int count) const
{
    // The held messages, when they are the selected chat's and reach far enough back.
    const bool held = !m_messages.isEmpty() && m_selectedChatID && m_messages.constFirst().chatID == *m_selectedChatID;
    if (held) {
        const auto end = beforeID ? std::lower_bound(m_messages.cbegin(), m_messages.cend(), *beforeID,
                                                     [](const Message &m, qint64 id) { return m.id < id; })
                                  : m_messages.cend();
        const qsizetype available = end - m_messages.cbegin();
        if (available >= count || !m_olderUnread)
            return QList<Message>(end - qMin<qsizetype>(available, count), end);
    }
    if (!m_selectedChatID)
        return {};
    try {
        return m_database->messagesBefore(*m_selectedChatID, beforeID, count);
    } catch (const Error &error) {
        const_cast<AppModel *>(this)->report(error);
        return {};
    }
}

QList<Message> AppModel::messagesFrom(qint64 firstID) const
{
    const bool held = !m_messages.isEmpty() && m_selectedChatID && m_messages.constFirst().chatID == *m_selectedChatID;
    if (held && (!m_olderUnread || m_messages.constFirst().id <= firstID)) {
        const auto first = std::lower_bound(m_messages.cbegin(), m_messages.cend(), firstID,
                                            [](const Message &m, qint64 id) { return m.id < id; });
        return QList<Message>(first, m_messages.cend());
    }
    if (!m_selectedChatID)
        return {};
    try {
        return m_database->messagesFrom(*m_selectedChatID, firstID);
    } catch (const Error &error) {
        const_cast<AppModel *>(this)->report(error);
        return {};
    }
}

void AppModel::setSelectedChatID(std::optional<qint64> id)
{
    if (m_selectedChatID == id)
        return;
    const std::optional<Chat> before = selectedChat();
    m_selectedChatID = id;
    emit selectedChatIDChanged();
    if (selectedChat() != before)
        emit selectedChatChanged();
    restartTicks();
}

void AppModel::setPendingImage(std::optional<QString> name)
{
    update(m_pendingImage, std::move(name), &AppModel::pendingImageChanged);
}

void AppModel::setIsGenerating(bool on)
{
    updateModelInput(m_isGenerating, on, &AppModel::isGeneratingChanged);
}

void AppModel::setIsRecording(bool on)
{
    updateModelInput(m_isRecording, on, &AppModel::isRecordingChanged);
}

void AppModel::setIsTranscribing(bool on)
{
    updateModelInput(m_isTranscribing, on, &AppModel::isTranscribingChanged);
}

void AppModel::setBusyModelID(std::optional<QString> id)
{
    updateModelInput(m_busyModelID, std::move(id), &AppModel::busyModelIDChanged);
}

void AppModel::setSelectedModelID(const QString &id)
{
    updateModelInput(m_selectedModelID, id, &AppModel::selectedModelIDChanged);
}

void AppModel::setSelectedWhisperModelID(const QString &id)
{
    updateModelInput(m_selectedWhisperModelID, id, &AppModel::selectedWhisperModelIDChanged);
}

void AppModel::setUnlockedFolderIDs(QSet<qint64> ids)
{
    update(m_unlockedFolderIDs, std::move(ids), &AppModel::unlockedFolderIDsChanged);
}

void AppModel::setSearchHits(QList<SearchHit> hits)
{
    // Hits carry no equality of their own (they are identified by id); here every field counts.
    const auto same = [](const SearchHit &a, const SearchHit &b) {
        return a.id == b.id && a.chatID == b.chatID && a.chatTitle == b.chatTitle && a.snippet == b.snippet;
    };
    if (std::equal(m_searchHits.cbegin(), m_searchHits.cend(), hits.cbegin(), hits.cend(), same))
        return;
    m_searchHits = std::move(hits);
    emit searchHitsChanged();
}

void AppModel::setVaultKey(std::optional<SecretKey> key)
{
    m_database->setVaultKey(key);
    m_imageStore->setVaultKey(key);
    m_vaultKey = std::move(key);
    update(m_isUnlocked, m_vaultKey.has_value(), &AppModel::isUnlockedChanged);
}

void AppModel::report(const Error &error)
{
    setStatus(error.message());
    setStatusIsError(true);
}

void AppModel::showStatus(const QString &text)
{
    setStatusIsError(false);
    setStatus(text);
}

// ---- Derived state ----

std::optional<Node> AppModel::selectedNode() const
{
    const Node *node = m_tree.find(m_selectedNodeID);
    return node ? std::optional<Node>(*node) : std::nullopt;
}

std::optional<Chat> AppModel::selectedChat() const
{
    const Chat *selected = chat(m_selectedChatID);
    return selected ? std::optional<Chat>(*selected) : std::nullopt;
}

QList<Message> AppModel::visibleMessages() const
{
    const QList<Message> &all = messages();
    QList<Message> visible;
    visible.reserve(all.size());
    for (const Message &message : all) {
        if (!message.hidden)
            visible.append(message);
    }
    return visible;
}

QList<ModelSpec> AppModel::installedModels(ModelSpec::Role role) const
{
    QList<ModelSpec> installed;
    for (const ModelSpec &spec : m_services.catalogue) {
        if (spec.role == role && m_modelStore->isInstalled(spec))
            installed.append(spec);
    }
    return installed;
}

QList<ModelSpec> AppModel::installedChatModels() const
{
    return installedModels(ModelSpec::Role::chat);
}

QList<ModelSpec> AppModel::installedTranscriptionModels() const
{
    return installedModels(ModelSpec::Role::transcription);
}

std::optional<ModelSpec> AppModel::languageModel() const
{
    // The first installed chat model with the id is the first chat entry with it that is
    // installed; looking at that one alone reads one file size, not one per entry.
    for (const ModelSpec &spec : m_services.catalogue) {
        if (spec.role == ModelSpec::Role::chat && spec.id == m_selectedModelID && m_modelStore->isInstalled(spec))
            return spec;
    }
    return std::nullopt;
}

std::optional<ModelSpec> AppModel::whisperModel() const
{
    for (const ModelSpec &spec : m_services.catalogue) {
        if (spec.role == ModelSpec::Role::transcription && spec.id == m_selectedWhisperModelID && m_modelStore->isInstalled(spec))
            return spec;
    }
    return std::nullopt;
}

bool AppModel::isBusy() const
{
    return m_isGenerating || m_isRecording || m_isTranscribing || m_busyModelID.has_value();
}

std::optional<ModelSpec> AppModel::projectorOf(const ModelSpec &chatModel) const
{
    QString wanted = chatModel.id;
    wanted.remove(QStringLiteral("-abliterated"));
    wanted += QStringLiteral("-vision");
    for (const ModelSpec &spec : m_services.catalogue) {
        if (spec.role == ModelSpec::Role::vision && spec.id == wanted)
            return spec;
    }
    return std::nullopt;
}

QList<ModelSpec> AppModel::missingModels() const
{
    QList<ModelSpec> missing;
    if (const std::optional<ModelSpec> chatModel = languageModel()) {
        const std::optional<ModelSpec> projector = projectorOf(*chatModel);
        if (projector && !m_modelStore->isInstalled(*projector))
            missing.append(*projector);
    } else if (const ModelSpec *fallback = entryWithID(m_services.catalogue, QStringLiteral("qwen-0.8b"))) {
        missing.append(*fallback);
    }
    if (!whisperModel()) {
        if (const ModelSpec *fallback = entryWithID(m_services.catalogue, QStringLiteral("whisper-base")))
            missing.append(*fallback);
    }
    return missing;
}

AppModel::Readiness AppModel::readiness() const
{
    if (m_statusIsError)
        return Readiness::error;
    if (isBusy())
        return Readiness::busy;
    if (!languageModel())
        return Readiness::noChatModel;
    if (!missingModels().isEmpty())
        return Readiness::modelsMissing;
    return Readiness::ready;
}

AppModel::ModelState AppModel::modelState() const
{
    ModelState state;
    state.languageModel = idOf(languageModel());
    state.whisperModel = idOf(whisperModel());
    for (const ModelSpec &spec : missingModels())
        state.missingModels.append(spec.id);
    state.isBusy = isBusy();
    state.readiness = readiness();
    return state;
}

void AppModel::announceModels(const ModelState &before)
{
    const ModelState after = modelState();
    if (after.languageModel != before.languageModel)
        emit languageModelChanged();
    if (after.whisperModel != before.whisperModel)
        emit whisperModelChanged();
    if (after.missingModels != before.missingModels)
        emit missingModelsChanged();
    if (after.isBusy != before.isBusy)
        emit isBusyChanged();
    if (after.readiness != before.readiness)
        emit readinessChanged();
}

void AppModel::announceModelFiles(const ModelState &before)
{
    emit installedModelsChanged();
    announceModels(before);
}

// ---- Agent names and prompts ----

QString AppModel::effectiveAgentName(const std::optional<Node> &folder) const
{
    return ::effectiveAgentName(m_tree, folder ? &*folder : nullptr, m_globalAgentName);
}

QString AppModel::inheritedAgentName(const Node &folder) const
{
    return ::inheritedAgentName(m_tree, folder, m_globalAgentName);
}

QString AppModel::inheritedAgentName(const Chat &chat) const
{
    return ::inheritedAgentName(m_tree, chat, m_globalAgentName);
}

QString AppModel::effectiveAgentName(const Chat &chat) const
{
    return ::effectiveAgentName(m_tree, chat, m_globalAgentName, m_cartridgeAgentNames);
}

QString AppModel::effectivePrompt(const Chat &chat) const
{
    return ::effectivePrompt(m_tree, chat, effectiveAgentName(chat), m_globalPrompt);
}

CartridgeContext AppModel::cartridgeContext(const Chat &chat, const QList<Message> &history) const
{
    return ::cartridgeContext(chat, history, inheritedAgentName(chat), m_services.clock->now(), m_chatOpenedAt);
}

// ---- Chats deleted during this run ----

quint64 AppModel::deletionCount(qint64 chatID) const
{
    return m_chatDeletions.value(chatID) + m_erasures;
}

void AppModel::countDeletion(qint64 chatID)
{
    ++m_chatDeletions[chatID];
}
