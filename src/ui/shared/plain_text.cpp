#include "ui/shared/plain_text.h"

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return {};
    // Qt renders a tip that looks like HTML; a wrapper that is HTML on purpose, with the text
    // escaped inside, shows it literally.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString mnemonicSafe(const QString &text)
{
    QString safe = text;
    safe.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return safe;
}

QString singleLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029)
            || c == QLatin1Char('\t') || c == QChar(0x0b) || c == QChar(0x0c) || c == QChar(0x85))
            c = QLatin1Char(' ');
    }
    return line;
}
