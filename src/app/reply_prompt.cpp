#include "app/reply_prompt.h"

#include "app/image_label.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString systemRole = QStringLiteral("system");
const QString assistantRole = QStringLiteral("assistant");

} // namespace

QString replyPromptWithoutSummary(const QString &basePrompt, const QString &scriptPrompt, const QList<Message> &messages)
{
    qsizetype lastAssistant = -1;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages[i].role == assistantRole)
            lastAssistant = i;
    }
    QStringList parts{basePrompt, scriptPrompt};
    for (qsizetype i = lastAssistant + 1; i < messages.size(); ++i) {
        if (messages[i].role == systemRole)
            parts.append(messages[i].body);
    }
    // A part of white space only is something a script or the user wrote on purpose: it stays.
    parts.removeAll(QString());
    return parts.join(QStringLiteral("\n\n"));
}

QString withSummary(const QString &prompt, const QString &summary)
{
    if (summary.isEmpty())
        return prompt;
    return prompt + QStringLiteral("\n\nSummary of the earlier conversation:\n") + summary;
}

const Message *newestConversationMessage(const QList<Message> &messages)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role != systemRole)
            return &*it;
    }
    return nullptr;
}

bool replyMayNeedOlderMessages(const QList<Message> &read, qsizetype window, qint64 summarizedThroughID,
                               std::optional<qsizetype> fittedSize)
{
    if (read.size() < window)
        return false;
    if (std::none_of(read.cbegin(), read.cend(), [](const Message &m) { return m.role == assistantRole; }))
        return true;
    if (read.constFirst().id <= summarizedThroughID)
        return false;
    const auto isConversation = [](const Message &m) { return m.role != systemRole; };
    const auto first = std::find_if(read.cbegin(), read.cend(), isConversation);
    if (first == read.cend())
        return true;
    // A fitted request never begins with an assistant message: a leading one is left out.
    const qsizetype conversation = std::count_if(first, read.cend(), isConversation);
    const qsizetype whole = first->role == assistantRole ? conversation - 1 : conversation;
    return fittedSize && *fittedSize - 1 >= whole;
}

QList<InferenceEngine::TextMessage> replyHistory(const QList<Message> &messages, qint64 summarizedThroughID, bool newestImageSent)
{
    const Message *newest = newestConversationMessage(messages);
    QList<InferenceEngine::TextMessage> history;
    for (const Message &message : messages) {
        if (message.role == systemRole || message.id <= summarizedThroughID)
            continue;
        const bool imageGoesItself = newestImageSent && &message == newest;
        const QString content = imageGoesItself ? message.body : messageText(message);
        history.append({{QStringLiteral("role"), message.role}, {QStringLiteral("content"), content}});
    }
    return history;
}

QString replyMetadata(const QString &modelID, const QString &prompt, double temperature, int maxTokens)
{
    const QJsonObject object{
        {QStringLiteral("model"), modelID},
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("temperature"), temperature},
        {QStringLiteral("max_tokens"), maxTokens},
    };
    QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // Metadata has always been written with "/" escaped inside strings; a "/" can only stand in a
    // string in this object, so replacing every one keeps the JSON the same value.
    json.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    return json;
}
