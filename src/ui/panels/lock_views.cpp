#include "ui/panels/lock_views.h"

#include "app/app_model.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

LockSheetView::LockSheetView(AppModel &model, const LockSheet &sheet, QWidget *parent)
    : QWidget(parent), m_model(model), m_sheet(sheet)
{
    setObjectName(QStringLiteral("lockSheetView"));
    auto *column = new QVBoxLayout(this);
    auto *name = new QLabel(sheet.id());
    name->setObjectName(QStringLiteral("lockSheetName"));
    column->addWidget(name);
    auto *close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("lockSheetClose"));
    connect(close, &QPushButton::clicked, this, [this] { m_model.setLockSheet(std::nullopt); });
    column->addWidget(close);
    setFixedWidth(440);
}

void LockSheetView::setSheet(const LockSheet &sheet)
{
    m_sheet = sheet;
}
