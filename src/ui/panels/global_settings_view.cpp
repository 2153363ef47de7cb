#include "ui/panels/global_settings_view.h"

#include "ui/main/content_view.h"
#include "ui/panels/models_section.h"

#include <QVBoxLayout>

GlobalSettingsView::GlobalSettingsView(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("globalSettingsView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new ModelsSection(view, this));
    column->addStretch();
}
