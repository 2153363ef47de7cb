#include "ui/panels/models_section.h"

#include "ui/main/content_view.h"

ModelsSection::ModelsSection(ContentView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("modelsSection"));
}
