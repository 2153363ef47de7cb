#include "app/app_model.h"

#include "app/script_rules.h"
#include "storage/database.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

const QString assistantRole = QStringLiteral("assistant");

bool cancelled()
{
    return tv::currentToken().isCancelled();
}

std::chrono::milliseconds milliseconds(double seconds)
{
    return std::chrono::milliseconds(qint64(seconds * 1000.0));
}

} // namespace

// ---- Script actions ----

tv::Task<void> AppModel::perform(CartridgeResult result, Chat chat, QString trigger)
{
    if (!result.inject.value_or(QList<CartridgeInjection>()).isEmpty() || wantsReply(result)) {
        // A reply's result and a tick's result for one chat would otherwise be applied side by
        // side: each passes the cap against the same stored messages while the other's injected
        // agent messages wait on their reply hooks, and together they exceed it.
        const tv::Task<void> previous = m_scriptActions.value(chat.id);
        tv::Task<void> applying = applyScriptResult(std::move(result), chat, std::move(trigger), previous);
        m_scriptActions.insert(chat.id, applying);
        try {
            co_await applying;
        } catch (const tv::CancelledError &) {
        }
        if (const auto last = m_scriptActions.constFind(chat.id); last != m_scriptActions.cend() && last->isFinished())
            m_scriptActions.erase(last);
    }
}

tv::Task<void> AppModel::applyScriptResult(CartridgeResult result, Chat chat, QString trigger, tv::Task<void> previous)
{
    if (previous.isValid()) {
        try {
            co_await previous;
        } catch (...) {
            // However the one before ended, this one is judged on its own.
        }
    }
    const QList<CartridgeInjection> injections = result.inject.value_or(QList<CartridgeInjection>());
    const bool reply = wantsReply(result);
    // The chat's id is reused once it is deleted; injections belong to the chat this result came
    // from only. A chat locked away meanwhile gets nothing more written or shown.
    const quint64 deletions = deletionCount(chat.id);
    const auto gone = [&] { return cancelled() || deletionCount(chat.id) != deletions || isChatLockedAway(chat.id); };
    if (gone())
        co_return;
    try {
        const QList<Message> stored = m_database->messages(chat.id);
        if (reply && !replyPreconditionHolds(stored, injections))
            throw CartridgeError::rejected(QStringLiteral("respond needs a user message injected after the agent's last reply"));
        if (agentRunCapReached(stored, result)) {
            showStatus(QStringLiteral("Script paused until you reply"));
            co_return;
        }
        if (reply && m_isGenerating)
            co_return;
        for (const CartridgeInjection &injection : injections) {
            if (gone())
                co_return;
            if (injection.role == assistantRole) {
                const QString text = injection.text;
                const QString metadata = QStringLiteral(R"({"source":"cartridge"})");
                co_await saveAgentMessage(text, chat, metadata);
            } else {
                m_database->addMessage(
                    {.chatID = chat.id, .role = injection.role, .body = injection.text, .hidden = true});
            }
        }
        if (gone())
            co_return;
        if (m_selectedChatID == chat.id)
            readNewestMessages(false);
    } catch (const tv::CancelledError &) {
        // saveAgentMessage's way of saying the chat was deleted meanwhile, or the relock's
        // cancellation: nothing more is stored, and nothing is reported.
        co_return;
    } catch (const Error &error) {
        if (!gone())
            report(error);
        co_return;
    } catch (const std::exception &error) {
        if (!gone())
            report(Error(QString::fromUtf8(error.what())));
        co_return;
    }
    // An injected agent message's reply hook suspends, and a reply may have started meanwhile;
    // startReply refuses while one runs too.
    if (reply && !m_isGenerating && !gone())
        startReply(chat, trigger);
}

bool AppModel::canTick() const
{
    return !m_isGenerating && !m_isRecording && !m_isTranscribing && !m_pendingImage && m_composer.trimmed().isEmpty();
}

tv::Task<void> AppModel::runTicks(Chat chat)
{
    try {
        CartridgeContext context = cartridgeContext(chat, {});
        const std::optional<QString> noText;
        const QString noState;
        const CartridgeResult info =
            co_await CartridgeEngine::evaluate(chat.cartridgeSource, context, CartridgeHook::info, noState, noText, m_services.runner);
        tv::checkCancelled();
        if (!info.tickEvery)
            co_return;
        const double period = *info.tickEvery;
        double delay = period;
        for (;;) {
            // The clock's sleep keeps counting while the computer is suspended.
            co_await m_services.clock->sleep(milliseconds(delay));
            const std::optional<double> next = co_await tick(chat.id);
            tv::checkCancelled();
            delay = next.value_or(period);
        }
    } catch (const tv::CancelledError &) {
    } catch (const Error &error) {
        if (!cancelled())
            report(error);
    } catch (const std::exception &error) {
        if (!cancelled())
            report(Error(QString::fromUtf8(error.what())));
    }
}

tv::Task<std::optional<double>> AppModel::tick(qint64 chatID)
{
    if (!canTick())
        co_return std::nullopt;
    const Chat *found = chat(chatID);
    if (!found || found->cartridgeSource.isEmpty())
        co_return std::nullopt;
    const Chat chat = *found;
    const QString before = m_database->cartridgeState(chatID, chat.cartridgeSource);
    const QList<Message> history = m_database->messages(chatID);
    CartridgeContext context = cartridgeContext(chat, history);
    context.trigger = QStringLiteral("tick");
    const std::optional<QString> noText;
    const quint64 deletions = deletionCount(chatID);
    const CartridgeResult result =
        co_await CartridgeEngine::evaluate(chat.cartridgeSource, context, CartridgeHook::tick, before, noText, m_services.runner);
    // The user got busy, another chat was selected, the chat was deleted or everything erased, or
    // this loop was cancelled (the chat's script was replaced or removed, or its timer restarted)
    // while the hook ran: the result is stale.
    if (!canTick() || m_selectedChatID != chatID || cancelled() || deletionCount(chatID) != deletions)
        co_return result.next;
    if (m_database->cartridgeState(chatID, chat.cartridgeSource) != before)
        co_return result.next;
    if (result.state)
        m_database->setCartridgeState(chatID, *result.state, chat.cartridgeSource);
    const QString trigger = QStringLiteral("tick");
    co_await perform(result, chat, trigger);
    co_return result.next;
}

// ---- Script assignment ----

tv::Task<std::pair<QString, CartridgeResult>> AppModel::readAndTestRun(QString path, CartridgeContext context)
{
    QString source = CartridgeLibrary::readScript(path);
    const std::optional<QString> noText;
    const QString noState;
    CartridgeResult result =
        co_await CartridgeEngine::evaluate(source, context, CartridgeHook::turn, noState, noText, m_services.runner);
    co_return std::pair<QString, CartridgeResult>(std::move(source), std::move(result));
}

QString AppModel::importIntoLibrary(const QString &source, const CartridgeResult &result, const QString &path)
{
    const QString title = scriptTitle(result, path);
    m_cartridgeLibrary->saveImported(source, title, path);
    setCartridges(m_cartridgeLibrary->files());
    return title;
}

void AppModel::writeChatCartridge(qint64 chatID, const QString &source, const QString &name, const QString &agentName)
{
    m_database->setChatFields(chatID, {{Database::Column::cartridgeSource, source},
                                       {Database::Column::cartridgeName, name},
                                       {Database::Column::cartridgeAgentName, agentName},
                                       {Database::Column::cartridgeState, QString()},
                                       {Database::Column::cartridgeStateFor, QString()}});
}

tv::Task<void> AppModel::importCartridge(qint64 chatID, QString path)
{
    const Chat *found = chat(chatID);
    if (!found)
        co_return;
    const Chat chat = *found;
    const quint64 deletions = deletionCount(chatID);
    const quint64 erasures = m_erasures;
    try {
        QString source = CartridgeLibrary::readScript(path);
        const CartridgeContext context = cartridgeContext(chat, m_database->messages(chatID));
        const std::optional<QString> noText;
        const QString noState;
        const CartridgeResult result =
            co_await CartridgeEngine::evaluate(source, context, CartridgeHook::turn, noState, noText, m_services.runner);
        // Everything erased during the test run: the library is a first start's, and stays so.
        if (m_erasures != erasures)
            co_return;
        const QString title = importIntoLibrary(source, result, path);
        // A chat deleted during the test run is not the chat the script was meant for.
        if (deletionCount(chatID) != deletions)
            co_return;
        const QString agentName = result.agentName.value_or(QString());
        writeChatCartridge(chatID, source, title, agentName);
        reload();
        if (m_selectedChatID == chatID)
            restartTicks();
        update(m_cartridgePreview, result.prompt.value_or(QString()), &AppModel::cartridgePreviewChanged);
        if (agentName.isEmpty())
            m_cartridgeAgentNames.remove(chatID);
        else
            m_cartridgeAgentNames.insert(chatID, agentName);
        showStatus(QStringLiteral("Script installed for this chat"));
    } catch (const Error &error) {
        report(error);
    }
}

tv::Task<void> AppModel::importToLibrary(QString path)
{
    try {
        const CartridgeContext context =
            stubCartridgeContext(m_globalAgentName, CartridgeFile{path}.displayName(), m_services.clock->now());
        const quint64 erasures = m_erasures;
        const auto [source, result] = co_await readAndTestRun(path, context);
        if (m_erasures != erasures)
            co_return;
        importIntoLibrary(source, result, path);
        showStatus(QStringLiteral("Script added to library"));
    } catch (const Error &error) {
        report(error);
    }
}

tv::Task<std::optional<qint64>> AppModel::createChatFromCartridge(QString path, std::optional<qint64> folderID)
{
    try {
        QString source = CartridgeLibrary::readScript(path);
        if (!folderID) {
            // With no folder left, the chat goes where a first start would put it.
            if (m_nodes.isEmpty()) {
                m_database->addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Inbox"));
                reload();
            }
            const auto topInbox = std::find_if(m_nodes.cbegin(), m_nodes.cend(), [](const Node &n) {
                return !n.parentID && n.name == QLatin1String("Inbox");
            });
            const auto top = std::find_if(m_nodes.cbegin(), m_nodes.cend(), [](const Node &n) { return !n.parentID; });
            if (topInbox != m_nodes.cend())
                folderID = topInbox->id;
            else if (top != m_nodes.cend())
                folderID = top->id;
            else if (!m_nodes.isEmpty())
                folderID = m_nodes.first().id;
            else
                co_return std::nullopt;
        }
        if (askToOpen(folderID))
            co_return std::nullopt;
        const auto folder = std::find_if(m_nodes.cbegin(), m_nodes.cend(), [&](const Node &n) { return n.id == *folderID; });
        const std::optional<Node> target = folder != m_nodes.cend() ? std::optional<Node>(*folder) : std::nullopt;
        const CartridgeContext context =
            stubCartridgeContext(effectiveAgentName(target), CartridgeFile{path}.displayName(), m_services.clock->now());
        const std::optional<QString> noText;
        const QString noState;
        const quint64 erasures = m_erasures;
        const CartridgeResult result =
            co_await CartridgeEngine::evaluate(source, context, CartridgeHook::turn, noState, noText, m_services.runner);
        // Folder ids start at 1 again after an erase: the folder chosen before would now name
        // the new "Inbox".
        if (m_erasures != erasures)
            co_return std::nullopt;
        const QString title = importIntoLibrary(source, result, path);
        const qint64 chatID = m_database->addChat(*folderID, title);
        writeChatCartridge(chatID, source, title, result.agentName.value_or(QString()));
        reload();
        selectChat(chatID);
        showStatus(QStringLiteral("Chat created from ") + title);
        co_return chatID;
    } catch (const Error &error) {
        report(error);
    }
    co_return std::nullopt;
}

tv::Task<std::optional<QString>> AppModel::cartridgeProblem(QString source)
{
    // Larger than any script file may be: refused before the runner is started.
    if (source.toUtf8().size() > CartridgeLibrary::maxScriptBytes)
        co_return CartridgeError::invalidFile().message();
    try {
        const CartridgeContext context = stubCartridgeContext(m_globalAgentName, QStringLiteral("Script"), m_services.clock->now());
        const std::optional<QString> noText;
        const QString noState;
        co_await CartridgeEngine::evaluate(source, context, CartridgeHook::turn, noState, noText, m_services.runner);
    } catch (const Error &error) {
        co_return error.message();
    }
    co_return std::nullopt;
}

void AppModel::removeCartridge(qint64 chatID)
{
    try {
        writeChatCartridge(chatID, QString(), QString(), QString());
        m_cartridgeAgentNames.remove(chatID);
        update(m_cartridgePreview, QString(), &AppModel::cartridgePreviewChanged);
        reload();
    } catch (const Error &error) {
        report(error);
        return;
    }
    if (m_selectedChatID == chatID)
        restartTicks();
}

tv::Task<void> AppModel::setFolderCartridge(qint64 folderID, QString path)
{
    const auto found = std::find_if(m_nodes.cbegin(), m_nodes.cend(), [&](const Node &n) { return n.id == folderID; });
    if (found == m_nodes.cend())
        co_return;
    const Node folder = *found;
    try {
        const CartridgeContext context = stubCartridgeContext(effectiveAgentName(folder), folder.name, m_services.clock->now());
        const quint64 erasures = m_erasures;
        const auto [source, result] = co_await readAndTestRun(path, context);
        if (m_erasures != erasures)
            co_return;
        const QString title = importIntoLibrary(source, result, path);
        m_database->setNodeCartridge(
            {.nodeID = folderID, .source = source, .name = title, .agentName = result.agentName.value_or(QString())});
        m_cartridgeAgentNames.clear();
        update(m_cartridgePreview, QString(), &AppModel::cartridgePreviewChanged);
        reload();
        restartTicks();
        showStatus(QStringLiteral("Script set for ") + folder.name);
    } catch (const Error &error) {
        report(error);
    }
}

void AppModel::removeFolderCartridge(qint64 folderID)
{
    try {
        m_database->setNodeCartridge({.nodeID = folderID});
        m_cartridgeAgentNames.clear();
        update(m_cartridgePreview, QString(), &AppModel::cartridgePreviewChanged);
        reload();
    } catch (const Error &error) {
        report(error);
        return;
    }
    restartTicks();
}

std::optional<CartridgeFile> AppModel::updatedLibraryCartridge(const Node &folder) const
{
    if (folder.cartridgeSource.isEmpty())
        return std::nullopt;
    const auto file = std::find_if(m_cartridges.cbegin(), m_cartridges.cend(),
                                   [&](const CartridgeFile &f) { return f.displayName() == folder.cartridgeName; });
    if (file == m_cartridges.cend())
        return std::nullopt;
    try {
        if (CartridgeLibrary::readScript(file->url) == folder.cartridgeSource)
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return *file;
}

void AppModel::previewCartridge(qint64 chatID)
{
    const Chat *found = chat(chatID);
    if (!found || found->cartridgeSource.isEmpty())
        return;
    const Chat chat = *found;
    tv::independent([&] { return runPreview(chat); });
}

tv::Task<void> AppModel::runPreview(Chat chat)
{
    try {
        const CartridgeContext context = cartridgeContext(chat, m_database->messages(chat.id));
        const QString state = m_database->cartridgeState(chat.id, chat.cartridgeSource);
        const std::optional<QString> noText;
        const QString noState;
        const quint64 deletions = deletionCount(chat.id);
        const CartridgeResult result =
            co_await CartridgeEngine::evaluate(chat.cartridgeSource, context, CartridgeHook::turn, state, noText, m_services.runner);
        // The panel shows the selected chat's preview; a chat locked away meanwhile is hidden,
        // and a chat deleted (or everything erased) meanwhile is another chat even with its id.
        const std::optional<Chat> selected = selectedChat();
        if (!selected || selected->id != chat.id || isLockedAway(*selected) || deletionCount(chat.id) != deletions)
            co_return;
        update(m_cartridgePreview, result.prompt.value_or(QString()), &AppModel::cartridgePreviewChanged);
        setStatusIsError(false);
    } catch (const Error &error) {
        report(error);
    }
}
