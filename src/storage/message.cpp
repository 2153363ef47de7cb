#include "storage/message.h"

#include <QHashFunctions>

QString Message::transcriptText() const
{
    if (image.isEmpty())
        return body;
    const QString label = imageDescription.isEmpty()
        ? QStringLiteral("[Image]")
        : QStringLiteral("[Image: ") + imageDescription + QLatin1Char(']');
    if (body.isEmpty())
        return label;
    return label + QStringLiteral("\n\n") + body;
}

size_t qHash(const Message &m, size_t seed)
{
    return qHashMulti(seed, m.id, m.chatID, m.role, m.body, m.createdAt, m.image,
                      m.imageDescription, m.display, m.hidden, m.data);
}
