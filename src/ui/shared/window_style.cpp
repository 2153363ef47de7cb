#include "ui/shared/window_style.h"

#include "ui/shared/text_styles.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace {

// Between a push button's text and its border, on each side.
constexpr int textPadding = 12;
// Between the text and a menu's arrow.
constexpr int arrowGap = 6;

} // namespace

WindowStyle::WindowStyle(const QString &key) : QProxyStyle(key.isEmpty() ? QApplication::style()->name() : key) {}

void WindowStyle::install()
{
    if (!qobject_cast<WindowStyle *>(QApplication::style()))
        QApplication::setStyle(new WindowStyle);
}

QSize WindowStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                    const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (type != CT_PushButton || !button || button->text.isEmpty() || (button->features & QStyleOptionButton::Flat))
        return result;
    // What the base style leaves beside the text, made up to the padding on each side.
    const int base = result.width() - size.width();
    result.rwidth() += std::max(0, 2 * textPadding - base);
    if (button->features & QStyleOptionButton::HasMenu)
        result.rwidth() += pixelMetric(PM_MenuButtonIndicator, option, widget) + arrowGap;
    return result;
}

void WindowStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                              const QWidget *widget) const
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    if (element == CE_PushButtonLabel && button && (button->features & QStyleOptionButton::HasMenu)) {
        // The label centred in what the arrow leaves, not under it.
        QStyleOptionButton label = *button;
        label.rect.adjust(0, 0, -(pixelMetric(PM_MenuButtonIndicator, option, widget) + arrowGap / 2), 0);
        QProxyStyle::drawControl(element, &label, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void WindowStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                const QWidget *widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_IndicatorCheckBox || !isDarkPalette(option->palette))
        return;
    // The desktop style outlines the box in the window colour darkened, which on a dark palette is
    // next to invisible over the base colour the box is filled with: the outline is drawn again,
    // lightened until it shows as a control's border must (3:1).
    const QColor base = option->palette.base().color();
    const QColor outline = readableOn(option->palette.window().color().darker(140), base, 3.0);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(outline);
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
}
