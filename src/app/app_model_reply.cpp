#include "app/app_model.h"

#include "app/compaction_plan.h"
#include "app/reply_prompt.h"
#include "engines/inference_engine.h"
#include "engines/model_store.h"
#include "engines/speech_engine.h"
#include "storage/database.h"
#include "storage/image_store.h"

#include <algorithm>
#include <limits>

using namespace std::chrono_literals;
using TextMessage = InferenceEngine::TextMessage;

namespace {

const QString userRole = QStringLiteral("user");
const QString assistantRole = QStringLiteral("assistant");
const QString systemRole = QStringLiteral("system");

// The shortest spacing between the starts of two partial renders.
constexpr std::chrono::milliseconds partialRenderSpacing = 250ms;

TextMessage textMessage(const QString &role, const QString &content)
{
    return {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

QList<TextMessage> asTextMessages(const QList<Message> &messages)
{
    QList<TextMessage> list;
    list.reserve(messages.size());
    for (const Message &message : messages)
        list.append(textMessage(message.role, message.transcriptText()));
    return list;
}

bool cancelled()
{
    return tv::currentToken().isCancelled();
}

} // namespace

// ---- Sending ----

void AppModel::send()
{
    const std::optional<Chat> chat = selectedChat();
    if (!chat || m_isGenerating)
        return;
    const std::optional<ModelSpec> model = languageModel();
    if (!model) {
        report(AppError::modelMissing());
        return;
    }
    const QString text = m_composer.trimmed();
    if (text.isEmpty() && !m_pendingImage)
        return;
    if (m_pendingImage) {
        const std::optional<ModelSpec> projector = projectorOf(*model);
        if (!projector || !m_modelStore->isInstalled(*projector)) {
            report(AppError::visionMissing(model->name));
            return;
        }
    }
    const QString image = m_pendingImage.value_or(QString());
    Database::AddedMessage added;
    try {
        added = m_database->addMessage({.chatID = chat->id, .role = userRole, .body = text, .image = image});
    } catch (const Error &error) {
        report(error);
        return;
    }
    Message message;
    message.id = added.id;
    message.chatID = chat->id;
    message.role = userRole;
    message.body = text;
    message.createdAt = added.createdAt;
    message.image = image;
    appendMessage(message);
    setComposer(QString());
    setPendingImage(std::nullopt);
    startReply(*chat, userRole);
}

void AppModel::startReply(const Chat &chat, const QString &trigger)
{
    // A second reply beside a running one would share the live fields and escape Stop.
    if (m_isGenerating)
        return;
    const std::optional<ModelSpec> model = languageModel();
    if (!model) {
        report(AppError::modelMissing());
        return;
    }
    setIsGenerating(true);
    m_replyChatID = chat.id;
    setStatusIsError(false);
    update(m_liveReply, QString(), &AppModel::liveReplyChanged);
    update(m_liveDisplay, QString(), &AppModel::liveDisplayChanged);
    showStatus(QStringLiteral("Loading local model…"));
    // Not a child of whatever task calls this (a finishing reply asking for the next one): the
    // new reply lives by its handle alone.
    m_generationTask = tv::independent([&] { return runReply(chat, *model, trigger); });
}

void AppModel::stopReply()
{
    if (m_generationTask.isValid())
        m_generationTask.cancel();
    m_generationTask = tv::Task<void>();
}

tv::Task<void> AppModel::runReply(Chat chat, ModelSpec model, QString trigger)
{
    std::optional<CartridgeResult> result;
    try {
        result = co_await generateReply(chat, model, trigger);
    } catch (const tv::CancelledError &) {
        showStatus(QStringLiteral("Stopped"));
    } catch (const Error &error) {
        // Whatever a stopped reply trips over on its way out (relocking drops the key as it
        // cancels) is part of the stop, not an error of its own.
        if (cancelled())
            showStatus(QStringLiteral("Stopped"));
        else
            report(error);
    } catch (const std::exception &error) {
        if (cancelled())
            showStatus(QStringLiteral("Stopped"));
        else
            report(Error(QString::fromUtf8(error.what())));
    }
    // A render still running belongs to this reply; were it let through, it would write into the
    // next reply's live display.
    if (m_partialRender.isValid())
        m_partialRender.cancel();
    update(m_liveReply, QString(), &AppModel::liveReplyChanged);
    update(m_liveDisplay, QString(), &AppModel::liveDisplayChanged);
    setIsGenerating(false);
    if (result && !cancelled()) {
        const QString next = QStringLiteral("reply");
        co_await perform(*result, chat, next);
    }
}

// ---- One reply ----

tv::Task<std::optional<CartridgeResult>> AppModel::generateReply(Chat chat, ModelSpec model, QString trigger)
{
    const qint64 chatID = chat.id;
    const quint64 deletions = deletionCount(chatID);
    // Every write after a wait checks that the chat is still the one this reply began in: its id
    // comes back for the next new chat once it is deleted.
    const auto requireSameChat = [this, chatID, deletions] {
        if (deletionCount(chatID) != deletions)
            throw tv::CancelledError();
    };

    // The previous summarising: however it ended (relocking and erasing cancel it), this reply
    // goes on; only its own cancellation while it waits stops it.
    if (m_compactionTask.isValid()) {
        showStatus(QStringLiteral("Preparing context…"));
        const tv::Task<void> compaction = m_compactionTask;
        try {
            co_await compaction;
        } catch (...) {
        }
        tv::checkCancelled();
    }

    // A script is shown the whole chat. Without one, a reply reads the chat from its newest
    // messages back, as far as the longest tail that fits the context and the prompt's system
    // texts reach: a window that grows while it may be short of them, so that a reply in a long
    // chat costs what the context holds, not what the chat does.
    std::optional<qsizetype> window;
    if (chat.cartridgeSource.isEmpty())
        window = m_replyWindow.value_or(std::max(64, m_contextTokens / 4));
    const auto readMessages = [&] {
        return window ? m_database->messagesBefore(chatID, std::nullopt, int(std::min<qsizetype>(*window, std::numeric_limits<int>::max())))
                      : m_database->messages(chatID);
    };
    QList<Message> messages = readMessages();

    // The projector of the model being loaded: the selection may have changed since the reply
    // started, and a server must never get one model's projector with another model.
    std::optional<ModelSpec> projector = projectorOf(model);
    if (projector && !m_modelStore->isInstalled(*projector))
        projector.reset();
    if (!m_modelStore->isInstalled(model))
        throw AppError::modelMissing();

    const QString folder = m_modelStore->directory() + QLatin1Char('/');
    const QString modelPath = folder + model.fileName;
    const std::optional<QString> projectorPath = projector ? std::optional<QString>(folder + projector->fileName) : std::nullopt;
    const int loadContext = m_contextTokens;
    co_await m_inference->load(modelPath, projectorPath, loadContext);

    if (projector) {
        // Every image of the chat is described once, also those before the messages read.
        const QList<Message> withImages = window ? m_database->imageMessages(chatID) : messages;
        bool described = false;
        for (const Message &message : withImages) {
            if (message.image.isEmpty() || !message.imageDescription.isEmpty())
                continue;
            showStatus(QStringLiteral("Looking at the image…"));
            const QByteArray jpeg = m_imageStore->data(message.image);
            const QString description = co_await m_inference->describeImage(jpeg);
            tv::checkCancelled();
            requireSameChat();
            m_database->setImageDescription(message.id, description);
            described = true;
        }
        // Read again only for what changed: the new descriptions.
        if (described) {
            messages = readMessages();
            if (m_selectedChatID == chatID)
                readNewestMessages(false);
        }
    }

    double temperature = m_temperature;
    int maxTokens = m_maxResponseTokens;
    bool hasOnReply = false;
    CartridgeContext context = cartridgeContext(chat, messages);
    context.trigger = trigger;
    QString state;
    QString scriptPrompt;

    if (!chat.cartridgeSource.isEmpty()) {
        showStatus(QStringLiteral("Running script…"));
        const QString stored = m_database->cartridgeState(chatID, chat.cartridgeSource);
        const std::optional<QString> noText;
        const CartridgeResult result =
            co_await CartridgeEngine::evaluate(chat.cartridgeSource, context, CartridgeHook::turn, stored, noText, m_services.runner);
        requireSameChat();
        state = result.state.value_or(QString());
        m_database->setCartridgeState(chatID, state, chat.cartridgeSource);
        scriptPrompt = result.prompt.value_or(QString());
        hasOnReply = result.hasOnReply.value_or(false);
        if (result.temperature)
            temperature = *result.temperature;
        if (result.maxTokens)
            maxTokens = int(*result.maxTokens);
        const QString agentName = result.agentName.value_or(QString());
        if (agentName.isEmpty())
            m_cartridgeAgentNames.remove(chatID);
        else
            m_cartridgeAgentNames.insert(chatID, agentName);
        m_database->setChatFields(chatID, {{Database::Column::cartridgeAgentName, agentName}});
    }

    showStatus(QStringLiteral("Preparing context…"));
    const std::pair<QString, qint64> summary = m_database->chatSummary(chatID);
    const QString basePrompt = effectivePrompt(chat);
    QString prompt;
    QList<QJsonObject> fitted;
    for (;;) {
        if (window && replyMayNeedOlderMessages(messages, *window, summary.second, std::nullopt)) {
            *window *= 2;
            messages = readMessages();
            continue;
        }
        prompt = replyPromptWithoutSummary(basePrompt, scriptPrompt, messages);
        std::optional<InferenceEngine::LatestImage> latestImage;
        const Message *newest = newestConversationMessage(messages);
        if (projector && newest && !newest->image.isEmpty()) {
            InferenceEngine::LatestImage image;
            image.jpeg = m_imageStore->data(newest->image);
            image.tokens = m_imageStore->estimatedTokens(newest->image);
            latestImage = image;
        }
        const QList<TextMessage> history = replyHistory(messages, summary.second, latestImage.has_value());
        const QString systemPrompt = withSummary(prompt, summary.first);
        const int fitContext = m_contextTokens;
        fitted = co_await m_inference->fittedMessages(systemPrompt, history, latestImage, fitContext, maxTokens);
        if (!window || !replyMayNeedOlderMessages(messages, *window, summary.second, fitted.size()))
            break;
        tv::checkCancelled();
        requireSameChat();
        *window *= 2;
        messages = readMessages();
    }

    tv::checkCancelled();
    showStatus(QStringLiteral("Generating…"));
    const std::function<void(const QString &)> onToken = [this, &chat, &context, &state, hasOnReply](const QString &piece) {
        update(m_liveReply, m_liveReply + piece, &AppModel::liveReplyChanged);
        if (hasOnReply)
            renderPartial(chat, context, state);
        else
            update(m_liveDisplay, m_liveReply, &AppModel::liveDisplayChanged);
    };
    co_await m_inference->stream(fitted, maxTokens, temperature, onToken);

    if (m_partialRender.isValid())
        m_partialRender.cancel();
    const QString text = m_liveReply.trimmed();
    if (text.isEmpty()) {
        if (m_selectedChatID == chatID)
            reload();
        showStatus(QStringLiteral("Ready"));
        co_return std::nullopt;
    }

    const QString metadata = replyMetadata(model.id, prompt, temperature, maxTokens);
    const std::optional<CartridgeResult> result = co_await saveAgentMessage(text, chat, metadata);

    // Started apart from this reply, so that a Stop pressed after the reply was stored leaves
    // the summarising running; the next reply waits for it.
    const auto compact = [&] { return compactIfNeeded(chatID, prompt, maxTokens); };
    m_compactionTask = tv::independent(compact);
    m_compactionChatID = chatID;
    if (m_selectedChatID == chatID)
        reload();
    showStatus(QStringLiteral("Ready"));
    co_return result;
}

// ---- Rendering and saving ----

void AppModel::renderPartial(const Chat &chat, const CartridgeContext &context, const QString &state)
{
    if (m_partialRender.isValid())
        return;
    const std::chrono::milliseconds now = m_services.clock->monotonic();
    if (m_lastPartialRender && now - *m_lastPartialRender < partialRenderSpacing)
        return;
    m_lastPartialRender = now;
    CartridgeContext partial = context;
    partial.partial = true;
    // Started from the stream's callback, it would otherwise be the stream's child.
    m_partialRender = tv::independent([&] { return runPartialRender(chat.cartridgeSource, partial, state, m_liveReply); });
}

tv::Task<void> AppModel::runPartialRender(QString source, CartridgeContext context, QString state, QString text)
{
    try {
        const std::optional<QString> partialText = text;
        const CartridgeResult result =
            co_await CartridgeEngine::evaluate(source, context, CartridgeHook::reply, state, partialText, m_services.runner);
        // The run is never cut short, so a render of a reply that has ended comes back anyway.
        if (result.display && !cancelled() && m_isGenerating)
            update(m_liveDisplay, *result.display, &AppModel::liveDisplayChanged);
    } catch (...) {
        // A render that fails leaves the display as it was; the final save reports the script.
    }
    m_partialRender = tv::Task<void>();
}

tv::Task<std::optional<CartridgeResult>> AppModel::saveAgentMessage(QString text, Chat chat, QString metadata)
{
    const quint64 deletions = deletionCount(chat.id);
    std::optional<CartridgeResult> result;
    std::exception_ptr hookFailure;
    if (!chat.cartridgeSource.isEmpty()) {
        try {
            const QList<Message> history = m_database->messages(chat.id);
            const CartridgeContext context = cartridgeContext(chat, history);
            const QString state = m_database->cartridgeState(chat.id, chat.cartridgeSource);
            const std::optional<QString> replyText = text;
            const CartridgeResult hook =
                co_await CartridgeEngine::evaluate(chat.cartridgeSource, context, CartridgeHook::reply, state, replyText, m_services.runner);
            if (hook.state) {
                if (deletionCount(chat.id) != deletions)
                    throw tv::CancelledError();
                m_database->setCartridgeState(chat.id, *hook.state, chat.cartridgeSource);
            }
            result = hook;
        } catch (...) {
            hookFailure = std::current_exception();
        }
    }
    // A chat deleted while the hook ran is not this message's chat any more, even if its id is;
    // one locked away meanwhile gets nothing more written into it.
    if (deletionCount(chat.id) != deletions || isChatLockedAway(chat.id))
        throw tv::CancelledError();

    const QString display = result && result->display && *result->display != text ? *result->display : QString();
    const QString data = result && result->data ? *result->data : QString();
    const Database::AddedMessage added = m_database->addMessage({.chatID = chat.id,
                                                                 .role = assistantRole,
                                                                 .body = text,
                                                                 .metadata = metadata,
                                                                 .display = display,
                                                                 .data = data});
    if (m_selectedChatID == chat.id) {
        Message message;
        message.id = added.id;
        message.chatID = chat.id;
        message.role = assistantRole;
        message.body = text;
        message.createdAt = added.createdAt;
        message.display = display;
        message.data = data;
        appendMessage(message);
    }
    if (hookFailure)
        std::rethrow_exception(hookFailure);

    // The list as it is now decides: auto-play may have been switched on while the reply ran.
    const Chat *current = this->chat(chat.id);
    if (current && current->autoSpeakReplies && m_selectedChatID == chat.id)
        m_speech->speak(display.isEmpty() ? text : display);
    co_return result;
}

// ---- Compaction ----

tv::Task<void> AppModel::compactIfNeeded(qint64 chatID, QString systemPrompt, int responseTokens)
{
    const quint64 deletions = deletionCount(chatID);
    const int contextTokens = m_contextTokens;
    const CompactionFigures figures = CompactionFigures::of(contextTokens, responseTokens);
    // Only a context lowered after the reply leaves no room; there is nothing to fit then.
    if (figures.budget <= 0)
        co_return;
    try {
        for (;;) {
            if (cancelled() || deletionCount(chatID) != deletions)
                co_return;
            const std::pair<QString, qint64> stored = m_database->chatSummary(chatID);
            const QString &summary = stored.first;
            QList<Message> candidates;
            for (const Message &message : m_database->messagesFrom(chatID, stored.second + 1)) {
                if (message.role != systemRole)
                    candidates.append(message);
            }
            const QList<TextMessage> conversation = asTextMessages(candidates);
            const qsizetype n = conversation.size();

            // Each search counts lists growing from one end until one is over its share, so no
            // count covers much more than twice the share, however long the backlog.
            using Growth = InferenceEngine::Growth;
            const QList<TextMessage> lead{textMessage(systemRole, withSummary(systemPrompt, summary))};
            if (co_await m_inference->longestWithin(lead, conversation, Growth::fromNewest, figures.limit) == n)
                co_return;

            // The newest messages that fit the keep share stay out of this pass.
            const QList<TextMessage> none;
            const qsizetype kept = co_await m_inference->longestWithin(none, conversation, Growth::fromNewest, figures.keepShare);
            const qsizetype foldable = n - kept;
            if (foldable == 0)
                co_return;

            // The oldest ones that fit the fold share go together, at least one.
            const QList<TextMessage> oldest = conversation.first(foldable);
            const qsizetype fitting = co_await m_inference->longestWithin(none, oldest, Growth::fromOldest, figures.foldShare);
            const qsizetype folded = std::min(std::max<qsizetype>(fitting, 1), foldable);

            // The request must fit the context with room for the summary: a message longer than
            // the context in tokens would otherwise fail it on every pass, and nothing after it
            // would ever be summarised. Its entries are cut shorter until it fits.
            const QList<Message> foldedMessages = candidates.first(folded);
            const QString transcript = co_await fittingTranscript(summary, foldedMessages, contextTokens, figures.summaryLength, figures.cut);
            const QString next = co_await m_inference->summarize(summary, transcript, figures.summaryLength);
            if (cancelled() || next.isEmpty() || deletionCount(chatID) != deletions)
                co_return;
            const qint64 throughID = candidates[folded - 1].id;
            m_database->setChatSummary(chatID, next, throughID);
            QList<Chat> chats = m_chats;
            for (Chat &chat : chats) {
                if (chat.id == chatID) {
                    chat.summary = next;
                    chat.summaryThroughID = throughID;
                }
            }
            setChats(std::move(chats));
        }
    } catch (...) {
        // Summarising is background work: it reports nothing, and the next reply tries again.
    }
}

tv::Task<QString> AppModel::fittingTranscript(QString summary, QList<Message> folded, int contextTokens, int summaryLength, int cut)
{
    const qint64 room = qint64(contextTokens) - summaryLength - 32;
    // A cut longer than every message cuts nothing: shortening starts from the longest.
    qsizetype longest = 1;
    for (const Message &message : folded)
        longest = std::max(longest, message.transcriptText().size());
    cut = int(std::min<qsizetype>(cut, longest));
    for (;;) {
        const QString transcript = compactionTranscript(folded, cut);
        const qint64 tokens = co_await m_inference->summaryTokenCount(summary, transcript, summaryLength);
        if (tokens <= room || cut <= 1)
            co_return transcript;
        // Shorter in proportion to the excess, and by at least a character, so the counts are few.
        const int shorter = int(double(cut) * double(room) / double(tokens) * 0.95);
        cut = std::max(1, std::min(cut - 1, shorter));
    }
}
