/*
 * Builds a pane's header as a column of two fixed-height parts, a bar holding the caller's content
 * and a one-pixel divider, 45 px in all.
 */
#include "ui/shared/pane_header.h"

#include "ui/shared/text_styles.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

QWidget *paneHeader(QWidget *content, QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("paneHeader"));
    auto *column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QWidget(header);
    bar->setFixedHeight(44);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(0);
    // Adding `content` to the row reparents it to the bar, so it is deleted with the header.
    row->addWidget(content);
    column->addWidget(bar);
    auto *divider = new QFrame(header);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    // A separator: the tertiary shade, not the full text colour a plain line takes.
    QPalette colours = divider->palette();
    colours.setColor(QPalette::WindowText, shadeColor(Shade::tertiary, colours));
    divider->setPalette(colours);
    column->addWidget(divider);
    // Fixed vertically, so that a taller pane gives its spare height to what lies below the
    // header.
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return header;
}
