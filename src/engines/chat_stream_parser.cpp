#include "engines/chat_stream_parser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

void ChatStreamParser::append(const QByteArray &bytes)
{
    // Drop what has been consumed once it is the larger part, so a long stream stays small.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start);
        m_scanned -= m_start;
        m_start = 0;
    }
    m_buffer.append(bytes);
}

void ChatStreamParser::finish()
{
    m_finished = true;
}

bool ChatStreamParser::hasLine() const
{
    if (m_buffer.indexOf('\n', qMax(m_start, m_scanned)) >= 0)
        return true;
    return m_finished && m_start < m_buffer.size();
}

QByteArray ChatStreamParser::takeLine()
{
    qsizetype end = m_buffer.indexOf('\n', qMax(m_start, m_scanned));
    qsizetype next;
    if (end < 0) {
        if (!m_finished) {
            m_scanned = m_buffer.size();
            return {};
        }
        end = m_buffer.size();
        next = end;
    } else {
        next = end + 1;
    }
    qsizetype length = end - m_start;
    if (length > 0 && m_buffer.at(end - 1) == '\r')
        --length;
    QByteArray line = m_buffer.mid(m_start, length);
    m_start = next;
    m_scanned = next;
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
