#include "ui/panels/setup_view.h"

#include "ui/main/content_view.h"
#include "ui/shared/pane_header.h"
#include "ui/shared/text_styles.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SetupView::SetupView(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("setupView"));
    auto *column = new QVBoxLayout(this);
    column->addStretch();
    auto *title = new QLabel(QStringLiteral("Welcome to Tolvane"));
    title->setFont(textFont(TextStyle::largeTitle));
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto *skip = new QPushButton(QStringLiteral("Skip for now"));
    skip->setObjectName(QStringLiteral("skipSetupButton"));
    skip->setFlat(true);
    connect(skip, &QPushButton::clicked, this, [this] { m_view.setSkippedSetup(true); });
    column->addWidget(skip, 0, Qt::AlignHCenter);
    column->addStretch();
}
