#include "ui/shared/text_styles.h"

#include <QApplication>
#include <QFontDatabase>

namespace {

// The desktop's body font stands for a 13-point body.
constexpr qreal bodyPoints = 13.0;

qreal pointsOf(TextStyle style)
{
    switch (style) {
    case TextStyle::body:
    case TextStyle::headline:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::caption:
        return 10;
    case TextStyle::title3:
        return 15;
    case TextStyle::title2:
        return 17;
    case TextStyle::largeTitle:
        return 26;
    }
    return bodyPoints;
}

QFont scaled(QFont font, qreal points)
{
    const QFont base = QApplication::font();
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * points / bodyPoints);
    else if (base.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(base.pixelSize() * points / bodyPoints)));
    return font;
}

} // namespace

QFont scaledFont(qreal points)
{
    return scaled(QApplication::font(), points);
}

QFont textFont(TextStyle style)
{
    QFont font = scaledFont(pointsOf(style));
    if (style == TextStyle::headline)
        font.setBold(true);
    return font;
}

QFont monospacedFont(qreal points)
{
    return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), points);
}

QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(float(qBound(0.0, opacity, 1.0)));
    return color;
}

QColor shadeColor(Shade shade, const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    switch (shade) {
    case Shade::primary:
        return text;
    case Shade::secondary:
        return withOpacity(text, 0.55);
    case Shade::tertiary:
        return withOpacity(text, 0.30);
    case Shade::quaternary:
        return withOpacity(text, 0.15);
    }
    return text;
}

QColor accentColor(const QPalette &palette)
{
    return palette.color(QPalette::Highlight);
}

QColor errorColor()
{
    return QColor(0xd7, 0x30, 0x2c);
}

QColor materialColor(const QPalette &palette)
{
    return withOpacity(palette.color(QPalette::Window), 0.96);
}
