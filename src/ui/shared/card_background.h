#pragma once

#include <QColor>
#include <QPixmap>

class QPainter;
class QRect;
class QWidget;

// A card's background: a fill in a rectangle with rounded corners and a 1 px outline. Drawn once
// for each size, pixel ratio and colours, then copied at every paint: an anti-aliased path as
// large as a card is rasterised in bands on the thread pool, which costs more than the drawing
// itself when it is done again at every paint of the card or of any part of it.
class CardBackground {
public:
    explicit CardBackground(qreal radius) : m_radius(radius) {}

    // Paints the part `exposed` of `card`'s background with `painter`, which paints on `card`.
    void paint(QPainter &painter, const QWidget &card, const QRect &exposed, const QColor &fill, const QColor &outline);

private:
    qreal m_radius;
    QPixmap m_pixmap;
    QColor m_fill;
    QColor m_outline;
};
