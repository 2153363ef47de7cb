#pragma once

#include "app/lock_sheet.h"
#include "support/task.h"
#include "ui/shared/card_background.h"

#include <QPointer>
#include <QWidget>

class AppModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class FormSection;

// The shortest new password the lock sheets accept, in user-perceived characters.
inline constexpr int minimumPasswordLength = 6;

// The number of user-perceived characters (grapheme clusters) in `text`: three emoji or six
// letters with a combining accent each count 3 and 6, whatever their UTF-16 length.
int userPerceivedLength(const QString &text);
// The password rule: at least minimumPasswordLength characters and a confirmation equal to it.
bool isAcceptedPassword(const QString &password, const QString &confirmation);
// Whether fingerprint unlock can work here: the model's presence check and device key store are
// both there and available. Asked afresh on every call.
bool fingerprintAvailable(const AppModel &model);
// Whether the stored vault has a fingerprint seal.
bool fingerprintIsOn(const AppModel &model);

// The content of the lock sheet on show: set-up, unlock, recovery key, reset or change of the
// password. A sheet with another id gets a new view; the same id (an unlock for another purpose)
// keeps what was typed and takes the new sheet through setSheet(). Passwords and keys go to the
// model at once and live only in the fields. Main thread only.
class LockSheetView : public QWidget {
    Q_OBJECT

public:
    LockSheetView(AppModel &model, const LockSheet &sheet, QWidget *parent = nullptr);
    ~LockSheetView() override;

    const LockSheet &sheet() const { return m_sheet; }
    // Takes a sheet of the same id: the unlock sheet shows the new purpose, the typed text stays.
    void setSheet(const LockSheet &sheet);
    // Whether Escape or a close request may close the sheet: all but the recovery key.
    bool isDismissible() const;
    // 440 px wide, as high as its texts need at that width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The parts every sheet is made of (title, explanation, error note, new-password fields).
    QLabel *addTitle(const QString &text);
    QLabel *addExplanation(const QString &text);
    QLabel *addErrorNote(const QString &text, const QString &objectName);
    // A field with its visible label above it.
    void addLabelledField(const QString &label, QLineEdit *field);
    QLineEdit *addSecureField(const QString &placeholder, const QString &objectName);
    void addNewPasswordFields(const QString &label);
    QPushButton *addButton(QLayout *actions, const QString &text, const QString &objectName);
    QLayout *addActions();
    // A stretch, "Cancel" (closing the sheet) and the default button, which becomes m_default.
    void addCancelAndDefault(QLayout *actions, const QString &text, const QString &objectName);

    void buildSetUp();
    void buildRecoveryKey();
    void buildUnlock();
    void buildReset();
    void buildChange();

    // The title, texts and buttons of the unlock sheet for the current purpose.
    void showPurpose();
    // Enables the default button and shows the one note of the new-password fields.
    void updateState();
    // Whether the new-password fields hold an accepted password.
    bool newPasswordAccepted() const;

    void lock();
    void attemptUnlock();
    void resetPassword();
    void changePassword();
    void startFingerprint();
    void cancelPrompts();
    void copyRecoveryKey();

    AppModel &m_model;
    LockSheet m_sheet;
    QVBoxLayout *m_column = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_explanation = nullptr;
    QLineEdit *m_secret = nullptr; // current password (unlock, change) or recovery key (reset)
    QLineEdit *m_password = nullptr;
    QLineEdit *m_confirmation = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_mismatch = nullptr;
    QLabel *m_wrong = nullptr;
    QCheckBox *m_toggle = nullptr; // fingerprint (set-up) or "I saved my recovery key"
    QPushButton *m_fingerprint = nullptr;
    QPushButton *m_default = nullptr;
    bool m_shown = false;
    CardBackground m_recoveryKeyBackground{8};
    tv::Task<bool> m_prompt;
    tv::Task<bool> m_buttonPrompt;
};

// The "Locked folders" section of the global settings: the status without a vault; with one the
// fingerprint toggle (while it can work or is on) and the password's "Change…" and
// "Use recovery key…". Follows the model's vault. Main thread only.
class LockSection : public QWidget {
    Q_OBJECT

public:
    explicit LockSection(AppModel &model, QWidget *parent = nullptr);

private:
    void rebuild();

    AppModel &m_model;
    FormSection *m_section = nullptr;
    QPointer<QCheckBox> m_fingerprint;
    bool m_toggling = false;
};
