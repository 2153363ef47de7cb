#include "app/app_model.h"

#include "app/generation_settings.h"
#include "engines/inference_engine.h"
#include "engines/model_store.h"
#include "engines/speech_engine.h"
#include "storage/app_paths.h"
#include "storage/database.h"
#include "storage/image_store.h"

#include <charconv>
#include <cmath>
#include <string>

namespace {

void registerTypes()
{
    qRegisterMetaType<Node>();
    qRegisterMetaType<Chat>();
    qRegisterMetaType<Message>();
    qRegisterMetaType<SearchHit>();
    qRegisterMetaType<ModelSpec>();
    qRegisterMetaType<CartridgeFile>();
    qRegisterMetaType<VaultRecord>();
    qRegisterMetaType<UnlockPurpose>();
    qRegisterMetaType<LockSheet>();
}

// The whole text as a finite number. Qt's own readers skip white space around the number and
// take "nan" and "inf"; none of that is a stored setting the program wrote.
std::optional<double> parseDouble(const QString &text)
{
    const std::string bytes = text.toStdString();
    double value = 0;
    const char *end = bytes.data() + bytes.size();
    const auto [stop, error] = std::from_chars(bytes.data(), end, value);
    if (bytes.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The whole text as a decimal integer, without white space.
std::optional<qint64> parseInteger(const QString &text)
{
    const std::string bytes = text.toStdString();
    qint64 value = 0;
    const char *end = bytes.data() + bytes.size();
    const auto [stop, error] = std::from_chars(bytes.data(), end, value);
    if (bytes.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

AppModel::AppModel(Services services, QObject *parent) : QObject(parent), m_services(std::move(services))
{
    registerTypes();
    m_chatOpenedAt = m_services.clock->now();
    // The engines first: neither touches storage, and neither can fail.
    m_inference = std::make_unique<InferenceEngine>();
    m_speech = std::make_unique<SpeechEngine>();
    try {
        openStorage();
    } catch (const Error &error) {
        throw Error(QStringLiteral("Could not open local storage: ") + error.message());
    }
    restartTicks();
    startAutoLock();
}

void AppModel::openStorage()
{
    m_database = std::make_unique<Database>(AppPaths::supportDirectory());
    m_modelStore = std::make_unique<ModelStore>(AppPaths::directory(QStringLiteral("Models")));
    m_cartridgeLibrary = std::make_unique<CartridgeLibrary>(AppPaths::supportDirectory() + QStringLiteral("/Scripts"));
    m_imageStore = std::make_unique<ImageStore>(AppPaths::directory(QStringLiteral("Images")));

    readSettings();
    m_speech->setVoiceID(m_selectedVoiceID);
    if (const std::optional<QString> stored = m_database->setting(QStringLiteral("vault"))) {
        // An unreadable record is left where it is; it is never written over.
        if (std::optional<VaultRecord> record = VaultRecord::fromJSON(stored->toUtf8()))
            update(m_vault, std::move(record), &AppModel::vaultChanged);
    }
    normalizeModelSelections();
    reload();
    setCartridges(m_cartridgeLibrary->files());
    m_imageStore->prune(m_database->imageNames());

    // The newest chat that can be shown without unlocking, and its folder; else the first such
    // folder, else any.
    const Chat *chosen = nullptr;
    for (const Chat &chat : std::as_const(m_chats)) {
        if (!chat.isSealed) {
            chosen = &chat;
            break;
        }
    }
    if (chosen) {
        const qint64 chatID = chosen->id;
        const qint64 folderID = chosen->nodeID;
        setSelectedChatID(chatID);
        setSelectedNodeID(folderID);
        readNewestMessages(true);
    } else {
        setSelectedChatID(std::nullopt);
        std::optional<qint64> folder;
        for (const Node &node : std::as_const(m_nodes)) {
            if (!node.isSealed) {
                folder = node.id;
                break;
            }
        }
        if (!folder && !m_nodes.isEmpty())
            folder = m_nodes.first().id;
        setSelectedNodeID(folder);
    }
}

void AppModel::readSettings()
{
    Database &db = *m_database;
    if (const auto prompt = db.setting(QStringLiteral("global_prompt")); prompt && !prompt->isEmpty())
        update(m_globalPrompt, *prompt, &AppModel::globalPromptChanged);
    if (const auto name = db.setting(QStringLiteral("agent_name")); name && !name->trimmed().isEmpty())
        update(m_globalAgentName, *name, &AppModel::globalAgentNameChanged);
    if (const auto text = db.setting(QStringLiteral("temperature"))) {
        if (const std::optional<double> value = parseDouble(*text); value && *value >= 0 && *value <= 1.5)
            update(m_temperature, *value, &AppModel::temperatureChanged);
    }
    if (const auto text = db.setting(QStringLiteral("max_response_tokens"))) {
        const std::optional<qint64> value = parseInteger(*text);
        if (value && isTableValue(maximumResponseSizes, *value))
            update(m_maxResponseTokens, int(*value), &AppModel::maxResponseTokensChanged);
    }
    if (const auto text = db.setting(QStringLiteral("context_tokens"))) {
        const std::optional<qint64> value = parseInteger(*text);
        if (value && isTableValue(contextSizes, *value))
            update(m_contextTokens, int(*value), &AppModel::contextTokensChanged);
    }
    if (const auto id = db.setting(QStringLiteral("model_id")))
        setSelectedModelID(*id);
    if (const auto id = db.setting(QStringLiteral("whisper_model_id")))
        setSelectedWhisperModelID(*id);
    if (const auto id = db.setting(QStringLiteral("voice_id")))
        update(m_selectedVoiceID, *id, &AppModel::selectedVoiceIDChanged);
}

void AppModel::normalizeModelSelections()
{
    if (!languageModel()) {
        const QList<ModelSpec> installed = installedChatModels();
        const QString id = installed.isEmpty() ? QString() : installed.first().id;
        setSelectedModelID(id);
        m_database->setSetting(QStringLiteral("model_id"), id);
    }
    if (!whisperModel()) {
        const QList<ModelSpec> installed = installedTranscriptionModels();
        const QString id = installed.isEmpty() ? QString() : installed.first().id;
        setSelectedWhisperModelID(id);
        m_database->setSetting(QStringLiteral("whisper_model_id"), id);
    }
}

void AppModel::reload()
{
    setNodes(m_database->nodes());

    QSet<qint64> stillLocked;
    for (const Node &node : std::as_const(m_nodes)) {
        if (node.isLocked && m_unlockedFolderIDs.contains(node.id))
            stillLocked.insert(node.id);
    }
    setUnlockedFolderIDs(std::move(stillLocked));

    QList<Chat> chats = m_database->chats();
    for (Chat &chat : chats) {
        if (!chat.cartridgeSource.isEmpty())
            continue; // a script of its own stays as read
        // In memory only: a chat without a script runs its nearest folder's.
        if (const Node *folder = m_tree.cartridgeFolder(chat.nodeID)) {
            chat.cartridgeSource = folder->cartridgeSource;
            chat.cartridgeName = folder->cartridgeName;
            chat.cartridgeAgentName = folder->cartridgeAgentName;
            chat.cartridgeFolderID = folder->id;
        } else {
            chat.cartridgeAgentName.clear();
        }
    }
    setChats(std::move(chats));

    // Older messages of a long chat are read again when they are asked for.
    if (m_selectedChatID)
        readNewestMessages(false);
}

std::optional<Node> AppModel::cartridgeFolder(std::optional<qint64> folderID) const
{
    const Node *folder = m_tree.cartridgeFolder(folderID);
    return folder ? std::optional<Node>(*folder) : std::nullopt;
}

void AppModel::restartTicks()
{
    if (m_tickTask.isValid())
        m_tickTask.cancel();
    m_tickTask = tv::Task<void>();
    m_chatOpenedAt = m_services.clock->now();
    const std::optional<Chat> chat = selectedChat();
    if (!chat || chat->cartridgeSource.isEmpty())
        return;
    // Not a child of whatever task changed the selection: the timer lives by its handle alone.
    m_tickTask = tv::independent([&] { return runTicks(*chat); });
}
