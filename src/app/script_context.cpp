#include "app/script_context.h"

#include "app/image_label.h"

#include <QRegularExpression>

QString isoTime(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

std::optional<QDateTime> parseISOTime(const QString &text)
{
    // Qt's reader also takes dates without a time, fractional seconds and other forms; only the
    // internet date-time form that messages are stored in counts.
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:?\d{2})$)"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

CartridgeContext cartridgeContext(const Chat &chat, const QList<Message> &history, const QString &agentName,
                                  const QDateTime &now, const QDateTime &openedAt)
{
    CartridgeContext context;
    context.agent.name = agentName;
    context.chat.title = chat.title;
    context.chat.id = chat.id;
    context.messages.reserve(history.size());
    const Message *lastVisible = nullptr;
    for (const Message &message : history) {
        if (!message.hidden) {
            lastVisible = &message;
            if (message.role == QLatin1String("user"))
                ++context.turn;
        }
        context.messages.append({message.role, messageText(message), message.display, message.hidden, message.data,
                                 message.createdAt});
    }
    context.trigger = QStringLiteral("user");
    context.partial = false;
    context.now = isoTime(now);
    std::optional<QDateTime> since = lastVisible ? parseISOTime(lastVisible->createdAt) : std::nullopt;
    const QDateTime reference = since.value_or(openedAt);
    context.idleSeconds = std::max(0.0, double(reference.msecsTo(now)) / 1000.0);
    return context;
}
