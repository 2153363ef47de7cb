/*
 * Draws a ring of spokes whose darkest one moves on with each timer tick. Showing and hiding the
 * widget start and stop the timer, the tick advances `m_step`, and painting derives each spoke's
 * opacity from that step alone.
 */
#include "ui/shared/spinner.h"

#include "ui/shared/text_styles.h"

#include <QPainter>
#include <QTimer>

namespace {
constexpr int spokes = 12;
}

Spinner::Spinner(QWidget *parent) : QWidget(parent), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Wraps at twelve, so a full turn takes 12 × 80 ms = 960 ms.
        m_step = (m_step + 1) % spokes;
        update();
    });
}

bool Spinner::isAnimating() const
{
    return m_timer->isActive();
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    // A hidden spinner (its banner or row gone) wakes nobody up.
    m_timer->stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    const QColor colour = palette().color(QPalette::WindowText);
    QPen pen;
    pen.setWidthF(side / 9.0);
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade out.
        const int age = (m_step - i + spokes) % spokes;
        // At step 2, spoke 11 has age 3 and opacity of about 0.8; ages 0 and 11 give 1.0 and 0.25.
        pen.setColor(withOpacity(colour, 1.0 - 0.75 * age / (spokes - 1)));
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / spokes);
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
        painter.restore();
    }
}
