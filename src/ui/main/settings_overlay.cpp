#include "ui/main/settings_overlay.h"

#include "ui/panels/settings_sheet_view.h"
#include "ui/shared/card_background.h"
#include "ui/shared/text_styles.h"
#include "ui/shared/window_state.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPaintEvent>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace {

constexpr int fadeMilliseconds = 100;
constexpr int freeAboveAndBelow = 24;
constexpr qreal panelRadius = 14;
// The card's shadow: 10 px down, blurred over 20 px (half of it outside the card).
constexpr int shadowDrop = 10;
constexpr int shadowMargin = 10;

// The card: the window colour in a rounded rectangle with a quaternary outline; takes the drops
// a chat's panel accepts and hands them to the window's routing.
class PanelCard : public QWidget {
public:
    PanelCard(WindowState &state, QWidget *parent) : QWidget(parent), m_state(state)
    {
        setObjectName(QStringLiteral("settingsPanel"));
        setAcceptDrops(true);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The shadow is painted by the overlay: a graphics effect on the card, inside the
        // overlay's fade, left parts of the form unpainted after partial updates.
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        m_background.paint(painter, *this, event->rect(), palette().color(QPalette::Window), shadeColor(Shade::quaternary, palette()));
    }
    void dragEnterEvent(QDragEnterEvent *event) override { accept(event); }
    void dragMoveEvent(QDragMoveEvent *event) override { accept(event); }
    void dropEvent(QDropEvent *event) override
    {
        if (event->mimeData()->hasUrls() && m_state.routeSettingsPanelDrop(event->mimeData()->urls()))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    // Pressing on the card must not reach the backdrop.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }

private:
    void accept(QDropEvent *event)
    {
        const auto &sheet = m_state.settingsSheet();
        if (event->mimeData()->hasUrls() && sheet && sheet->kind == SettingsSheet::Kind::chat)
            event->acceptProposedAction();
        else
            event->ignore();
    }

    WindowState &m_state;
    CardBackground m_background{panelRadius};
};

} // namespace

SettingsOverlay::SettingsOverlay(AppModel &model, WindowState &state, QWidget *parent)
    : QWidget(parent), m_model(model), m_state(state)
{
    setObjectName(QStringLiteral("settingsOverlay"));
    setFocusPolicy(Qt::StrongFocus);
    m_panel = new PanelCard(state, this);
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(fadeMilliseconds);
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = value.toReal();
        update();
    });
    connect(m_fade, &QVariantAnimation::finished, this, &SettingsOverlay::endFade);
    connect(&state, &WindowState::settingsSheetChanged, this, &SettingsOverlay::follow);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { guardFocus(now); });
    hide();
}

void SettingsOverlay::follow()
{
    const std::optional<SettingsSheet> &sheet = m_state.settingsSheet();
    if (!sheet) {
        if (!m_up)
            return;
        m_up = false;
        // Give the focus back to the window under the overlay.
        if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
            parentWidget()->setFocus(Qt::OtherFocusReason);
        fadeTo(0);
        return;
    }
    const bool another = !m_sheetView || !(m_sheetView->sheet() == *sheet);
    if (another) {
        delete m_sheetView;
        m_sheetView = new SettingsSheetView(m_model, m_state, *sheet, m_panel);
        m_panel->layout()->addWidget(m_sheetView);
    }
    placePanel();
    if (!m_up) {
        m_up = true;
        fadeTo(1);
    } else if (another && m_fade->state() == QAbstractAnimation::Running) {
        takeCardPicture();
    }
    focusPanel();
}

void SettingsOverlay::focusPanel()
{
    // Into the panel: its first widget that takes the focus, else the overlay itself (also while
    // the card is drawn from its picture; the focus goes in when the fade ends).
    QWidget *first = m_sheetView->nextInFocusChain();
    if (m_panel->isVisible() && first && m_panel->isAncestorOf(first) && first->focusPolicy() != Qt::NoFocus)
        first->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void SettingsOverlay::takeCardPicture()
{
    // The card as it is laid out now, shown; then drawn from the picture while the fade runs.
    m_panel->show();
    if (QLayout *layout = m_panel->layout())
        layout->activate();
    m_card = m_panel->grab();
    m_panel->hide();
    update();
}

void SettingsOverlay::endFade()
{
    m_card = QPixmap();
    if (m_up) {
        m_panel->show();
        if (hasFocus())
            focusPanel();
        return;
    }
    hide();
    delete m_sheetView;
}

void SettingsOverlay::fadeTo(qreal opacity)
{
    // The overlay draws itself at the fade's opacity over the window, which shows through it; the
    // card comes from one picture of it alone.
    m_fade->stop();
    show();
    raise();
    takeCardPicture();
    m_fade->setStartValue(m_opacity);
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

void SettingsOverlay::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor(0, 0, 0, qRound(97 * m_opacity))); // black at 38 %
    if (!m_sheetView)
        return;
    const QRect card = m_panel->geometry();
    const QPixmap &shadow = cardShadow(card.size());
    painter.setOpacity(m_opacity);
    painter.drawPixmap(card.topLeft() + QPoint(-shadowMargin, -shadowMargin + shadowDrop), shadow);
    if (!m_card.isNull())
        painter.drawPixmap(card.topLeft(), m_card);
}

const QPixmap &SettingsOverlay::cardShadow(QSize card)
{
    const qreal ratio = devicePixelRatioF();
    if (m_shadow.isNull() || m_shadowFor != card || !qFuzzyCompare(m_shadow.devicePixelRatio(), ratio)) {
        // Black at 25 % in all, blurred over 20 px: layers of growing rounded rectangles stand in
        // for the blur. Drawn once for the card's size.
        const QSize size = card + QSize(2 * shadowMargin, 2 * shadowMargin);
        m_shadow = QPixmap(size * ratio);
        m_shadow.setDevicePixelRatio(ratio);
        m_shadow.fill(Qt::transparent);
        QPainter painter(&m_shadow);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF shape(shadowMargin, shadowMargin, card.width(), card.height());
        constexpr int layers = 10;
        for (int i = layers; i >= 1; --i) {
            const qreal grow = qreal(shadowMargin) * i / layers;
            painter.setBrush(QColor(0, 0, 0, qRound(64.0 / layers)));
            painter.drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), panelRadius + grow, panelRadius + grow);
        }
        m_shadowFor = card;
    }
    return m_shadow;
}

void SettingsOverlay::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    // Only the backdrop closes it (the card is drawn here while it fades in).
    if (m_panel->geometry().contains(event->position().toPoint()))
        return;
    m_state.setSettingsSheet(std::nullopt);
}

void SettingsOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placePanel();
}

void SettingsOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        m_state.setSettingsSheet(std::nullopt);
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
