#pragma once

#include <QObject>
#include <QDialog>
#include <QPointer>

#include "ui/panels/lock_views.h"

class AppModel;
class QDialog;
class QWidget;
class LockSheetView;

// Shows AppModel's lockSheet in a window-modal dialog while it is present: a sheet with another
// id gets a new view, the same id takes the new sheet; closing the dialog sets lockSheet absent.
// When lockSheet becomes absent the dialog is destroyed with its fields, so no typed secret
// lives on in a hidden widget.
class LockSheetHost : public QObject {
    Q_OBJECT

public:
    LockSheetHost(AppModel &model, QWidget *window);

    QDialog *dialog() const { return m_dialog; }
    LockSheetView *sheetView() const { return m_sheetView; }

private:
    void follow();
    void close();

    AppModel &m_model;
    QWidget *m_window;
    QPointer<QDialog> m_dialog;
    QPointer<LockSheetView> m_sheetView;
};
