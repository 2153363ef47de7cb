#include "ui/panels/settings_sheet_view.h"

#include "ui/main/content_view.h"
#include "ui/shared/text_styles.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

QString titleOf(const SettingsSheet &sheet)
{
    switch (sheet.kind) {
    case SettingsSheet::Kind::folder:
        return QStringLiteral("Folder settings");
    case SettingsSheet::Kind::chat:
        return QStringLiteral("Chat settings");
    case SettingsSheet::Kind::global:
        break;
    }
    return QStringLiteral("Global settings");
}

} // namespace

SettingsSheetView::SettingsSheetView(ContentView &view, const SettingsSheet &sheet, QWidget *parent)
    : QWidget(parent), m_view(view), m_sheet(sheet)
{
    setObjectName(QStringLiteral("settingsSheetView"));
    setFixedWidth(600);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    auto *title = new QLabel(titleOf(sheet));
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(textFont(TextStyle::title2));
    column->addWidget(title);
    column->addStretch();
    setMinimumHeight(200);
}
