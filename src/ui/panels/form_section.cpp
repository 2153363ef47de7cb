#include "ui/panels/form_section.h"

#include "ui/panels/form_note.h"
#include "ui/shared/discard_later.h"
#include "ui/shared/text_styles.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr qreal cardRadius = 8;

} // namespace

FormSection::FormSection(const QString &header, QWidget *parent) : QWidget(parent), m_cardBackground(cardRadius)
{
    setObjectName(QStringLiteral("formSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        auto *title = new QLabel(header, this);
        title->setObjectName(QStringLiteral("sectionHeader"));
        title->setTextFormat(Qt::PlainText);
        title->setFont(textFont(TextStyle::headline));
        title->setContentsMargins(4, 0, 0, 0);
        column->addWidget(title);
    }
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("sectionCard"));
    // The card paints itself through the event filter, so its children stay plain widgets.
    m_card->installEventFilter(this);
    m_rows = new QFormLayout(m_card);
    m_rows->setContentsMargins(12, 10, 12, 10);
    m_rows->setHorizontalSpacing(16);
    m_rows->setVerticalSpacing(10);
    m_rows->setLabelAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_rows->setFormAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_rows->setRowWrapPolicy(QFormLayout::DontWrapRows);
    column->addWidget(m_card);
}

void FormSection::addRow(const QString &label, QWidget *field)
{
    auto *text = new QLabel(label, m_card);
    text->setTextFormat(Qt::PlainText);
    addRow(text, field);
}

void FormSection::addRow(QWidget *label, QWidget *field)
{
    m_rows->addRow(label, field);
    settleRows();
}

void FormSection::addWideRow(QWidget *widget)
{
    m_rows->addRow(widget);
    settleRows();
}

void FormSection::setFooter(const QString &text)
{
    if (m_footer && !text.isEmpty()) {
        if (m_footer->text() != text)
            m_footer->setText(text);
        return;
    }
    delete m_footer;
    m_footer = nullptr;
    if (text.isEmpty())
        return;
    m_footer = new FormNote(text, this);
    m_footer->setContentsMargins(4, 0, 4, 0);
    layout()->addWidget(m_footer);
}

void FormSection::clearRows()
{
    while (m_rows->rowCount() > 0) {
        const QFormLayout::TakeRowResult row = m_rows->takeRow(0);
        discardLater(row.labelItem);
        discardLater(row.fieldItem);
    }
    settleRows();
}

void FormSection::alignLabels()
{
    // The form these sections make up: what the scroll area holding them scrolls, else the parent.
    QWidget *form = parentWidget();
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(ancestor)) {
            form = area->widget();
            break;
        }
    }
    if (!form)
        return;
    QList<QWidget *> labels;
    int width = 0;
    for (FormSection *section : form->findChildren<FormSection *>()) {
        for (int row = 0; row < section->m_rows->rowCount(); ++row) {
            QLayoutItem *item = section->m_rows->itemAt(row, QFormLayout::LabelRole);
            if (QWidget *label = item ? item->widget() : nullptr) {
                labels.append(label);
                width = std::max(width, label->sizeHint().width());
            }
        }
    }
    // One label column across the form: every section's controls start at the same x.
    for (QWidget *label : std::as_const(labels)) {
        if (label->minimumWidth() != width)
            label->setMinimumWidth(width);
    }
}

void FormSection::settleRows()
{
    // A hidden card is laid out when it shows.
    if (!m_card->isVisible())
        return;
    alignLabels();
    // Widgets added to a shown layout would show only once the event loop turns, and until then
    // the layouts leave their rows 0 px high: a click in between lands behind them.
    for (int i = 0; i < m_rows->count(); ++i) {
        QWidget *widget = m_rows->itemAt(i)->widget();
        if (widget && widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
            widget->show();
    }
    // Each layout from the card up to the scroll area holding the form, in order, then the scroll
    // area itself, so the rows have their height now rather than after a chain of posted layout
    // requests, one per level.
    for (QWidget *widget = m_card; widget && !widget->isWindow(); widget = widget->parentWidget()) {
        if (auto *scroll = qobject_cast<QAbstractScrollArea *>(widget)) {
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(scroll, &request);
            break;
        }
        if (QLayout *layout = widget->layout())
            layout->activate();
        widget->updateGeometry();
    }
}

void FormSection::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The rows are on screen from the start, not after the event loop has turned a few times.
    settleRows();
}

bool FormSection::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_card && event->type() == QEvent::Paint) {
        QPainter painter(m_card);
        m_cardBackground.paint(painter, *m_card, static_cast<QPaintEvent *>(event)->rect(), palette().color(QPalette::Base),
                               shadeColor(Shade::quaternary, palette()));
        return false;
    }
    return QWidget::eventFilter(watched, event);
}
