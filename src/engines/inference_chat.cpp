// The model-facing operations of InferenceEngine: streaming replies, token counting, fitting a
// history into the context, image description and summaries.
#include "engines/chat_stream_parser.h"
#include "engines/inference_engine.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QSet>

#include <cmath>

namespace {

const QString modelName = QStringLiteral("local");

QJsonObject toJson(const InferenceEngine::TextMessage &message)
{
    QJsonObject object;
    for (auto it = message.cbegin(); it != message.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QJsonArray toJsonArray(const QList<InferenceEngine::TextMessage> &messages)
{
    QJsonArray array;
    for (const InferenceEngine::TextMessage &m : messages)
        array.append(toJson(m));
    return array;
}

// Trims spaces and tabs only; line breaks stay.
QStringView trimmedHorizontally(QStringView text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == QLatin1Char(' ') || text[begin] == QLatin1Char('\t')))
        ++begin;
    while (end > begin && (text[end - 1] == QLatin1Char(' ') || text[end - 1] == QLatin1Char('\t')))
        --end;
    return text.mid(begin, end - begin);
}

const char *const describePrompt = "Describe this image in two or three plain sentences for a chat transcript. Name the main subjects, "
                                   "the setting, and quote any readable text exactly.";

const char *const summaryInstruction =
    "Summarize this conversation between a user and an assistant so the assistant can continue it later without the transcript. "
    "If an earlier summary is given, treat it as the start of the conversation; when newer messages change a fact, keep only the "
    "newer fact. Keep names, facts about the user, preferences, decisions, plans, promises, and open questions. Drop small talk. "
    "Write one short summary in the third person with no preamble, at most ";

} // namespace

QJsonObject InferenceEngine::imagePart(const QByteArray &jpeg)
{
    QJsonObject url;
    url.insert(QLatin1String("url"), QString::fromLatin1("data:image/jpeg;base64," + jpeg.toBase64()));
    QJsonObject part;
    part.insert(QLatin1String("type"), QLatin1String("image_url"));
    part.insert(QLatin1String("image_url"), url);
    return part;
}

tv::Task<void> InferenceEngine::stream(QList<QJsonObject> messages, int maxTokens, double temperature,
                                       std::function<void(const QString &)> onToken)
{
    if (!isRunning())
        throw EngineError::startFailed();
    QJsonArray list;
    for (const QJsonObject &m : messages)
        list.append(m);
    QJsonObject body;
    body.insert(QLatin1String("model"), modelName);
    body.insert(QLatin1String("messages"), list);
    body.insert(QLatin1String("stream"), true);
    body.insert(QLatin1String("max_tokens"), maxTokens);
    body.insert(QLatin1String("temperature"), temperature);
    const Request r = request(QStringLiteral("/v1/chat/completions"), body);
    const ReplyPtr reply(send(r));

    ChatStreamParser parser;
    bool statusChecked = false;
    QString token;
    for (;;) {
        const int event = co_await tv::readyReadOrFinished(reply.get());
        if (!statusChecked) {
            checkStatus(reply.get());
            statusChecked = true;
        }
        parser.append(reply->readAll());
        const bool ended = event == 1 && reply->bytesAvailable() == 0;
        if (ended) {
            // A body that broke off is a transport error, not an end.
            checkStatus(reply.get());
            parser.finish();
        }
        while (parser.hasLine()) {
            tv::checkCancelled();
            switch (ChatStreamParser::parse(parser.takeLine(), token)) {
            case ChatStreamParser::Line::done:
                co_return;
            case ChatStreamParser::Line::token:
                onToken(token);
                break;
            case ChatStreamParser::Line::skipped:
                break;
            }
        }
        if (ended)
            co_return;
    }
}

tv::Task<int> InferenceEngine::tokenCount(QList<TextMessage> messages)
{
    QJsonObject templateBody;
    templateBody.insert(QLatin1String("messages"), toJsonArray(messages));
    const QJsonObject templated = co_await postJSON(QStringLiteral("/apply-template"), templateBody);
    const QJsonValue prompt = templated.value(QLatin1String("prompt"));
    if (!prompt.isString())
        throw EngineError::invalidServerResponse();

    QJsonObject tokenizeBody;
    tokenizeBody.insert(QLatin1String("content"), prompt);
    tokenizeBody.insert(QLatin1String("parse_special"), true);
    const QJsonObject tokenized = co_await postJSON(QStringLiteral("/tokenize"), tokenizeBody);
    const QJsonValue tokens = tokenized.value(QLatin1String("tokens"));
    if (!tokens.isArray())
        throw EngineError::invalidServerResponse();
    const QJsonArray list = tokens.toArray();
    for (const QJsonValue &t : list) {
        if (!t.isDouble() || std::floor(t.toDouble()) != t.toDouble())
            throw EngineError::invalidServerResponse();
    }
    co_return int(list.size());
}

QList<InferenceEngine::TextMessage> InferenceEngine::candidate(const QList<TextMessage> &history, const TextMessage &systemMessage,
                                                               qsizetype n)
{
    QList<TextMessage> tail = history.mid(history.size() - n);
    if (!tail.isEmpty() && tail.first().value(QStringLiteral("role")) == QLatin1String("assistant"))
        tail.removeFirst();
    tail.prepend(systemMessage);
    return tail;
}

tv::Task<QList<QJsonObject>> InferenceEngine::fittedMessages(QString systemPrompt, QList<TextMessage> history,
                                                             std::optional<LatestImage> latestImage, int contextTokens,
                                                             int maxResponseTokens)
{
    if (history.isEmpty())
        throw EngineError::invalidServerResponse();
    const qint64 budget = qint64(contextTokens) - maxResponseTokens - 32 - (latestImage ? latestImage->tokens : 0);
    const TextMessage systemMessage{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), systemPrompt}};

    QList<TextMessage> newest = candidate(history, systemMessage, 1);
    if (co_await tokenCount(newest) > budget)
        throw EngineError::contextTooLong(contextTokens);
    qsizetype lo = 1, hi = history.size();
    while (lo < hi) {
        const qsizetype mid = (lo + hi + 1) / 2;
        QList<TextMessage> tail = candidate(history, systemMessage, mid);
        if (co_await tokenCount(tail) > budget)
            hi = mid - 1;
        else
            lo = mid;
    }

    QList<QJsonObject> result;
    for (const TextMessage &m : candidate(history, systemMessage, lo))
        result.append(toJson(m));
    if (latestImage) {
        QJsonObject &last = result.last();
        const QJsonValue content = last.value(QLatin1String("content"));
        if (content.isString()) {
            QJsonArray parts{imagePart(latestImage->jpeg)};
            if (!content.toString().isEmpty()) {
                QJsonObject text;
                text.insert(QLatin1String("type"), QLatin1String("text"));
                text.insert(QLatin1String("text"), content);
                parts.append(text);
            }
            last.insert(QLatin1String("content"), parts);
        }
    }
    co_return result;
}

tv::Task<QString> InferenceEngine::describeImage(QByteArray jpeg)
{
    if (!hasVision())
        throw EngineError::visionUnavailable();
    QJsonObject text;
    text.insert(QLatin1String("type"), QLatin1String("text"));
    text.insert(QLatin1String("text"), QString::fromLatin1(describePrompt));
    QJsonObject message;
    message.insert(QLatin1String("role"), QLatin1String("user"));
    message.insert(QLatin1String("content"), QJsonArray{imagePart(jpeg), text});
    QJsonObject body;
    body.insert(QLatin1String("model"), modelName);
    body.insert(QLatin1String("max_tokens"), 200);
    body.insert(QLatin1String("temperature"), 0.2);
    body.insert(QLatin1String("messages"), QJsonArray{message});
    const QJsonObject reply = co_await postJSON(QStringLiteral("/v1/chat/completions"), body);
    co_return completionText(reply);
}

QString InferenceEngine::withoutRepeatedParagraphs(const QString &text)
{
    QSet<QString> seen;
    QStringList kept;
    for (const QString &piece : text.split(QStringLiteral("\n\n"))) {
        const QString key = trimmedHorizontally(piece).toString();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(piece);
    }
    return kept.join(QStringLiteral("\n\n"));
}

tv::Task<QString> InferenceEngine::summarize(QString previous, QString transcript, int maxTokens)
{
    const int words = (2 * maxTokens) / 3;
    QString user = QStringLiteral("Conversation:\n\n");
    if (!previous.isEmpty())
        user += QStringLiteral("[Earlier summary] ") + previous + QStringLiteral("\n\n");
    user += transcript;
    QJsonObject system;
    system.insert(QLatin1String("role"), QLatin1String("system"));
    system.insert(QLatin1String("content"), QString::fromLatin1(summaryInstruction) + QString::number(words) + QStringLiteral(" words."));
    QJsonObject userMessage;
    userMessage.insert(QLatin1String("role"), QLatin1String("user"));
    userMessage.insert(QLatin1String("content"), user);
    QJsonObject body;
    body.insert(QLatin1String("model"), modelName);
    body.insert(QLatin1String("max_tokens"), maxTokens);
    body.insert(QLatin1String("temperature"), 0.2);
    body.insert(QLatin1String("messages"), QJsonArray{system, userMessage});
    const QJsonObject reply = co_await postJSON(QStringLiteral("/v1/chat/completions"), body);
    co_return withoutRepeatedParagraphs(completionText(reply));
}
