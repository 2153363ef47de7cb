#include "ui/main/search_view.h"

#include "ui/main/content_view.h"
#include "ui/shared/pane_header.h"
#include "ui/shared/text_styles.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SearchView::SearchView(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("searchView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(QStringLiteral("Search"));
    title->setFont(textFont(TextStyle::headline));
    column->addWidget(paneHeader(title));
    column->addStretch();
}
