// The model-facing operations of InferenceEngine: streaming replies, token counting, fitting a
// history into the context, image description and summaries.
#include "engines/chat_stream_parser.h"
#include "engines/inference_engine.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

// A long streak of poor estimates (counts far from proportional to the text) ends in halving,
// which bounds what a fit can cost.
constexpr int maxEstimates = 6;

// Stands for the template's markers around each message in the weights below: about four tokens
// of ordinary text.
constexpr qsizetype messageOverheadBytes = 16;

qsizetype utf8Bytes(QStringView text)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair is four bytes, two for each half.
        bytes += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes;
}

qsizetype messageWeight(const QString &role, const QString &content)
{
    return utf8Bytes(role) + utf8Bytes(content) + messageOverheadBytes;
}

// What the search knows of each candidate without asking the server: which messages it keeps and
// a weight that grows with its text, from which its count is estimated between counts made.
// Candidate n is the lead followed by the newest n messages (without a first "assistant" message
// where that is dropped) or by the oldest n.
class Tails {
public:
    using TextMessage = InferenceEngine::TextMessage;

    Tails(const QList<TextMessage> &lead, const QList<TextMessage> &messages, InferenceEngine::Growth growth, bool dropLeadingAssistant)
        : m_lead(lead), m_messages(messages), m_fromNewest(growth == InferenceEngine::Growth::fromNewest),
          m_dropLeadingAssistant(dropLeadingAssistant), m_weightBefore(messages.size() + 1)
    {
        const QString role = QStringLiteral("role"), content = QStringLiteral("content");
        for (const TextMessage &m : lead)
            m_leadWeight += messageWeight(m.value(role), m.value(content));
        for (qsizetype i = 0; i < messages.size(); ++i) {
            const TextMessage &m = messages.at(i);
            m_weightBefore[i + 1] = m_weightBefore[i] + messageWeight(m.value(role), m.value(content));
        }
    }

    qsizetype size() const { return m_messages.size(); }
    // Where the messages candidate(n) keeps begin and end, for 1 <= n <= size(): the same range is
    // the same list, whose count is kept.
    std::pair<qsizetype, qsizetype> range(qsizetype n) const
    {
        if (!m_fromNewest)
            return {0, n};
        qsizetype start = size() - n;
        if (m_dropLeadingAssistant && m_messages.at(start).value(QStringLiteral("role")) == QLatin1String("assistant"))
            ++start;
        return {start, size()};
    }
    qsizetype key(qsizetype n) const { return m_fromNewest ? range(n).first : n; }
    // The weight of candidate(n); 0 for n = 0. Never falls as n grows.
    double weight(qsizetype n) const
    {
        if (n == 0)
            return 0.0;
        const auto [begin, end] = range(n);
        return double(m_leadWeight + m_weightBefore[end] - m_weightBefore[begin]);
    }
    QList<TextMessage> candidate(qsizetype n) const
    {
        const auto [begin, end] = range(n);
        return m_lead + m_messages.mid(begin, end - begin);
    }
    // The largest n in [from, to] whose weight is at most `limit`; from - 1 when there is none.
    qsizetype longestWithin(double limit, qsizetype from, qsizetype to) const
    {
        qsizetype lo = from - 1, hi = to;
        while (lo < hi) {
            const qsizetype mid = lo + (hi - lo + 1) / 2;
            if (weight(mid) <= limit)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }

private:
    const QList<TextMessage> &m_lead;
    const QList<TextMessage> &m_messages;
    const bool m_fromNewest;
    const bool m_dropLeadingAssistant;
    qsizetype m_leadWeight = 0;
    std::vector<qsizetype> m_weightBefore; // the messages' weight before index i
};

// The search for the longest tail within the budget, without the counting: next() names the tail
// to count, take() is given its count. It grows a tail from the newest message until one does not
// fit, so that its cost follows the budget, not the history: the first tail is the longest whose
// text has about as many bytes as the budget has tokens, and each next one is the longest the
// counts so far predict to fit (the count taken as proportional to the weight), but never more
// than twice the weight of the longest that fits. No count then covers much more than twice what
// fits, however long the history. Once a tail does not fit, each tail is estimated from the counts
// at the two ends of what is left, taking the count as linear in the weight between them (false
// position). An estimate lands on the longest tail predicted to fit, or on the shortest one left
// when none is, so a right estimate is confirmed by the next count, of the tail one longer. When
// the same end has stayed put twice, its distance from the budget counts half from then on (the
// Illinois rule), so that a history whose far end counts very differently from its newest
// messages does not make the estimates creep towards the cut.
class CutSearch {
public:
    // Before any count, the tail of no messages stands for the end that fits, at weight 0 and
    // count 0.
    // `firstWeight`: the weight of the first tail to count.
    CutSearch(const Tails &tails, qint64 budget, double firstWeight)
        : m_tails(tails), m_budget(budget), m_firstWeight(firstWeight), m_over(tails.size() + 1), m_fitsExcess(-double(budget))
    {
    }

    bool done() const { return m_over - m_fits <= 1; }
    // The length of the longest tail that fits; 0 when not even the newest message does.
    qsizetype result() const { return m_fits; }

    qsizetype next() const
    {
        if (m_over > m_tails.size()) {
            if (m_fits == 0)
                return std::max(m_tails.longestWithin(m_firstWeight, 1, m_tails.size()), qsizetype(1));
            // Extrapolated from the two longest tails that fit (the first from no tail at all).
            const double fitting = m_tails.weight(m_fits);
            const double grown = fitting - m_tails.weight(m_grownFrom), added = double(m_fitsCount - m_grownFromCount);
            double limit = 2 * fitting;
            if (added > 0)
                limit = std::min(limit, fitting + double(m_budget - m_fitsCount) * grown / added);
            return std::max(m_tails.longestWithin(limit, m_fits + 1, m_tails.size()), m_fits + 1);
        }
        if (m_estimates >= maxEstimates)
            return m_fits + (m_over - m_fits) / 2;
        // A budget below zero: nothing fits, which the newest message alone shows.
        if (m_fitsExcess > 0)
            return m_fits + 1;
        const double from = m_tails.weight(m_fits), to = m_tails.weight(m_over);
        const double limit = from + -m_fitsExcess / (m_overExcess - m_fitsExcess) * (to - from);
        return std::max(m_tails.longestWithin(limit, m_fits + 1, m_over - 1), m_fits + 1);
    }

    void take(qsizetype n, qint64 count)
    {
        const bool growing = m_over > m_tails.size();
        const double excess = double(count - m_budget);
        if (count <= m_budget) {
            m_grownFrom = m_fits;
            m_grownFromCount = m_fitsCount;
            m_fits = n;
            m_fitsCount = count;
            m_fitsExcess = excess;
            if (m_lastMoved == Moved::fits)
                m_overExcess /= 2;
            m_lastMoved = Moved::fits;
        } else {
            m_over = n;
            m_overExcess = excess;
            if (m_lastMoved == Moved::over)
                m_fitsExcess /= 2;
            m_lastMoved = Moved::over;
        }
        if (!growing)
            ++m_estimates;
    }

private:
    enum class Moved { none, fits, over };

    const Tails &m_tails;
    const qint64 m_budget;
    const double m_firstWeight;
    qsizetype m_fits = 0; // the longest tail known to fit; 0 before one is
    qint64 m_fitsCount = 0;
    qsizetype m_grownFrom = 0; // the tail that fitted before m_fits, with its count
    qint64 m_grownFromCount = 0;
    qsizetype m_over;     // the shortest tail known not to fit; size + 1 before one is
    double m_fitsExcess;  // count - budget at each end, as the estimates use it
    double m_overExcess = 0;
    Moved m_lastMoved = Moved::none;
    int m_estimates = 0;
};

} // namespace

tv::Task<InferenceEngine::Fit> InferenceEngine::searchTails(QList<TextMessage> lead, QList<TextMessage> messages, Growth growth,
                                                            bool dropLeadingAssistant, qint64 budget)
{
    const Tails tails(lead, messages, growth, dropLeadingAssistant);
    // The first list counted is the one the last search's tokens per byte predict to fill the
    // budget, at one token a byte before any search: in a chat that goes on, the first count then
    // mostly takes the whole history, or lands at the cut.
    const double tokensPerWeight = m_tokensPerWeight > 0 ? m_tokensPerWeight : 1.0;
    CutSearch search(tails, budget, double(budget) / tokensPerWeight);
    // Lists that differ only by a dropped leading "assistant" message are the same list: counts
    // are kept by the messages kept.
    QHash<qsizetype, qint64> counts;
    while (!search.done()) {
        const qsizetype n = search.next();
        const qsizetype key = tails.key(n);
        qint64 count = counts.value(key, -1);
        if (count < 0) {
            QList<TextMessage> list = tails.candidate(n);
            count = co_await tokenCount(list);
            counts.insert(key, count);
        }
        search.take(n, count);
    }
    const qsizetype fits = search.result();
    const qint64 fitCount = fits > 0 ? counts.value(tails.key(fits), 0) : 0;
    if (fitCount > 0 && tails.weight(fits) > 0)
        m_tokensPerWeight = double(fitCount) / tails.weight(fits);
    co_return Fit{fits, fits > 0 ? tails.candidate(fits) : QList<TextMessage>{}};
}

tv::Task<qsizetype> InferenceEngine::longestWithin(QList<TextMessage> lead, QList<TextMessage> messages, Growth growth, qint64 budget)
{
    const Fit fit = co_await searchTails(lead, messages, growth, false, budget);
    co_return fit.length;
}

tv::Task<QList<QJsonObject>> InferenceEngine::fittedMessages(QString systemPrompt, QList<TextMessage> history,
                                                             std::optional<LatestImage> latestImage, int contextTokens,
                                                             int maxResponseTokens)
{
    if (history.isEmpty())
        throw EngineError::invalidServerResponse();
    const qint64 budget = qint64(contextTokens) - maxResponseTokens - 32 - (latestImage ? latestImage->tokens : 0);
    const TextMessage systemMessage{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), systemPrompt}};

    // The result is the longest tail whose count is within the budget, as a halving search over
    // all lengths finds it, but with fewer counts, and none of them of more than about twice what
    // fits: a chat of a hundred thousand messages costs what one of a few thousand does.
    //
    // No bound on the count stands in for a count, because none holds for every model the server
    // loads: the template adds text of its own, and a tokenizer may make more tokens than the
    // prompt has bytes (SentencePiece writes each space as U+2581, three bytes that become three
    // byte tokens in a vocabulary without that piece; Unigram models normalise one character into
    // several). A bound that only holds for common models would send prompts the server rejects.
    // The bytes only choose which tails are counted.
    const QList<TextMessage> lead{systemMessage};
    const Fit fit = co_await searchTails(lead, history, Growth::fromNewest, true, budget);
    if (fit.length == 0)
        throw EngineError::contextTooLong(contextTokens);

    QList<QJsonObject> result;
    for (const TextMessage &m : fit.messages)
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

QList<InferenceEngine::TextMessage> InferenceEngine::summaryMessages(const QString &previous, const QString &transcript, int maxTokens)
{
    const int words = (2 * maxTokens) / 3;
    QString user = QStringLiteral("Conversation:\n\n");
    if (!previous.isEmpty())
        user += QStringLiteral("[Earlier summary] ") + previous + QStringLiteral("\n\n");
    user += transcript;
    return {{{QStringLiteral("role"), QStringLiteral("system")},
             {QStringLiteral("content"), QString::fromLatin1(summaryInstruction) + QString::number(words) + QStringLiteral(" words.")}},
            {{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), user}}};
}

tv::Task<int> InferenceEngine::summaryTokenCount(QString previous, QString transcript, int maxTokens)
{
    QList<TextMessage> messages = summaryMessages(previous, transcript, maxTokens);
    co_return co_await tokenCount(messages);
}

tv::Task<QString> InferenceEngine::summarize(QString previous, QString transcript, int maxTokens)
{
    QJsonObject body;
    body.insert(QLatin1String("model"), modelName);
    body.insert(QLatin1String("max_tokens"), maxTokens);
    body.insert(QLatin1String("temperature"), 0.2);
    body.insert(QLatin1String("messages"), toJsonArray(summaryMessages(previous, transcript, maxTokens)));
    const QJsonObject reply = co_await postJSON(QStringLiteral("/v1/chat/completions"), body);
    co_return withoutRepeatedParagraphs(completionText(reply));
}
