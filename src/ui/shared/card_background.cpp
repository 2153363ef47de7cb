#include "ui/shared/card_background.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

void CardBackground::paint(QPainter &painter, const QWidget &card, const QRect &exposed, const QColor &fill, const QColor &outline)
{
    const qreal ratio = card.devicePixelRatioF();
    if (m_pixmap.size() != card.size() * ratio || !qFuzzyCompare(m_pixmap.devicePixelRatio(), ratio) || m_fill != fill
        || m_outline != outline) {
        m_pixmap = QPixmap(card.size() * ratio);
        m_pixmap.setDevicePixelRatio(ratio);
        m_pixmap.fill(Qt::transparent);
        QPainter drawing(&m_pixmap);
        drawing.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(card.rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
        drawing.fillPath(shape, fill);
        drawing.setPen(QPen(outline, 1));
        drawing.drawPath(shape);
        m_fill = fill;
        m_outline = outline;
    }
    painter.drawPixmap(exposed, m_pixmap, QRectF(QRectF(exposed).topLeft() * ratio, QSizeF(exposed.size()) * ratio));
}
