/*
 * Splits a byte stream into lines and extracts the text carried by each JSON chunk. append() only
 * moves the offset up to which lines are complete, takeLine() cuts lines out behind it, and the
 * static parse() interprets one line without touching the buffer. The caller drains hasLine() and
 * takeLine() after each append(), and calls finish() after the last one so that an unterminated
 * line is delivered too.
 */
#include "engines/chat_stream_parser.h"

#include "engines/inference_engine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

qsizetype lineLength(const QByteArray &buffer, qsizetype begin, qsizetype end)
{
    // A trailing "\r" is not counted even before its "\n" arrives, so a line of exactly
    // maxLineBytes may still end in "\r\n".
    qsizetype length = end - begin;
    if (length > 0 && buffer.at(end - 1) == '\r')
        --length;
    return length;
}

} // namespace

void ChatStreamParser::append(const QByteArray &bytes)
{
    if (m_overflowed)
        return;
    // Drop what has been consumed once it is the larger part, so a long stream stays small.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start);
        // Both offsets shift together: with m_start 60, m_open 80 and 100 bytes, 40 bytes remain
        // and m_open becomes 20.
        m_open -= m_start;
        m_start = 0;
    }
    const qsizetype from = m_buffer.size();
    m_buffer.append(bytes);
    // Each byte is looked at once here, so a long line costs no repeated scans.
    for (qsizetype end = m_buffer.indexOf('\n', from); end >= 0; end = m_buffer.indexOf('\n', end + 1)) {
        // Leaves m_open at the long line's start, so the check after the loop sees it too and
        // truncates there.
        if (lineLength(m_buffer, m_open, end) > maxLineBytes)
            break;
        m_open = end + 1;
    }
    if (lineLength(m_buffer, m_open, m_buffer.size()) > maxLineBytes) {
        // The complete lines before the long one are still handed over (one read may bring
        // both); the error comes once they are taken.
        m_buffer.truncate(m_open);
        m_overflowed = true;
    }
}

void ChatStreamParser::finish()
{
    m_finished = true;
}

bool ChatStreamParser::hasLine() const
{
    if (m_start < m_open)
        return true;
    if (m_overflowed)
        throw InferenceEngine::EngineError::invalidServerResponse();
    return m_finished && m_start < m_buffer.size();
}

QByteArray ChatStreamParser::takeLine()
{
    if (!hasLine())
        return {};
    qsizetype end, next;
    if (m_start < m_open) {
        end = m_buffer.indexOf('\n', m_start);
        next = end + 1;
    } else {
        end = m_buffer.size();
        next = end;
        // Keeps m_start from passing m_open, which append() and hasLine() rely on.
        m_open = end;
    }
    QByteArray line = m_buffer.mid(m_start, lineLength(m_buffer, m_start, end));
    m_start = next;
    return line;
}

ChatStreamParser::Line ChatStreamParser::parse(const QByteArray &line, QString &token)
{
    static const QByteArray prefix("data: ");
    if (!line.startsWith(prefix))
        return Line::skipped;
    const QByteArray rest = line.mid(prefix.size());
    if (rest == "[DONE]")
        return Line::done;
    const QJsonDocument doc = QJsonDocument::fromJson(rest);
    if (!doc.isObject())
        return Line::skipped;
    const QJsonValue choices = doc.object().value(QLatin1String("choices"));
    if (!choices.isArray())
        return Line::skipped;
    const QJsonArray list = choices.toArray();
    if (list.isEmpty())
        return Line::skipped;
    // One malformed choice discards the chunk, although only the first is read.
    for (const QJsonValue &choice : list)
        if (!choice.isObject())
            return Line::skipped;
    const QJsonValue delta = list.first().toObject().value(QLatin1String("delta"));
    if (!delta.isObject())
        return Line::skipped;
    const QJsonValue content = delta.toObject().value(QLatin1String("content"));
    if (!content.isString())
        return Line::skipped;
    token = content.toString();
    return Line::token;
}
