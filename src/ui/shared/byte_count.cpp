/*
 * Scales a byte count by dividing by 1000 until it drops below 1000, then rounds it for its unit
 * and trims the fraction.
 */
#include "ui/shared/byte_count.h"

#include <QLocale>

QString formattedByteCount(qint64 bytes)
{
    if (bytes < 1000 && bytes > -1000)
        return QString::number(bytes) + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes);
    int unit = -1;
    // 1,234,567,890 is divided three times, to 1.23456789 with `unit` 2 (GB), so two decimals give
    // "1.23 GB".
    while ((value >= 1000 || value <= -1000) && unit < 5) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QString number = english.toString(value, 'f', decimals);
    // Only a fraction loses its zeros: without this test "500" KB would shrink to "5".
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    // Rounding can carry into the next unit ("1000 KB"): show it there.
    if (unit < 5 && (number == QLatin1String("1,000") || number == QLatin1String("1000")))
        return QStringLiteral("1 ") + QLatin1String(units[unit + 1]);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
