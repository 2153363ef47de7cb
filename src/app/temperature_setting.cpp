#include "app/temperature_setting.h"

#include <algorithm>
#include <charconv>
#include <cmath>

double storedTemperature(double value)
{
    if (!(value > 0)) // NaN too: the comparison is false
        return 0;
    // std::round takes halves away from zero. Times 10, every decimal half from 0.05 to 1.45
    // lands exactly on its half (0.25 gives 2.5, 0.05 gives 0.5), so it rounds up.
    return std::round(std::min(value, 1.5) * 10) / 10;
}

QString temperatureText(double value)
{
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = error == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString::number(value);
    // The shortest form of a whole number has no point ("1"); the row always carries one.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}
