#include "ui/main/lock_sheet_host.h"

#include "app/app_model.h"
#include "ui/panels/lock_views.h"

#include <QDialog>
#include <QVBoxLayout>

LockSheetHost::LockSheetHost(AppModel &model, QWidget *window) : QObject(window), m_model(model), m_window(window)
{
    connect(&model, &AppModel::lockSheetChanged, this, &LockSheetHost::follow);
}

void LockSheetHost::follow()
{
    const std::optional<LockSheet> &sheet = m_model.lockSheet();
    if (!sheet) {
        close();
        return;
    }
    if (!m_dialog) {
        m_dialog = new QDialog(m_window->window());
        m_dialog->setObjectName(QStringLiteral("lockSheetDialog"));
        m_dialog->setWindowTitle(QStringLiteral("Tolvane"));
        m_dialog->setWindowModality(Qt::WindowModal);
        auto *column = new QVBoxLayout(m_dialog);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSizeConstraint(QLayout::SetFixedSize);
        // Closed by the user (Escape, the window's close button): the sheet goes away; nothing
        // else runs.
        connect(m_dialog, &QDialog::finished, this, [this] { m_model.setLockSheet(std::nullopt); });
    }
    if (m_sheetView && m_sheetView->sheet().id() == sheet->id()) {
        m_sheetView->setSheet(*sheet);
    } else {
        delete m_sheetView;
        m_sheetView = new LockSheetView(m_model, *sheet, m_dialog);
        m_dialog->layout()->addWidget(m_sheetView);
    }
    if (!m_dialog->isVisible())
        m_dialog->open();
}

void LockSheetHost::close()
{
    if (!m_dialog)
        return;
    QDialog *dialog = m_dialog;
    m_dialog = nullptr;
    m_sheetView = nullptr;
    dialog->disconnect(this);
    dialog->hide();
    dialog->deleteLater();
}
