#include "ui/main/status_banner.h"

#include "ui/main/content_view.h"
#include "ui/shared/pane_header.h"
#include "ui/shared/text_styles.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

StatusBanner::StatusBanner(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("statusBanner"));
    hide();
}
