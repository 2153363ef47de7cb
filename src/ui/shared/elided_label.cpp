/*
 * Paints the label's text itself, cut to the current width at each repaint, while `text()` keeps
 * the full string.
 */
#include "ui/shared/elided_label.h"

#include "ui/shared/plain_text.h"

#include <QPainter>

QSize ElidedLabel::minimumSizeHint() const
{
    // Zero width lets a layout squeeze the label below its text.
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     fontMetrics().elidedText(singleLine(text()), Qt::ElideRight, area.width()));
}
