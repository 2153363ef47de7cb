#include "ui/main/settings_overlay.h"

#include "ui/main/content_view.h"
#include "ui/panels/settings_sheet_view.h"
#include "ui/shared/text_styles.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace {

constexpr int fadeMilliseconds = 100;
constexpr int freeAboveAndBelow = 24;
constexpr qreal panelRadius = 14;

// The card: the window colour in a rounded rectangle with a quaternary outline; takes the drops
// a chat's panel accepts and hands them to the window's routing.
class PanelCard : public QWidget {
public:
    PanelCard(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
    {
        setObjectName(QStringLiteral("settingsPanel"));
        setAcceptDrops(true);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto *shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(QColor(0, 0, 0, 64));
        shadow->setBlurRadius(20);
        shadow->setOffset(0, 10);
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), panelRadius, panelRadius);
        painter.fillPath(shape, palette().color(QPalette::Window));
        painter.setPen(QPen(shadeColor(Shade::quaternary, palette()), 1));
        painter.drawPath(shape);
    }
    void dragEnterEvent(QDragEnterEvent *event) override { accept(event); }
    void dragMoveEvent(QDragMoveEvent *event) override { accept(event); }
    void dropEvent(QDropEvent *event) override
    {
        if (event->mimeData()->hasUrls() && m_view.routeSettingsPanelDrop(event->mimeData()->urls()))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    // Pressing on the card must not reach the backdrop.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }

private:
    void accept(QDropEvent *event)
    {
        const auto &sheet = m_view.state().settingsSheet;
        if (event->mimeData()->hasUrls() && sheet && sheet->kind == SettingsSheet::Kind::chat)
            event->acceptProposedAction();
        else
            event->ignore();
    }

    ContentView &m_view;
};

} // namespace

SettingsOverlay::SettingsOverlay(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("settingsOverlay"));
    setFocusPolicy(Qt::StrongFocus);
    m_panel = new PanelCard(view, this);
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(0);
    setGraphicsEffect(m_opacity);
    m_fade = new QPropertyAnimation(m_opacity, "opacity", this);
    m_fade->setDuration(fadeMilliseconds);
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_up)
            return;
        hide();
        delete m_sheetView;
    });
    connect(&view, &ContentView::settingsSheetChanged, this, &SettingsOverlay::follow);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { guardFocus(now); });
    hide();
}

void SettingsOverlay::follow()
{
    const std::optional<SettingsSheet> &sheet = m_view.state().settingsSheet;
    if (!sheet) {
        if (!m_up)
            return;
        m_up = false;
        fadeTo(0);
        // Give the focus back to the window under the overlay.
        if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
            parentWidget()->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!m_sheetView || !(m_sheetView->sheet() == *sheet)) {
        delete m_sheetView;
        m_sheetView = new SettingsSheetView(m_view, *sheet, m_panel);
        m_panel->layout()->addWidget(m_sheetView);
    }
    placePanel();
    if (!m_up) {
        m_up = true;
        show();
        raise();
        fadeTo(1);
    }
    // Into the panel: its first widget that takes the focus, else the overlay itself.
    QWidget *first = m_sheetView->nextInFocusChain();
    if (first && m_panel->isAncestorOf(first) && first->focusPolicy() != Qt::NoFocus)
        first->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void SettingsOverlay::fadeTo(qreal opacity)
{
    m_fade->stop();
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(opacity);
    m_fade->start();
}

void SettingsOverlay::placePanel()
{
    if (!m_sheetView)
        return;
    const int available = qMax(0, height() - 2 * freeAboveAndBelow);
    const int width = qMin(600, this->width());
    const int wanted = m_sheetView->maximumHeight() >= QWIDGETSIZE_MAX ? available : qMin(m_sheetView->maximumHeight(), available);
    m_panel->setGeometry((this->width() - width) / 2, (height() - wanted) / 2, width, wanted);
}

void SettingsOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 97)); // black at 38 %
}

void SettingsOverlay::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    m_view.setSettingsSheet(std::nullopt);
}

void SettingsOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placePanel();
}

void SettingsOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        m_view.setSettingsSheet(std::nullopt);
        event->accept();
        return;
    }
    // Keys typed into the overlay go nowhere else.
    event->accept();
}

void SettingsOverlay::guardFocus(QWidget *now)
{
    if (!m_up || !now || now == this || isAncestorOf(now))
        return;
    // Focus that leaves for a widget under the overlay comes back; other windows (a dialog the
    // panel opened, a popup menu) keep it.
    if (now->window() != window())
        return;
    setFocus(Qt::OtherFocusReason);
}
