#pragma once

#include "app/lock_sheet.h"

#include <QWidget>

class AppModel;

// The content of the lock sheet on show: set-up, unlock, recovery key, reset or change of the
// password. A sheet with another id gets a new view; the same id (an unlock for another purpose)
// keeps what was typed and takes the new sheet through setSheet().
class LockSheetView : public QWidget {
    Q_OBJECT

public:
    LockSheetView(AppModel &model, const LockSheet &sheet, QWidget *parent = nullptr);

    const LockSheet &sheet() const { return m_sheet; }
    void setSheet(const LockSheet &sheet);

private:
    AppModel &m_model;
    LockSheet m_sheet;
};
