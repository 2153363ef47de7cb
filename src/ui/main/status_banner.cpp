#include "ui/main/status_banner.h"

#include "app/app_model.h"
#include "ui/shared/plain_text.h"
#include "ui/shared/spinner.h"
#include "ui/shared/symbols.h"
#include "ui/shared/text_styles.h"
#include "ui/shared/window_state.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>

namespace {

constexpr int sideMargin = 24;

} // namespace

QString elidedLines(const QString &text, const QFont &font, int width, int lines)
{
    if (width <= 0 || lines <= 0)
        return {};
    QString plain = text;
    plain.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(plain, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> laid;
    // One line more than shown tells whether anything is cut.
    while (laid.size() <= lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        laid.append(line);
    }
    layout.endLayout();
    // The breaks go into the text itself: the label showing it does not wrap.
    const int shown = qMin(lines, int(laid.size()));
    QStringList kept;
    for (int i = 0; i < shown - 1; ++i)
        kept.append(singleLine(plain.mid(laid[i].textStart(), laid[i].textLength())).trimmed());
    if (shown > 0) {
        const QString rest = singleLine(plain.mid(laid[shown - 1].textStart()));
        kept.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
    }
    return kept.join(QLatin1Char('\n'));
}

StatusBanner::StatusBanner(AppModel &model, WindowState &state, QWidget *parent)
    : QWidget(parent), m_model(model), m_state(state)
{
    setObjectName(QStringLiteral("statusBanner"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(textFont(TextStyle::callout));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    m_errorMark = new QLabel(this);
    m_errorMark->setObjectName(QStringLiteral("statusBannerError"));
    m_errorMark->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 14, errorColor(), devicePixelRatioF()));
    m_spinner = new Spinner(this);
    m_spinner->setObjectName(QStringLiteral("statusBannerSpinner"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("statusBannerText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_dismiss = new QToolButton(this);
    m_dismiss->setObjectName(QStringLiteral("statusBannerDismiss"));
    m_dismiss->setAutoRaise(true);
    m_dismiss->setIcon(symbolIcon(QStringLiteral("xmark"), shadeColor(Shade::secondary, palette())));
    m_dismiss->setIconSize(QSize(10, 10));
    m_dismiss->setToolTip(QStringLiteral("Dismiss"));
    m_dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    connect(m_dismiss, &QToolButton::clicked, this, [this] {
        m_model.setStatusIsError(false);
        m_model.setStatus(QStringLiteral("Ready"));
    });
    row->addWidget(m_errorMark);
    row->addWidget(m_spinner);
    row->addWidget(m_text, 1);
    row->addWidget(m_dismiss);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(withOpacity(Qt::black, 0.15));
    shadow->setBlurRadius(8 * 2);
    shadow->setOffset(0, 3);
    setGraphicsEffect(shadow);
    for (auto signal : {&AppModel::statusChanged, &AppModel::statusIsErrorChanged, &AppModel::isBusyChanged,
                        &AppModel::isGeneratingChanged, &AppModel::selectedChatChanged})
        connect(&model, signal, this, &StatusBanner::refresh);
    connect(&state, &WindowState::paneChanged, this, &StatusBanner::refresh);
    if (parent)
        parent->installEventFilter(this);
    refresh();
}

bool StatusBanner::wanted() const
{
    const AppModel &model = m_model;
    return model.statusIsError() || (model.isBusy() && !model.isGenerating());
}

bool StatusBanner::overChat() const
{
    return m_state.pane() == Pane::chat && m_model.selectedChat();
}

int StatusBanner::bottomOffset() const
{
    return overChat() ? 132 : 20;
}

void StatusBanner::refresh()
{
    if (!wanted()) {
        hide();
        reserveRoom(false);
        return;
    }
    const bool error = m_model.statusIsError();
    m_errorMark->setVisible(error);
    m_spinner->setVisible(!error);
    m_dismiss->setVisible(error);
    place();
    show();
    raise();
}

void StatusBanner::place()
{
    QWidget *column = parentWidget();
    if (!column)
        return;
    const int room = qMax(0, column->width() - 2 * sideMargin);
    // The text's width once the mark, the button and the padding are taken off.
    const int others = 14 + 14 + 16 + 8 + (m_dismiss->isVisibleTo(this) ? m_dismiss->sizeHint().width() + 8 : 0);
    const int textRoom = qMax(0, room - others);
    const QString status = m_model.status();
    const QString line = singleLine(status);
    const int natural = QFontMetrics(m_text->font()).horizontalAdvance(line);
    // A status that fits stays on one line: laid out at exactly its own width, a line may still
    // break before its last word.
    m_text->setText(natural <= textRoom && !status.contains(QLatin1Char('\n')) ? line : elidedLines(status, m_text->font(), textRoom, 2));
    adjustSize();
    const int width = qMin(room, sizeHint().width());
    const int height = sizeHint().height();
    setGeometry((column->width() - width) / 2, column->height() - bottomOffset() - height, width, height);
    reserveRoom(true);
}

void StatusBanner::reserveRoom(bool shown)
{
    QWidget *column = parentWidget();
    QLayout *layout = column ? column->layout() : nullptr;
    if (!layout)
        return;
    // Over a chat it floats above the composer, where the list scrolls on; elsewhere the pane
    // ends above it, so that it covers nothing of the pane's last line.
    const int bottom = shown && !overChat() ? bottomOffset() + height() + 8 : 0;
    if (layout->contentsMargins().bottom() != bottom)
        layout->setContentsMargins(0, 0, 0, bottom);
}

bool StatusBanner::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    // Panes shown after the banner would cover it.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible())
        raise();
    return QWidget::eventFilter(watched, event);
}

void StatusBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = capsule.height() / 2;
    QPainterPath path;
    path.addRoundedRect(capsule, radius, radius);
    painter.fillPath(path, materialColor(palette()));
    painter.setPen(QPen(shadeColor(Shade::quaternary, palette()), 1));
    painter.drawPath(path);
}
