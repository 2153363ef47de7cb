#include "ui/panels/lock_views.h"

#include "app/app_model.h"
#include "ui/panels/form_section.h"
#include "ui/shared/buttons.h"
#include "ui/shared/text_styles.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace {

// The idle time after which open locked folders lock again, in minutes (the model's 600 s).
constexpr int autoLockMinutes = 10;

// The password derivation runs on the main thread for a quarter of a second: the pointer says so.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

QString folderName(const AppModel &model, qint64 folderID)
{
    const Node *node = model.node(folderID);
    return node ? node->name : QStringLiteral("this folder");
}

void setShade(QWidget *widget, const QColor &colour)
{
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    widget->setPalette(colours);
}

} // namespace

int userPerceivedLength(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool isAcceptedPassword(const QString &password, const QString &confirmation)
{
    return userPerceivedLength(password) >= minimumPasswordLength && confirmation == password;
}

bool fingerprintAvailable(const AppModel &model)
{
    const AppModel::Services &services = model.services();
    return services.presenceCheck && services.presenceCheck->isAvailable() && services.deviceKeyStore
        && services.deviceKeyStore->isAvailable();
}

bool fingerprintIsOn(const AppModel &model)
{
    return model.vault() && model.vault()->touchID.has_value();
}

// ---- LockSheetView ----

LockSheetView::LockSheetView(AppModel &model, const LockSheet &sheet, QWidget *parent)
    : QWidget(parent), m_model(model), m_sheet(sheet)
{
    setObjectName(QStringLiteral("lockSheetView"));
    setFixedWidth(440);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(24, 24, 24, 24);
    m_column->setSpacing(14);
    switch (sheet.kind) {
    case LockSheet::Kind::setUp:
        buildSetUp();
        break;
    case LockSheet::Kind::recoveryKey:
        buildRecoveryKey();
        break;
    case LockSheet::Kind::unlock:
        buildUnlock();
        break;
    case LockSheet::Kind::resetPassword:
        buildReset();
        break;
    case LockSheet::Kind::changePassword:
        buildChange();
        break;
    }
    updateState();
}

LockSheetView::~LockSheetView()
{
    cancelPrompts();
}

QSize LockSheetView::sizeHint() const
{
    // The wrapped texts at the sheet's own width: the layout's plain hint measures them at a
    // width of its own guess, which cuts lines off in a dialog of fixed size.
    return {width(), m_column->heightForWidth(width())};
}

QSize LockSheetView::minimumSizeHint() const
{
    return sizeHint();
}

void LockSheetView::cancelPrompts()
{
    // A fingerprint prompt still open when the sheet goes changes nothing when it is answered.
    m_prompt.cancel();
    m_buttonPrompt.cancel();
}

void LockSheetView::hideEvent(QHideEvent *event)
{
    // Hidden when the sheet closes or another takes its place, some time before its deletion.
    cancelPrompts();
    QWidget::hideEvent(event);
}

void LockSheetView::setSheet(const LockSheet &sheet)
{
    m_sheet = sheet;
    if (sheet.kind == LockSheet::Kind::unlock)
        showPurpose();
}

bool LockSheetView::isDismissible() const
{
    return m_sheet.kind != LockSheet::Kind::recoveryKey;
}

void LockSheetView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    if (m_secret)
        m_secret->setFocus(Qt::OtherFocusReason);
    else if (m_password)
        m_password->setFocus(Qt::OtherFocusReason);
    // The prompt comes up with the sheet, except when the password is asked for to turn
    // fingerprint unlock on (a fingerprint cannot stand in for that) or when no prompt can work.
    if (m_sheet.kind == LockSheet::Kind::unlock && m_sheet.purpose
        && m_sheet.purpose->kind != UnlockPurpose::Kind::touchID && fingerprintIsOn(m_model)
        && fingerprintAvailable(m_model))
        m_prompt = m_model.unlockWithTouchID(*m_sheet.purpose);
}

bool LockSheetView::eventFilter(QObject *watched, QEvent *event)
{
    // Return in the unlock sheet's field makes an attempt even when the field is empty (the
    // default button is disabled then); taken here so the dialog does not press the button too.
    if (watched == m_secret && m_sheet.kind == LockSheet::Kind::unlock && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            attemptUnlock();
            return true;
        }
    }
    if (watched->objectName() == QLatin1String("recoveryKeyBox") && event->type() == QEvent::Paint) {
        auto *box = static_cast<QWidget *>(watched);
        QPainter painter(box);
        m_recoveryKeyBackground.paint(painter, *box, static_cast<QPaintEvent *>(event)->rect(), palette().color(QPalette::Base),
                                      shadeColor(Shade::quaternary, palette()));
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- The shared pieces ----

QLabel *LockSheetView::addTitle(const QString &text)
{
    auto *title = new QLabel(text, this);
    title->setObjectName(QStringLiteral("lockSheetTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont font = textFont(TextStyle::title2);
    font.setBold(true);
    title->setFont(font);
    title->setWordWrap(true);
    m_column->addWidget(title);
    return title;
}

QLabel *LockSheetView::addExplanation(const QString &text)
{
    auto *label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("lockSheetExplanation"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setShade(label, shadeColor(Shade::secondary, palette()));
    m_column->addWidget(label);
    return label;
}

QLabel *LockSheetView::addErrorNote(const QString &text, const QString &objectName)
{
    auto *label = new QLabel(text, this);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(textFont(TextStyle::subheadline));
    setShade(label, errorColor());
    label->hide();
    m_column->addWidget(label);
    return label;
}

void LockSheetView::addLabelledField(const QString &label, QLineEdit *field)
{
    // The field's name stays in sight once dots fill it: a label over it, close to it.
    auto *pair = new QVBoxLayout;
    pair->setSpacing(4);
    auto *name = new QLabel(label, this);
    name->setObjectName(field->objectName() + QStringLiteral("Label"));
    name->setFont(textFont(TextStyle::callout));
    name->setBuddy(field);
    pair->addWidget(name);
    pair->addWidget(field);
    m_column->addLayout(pair);
}

QLineEdit *LockSheetView::addSecureField(const QString &placeholder, const QString &objectName)
{
    auto *field = new QLineEdit(this);
    field->setObjectName(objectName);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(placeholder);
    // Dropped files go to the window's routing, never into a password.
    field->setAcceptDrops(false);
    addLabelledField(placeholder, field);
    return field;
}

void LockSheetView::addNewPasswordFields(const QString &label)
{
    m_password = addSecureField(label, QStringLiteral("newPasswordField"));
    m_confirmation = addSecureField(QStringLiteral("Confirm ") + label.toLower(), QStringLiteral("confirmationField"));
    m_mismatch = addErrorNote(QStringLiteral("The passwords don't match."), QStringLiteral("passwordMismatchNote"));
    m_hint = new QLabel(QStringLiteral("Use at least %1 characters.").arg(minimumPasswordLength), this);
    m_hint->setObjectName(QStringLiteral("passwordHint"));
    m_hint->setFont(textFont(TextStyle::subheadline));
    setShade(m_hint, shadeColor(Shade::secondary, palette()));
    m_column->addWidget(m_hint);
    connect(m_password, &QLineEdit::textChanged, this, &LockSheetView::updateState);
    connect(m_confirmation, &QLineEdit::textChanged, this, &LockSheetView::updateState);
}

QLayout *LockSheetView::addActions()
{
    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(0, 4, 0, 0);
    m_column->addLayout(actions);
    return actions;
}

QPushButton *LockSheetView::addButton(QLayout *actions, const QString &text, const QString &objectName)
{
    auto *button = new QPushButton(text, this);
    button->setObjectName(objectName);
    // Return belongs to the default button alone, not to whichever button has the focus.
    button->setAutoDefault(false);
    actions->addWidget(button);
    return button;
}

void LockSheetView::addCancelAndDefault(QLayout *actions, const QString &text, const QString &objectName)
{
    static_cast<QHBoxLayout *>(actions)->addStretch();
    connect(addButton(actions, QStringLiteral("Cancel"), QStringLiteral("cancelButton")), &QPushButton::clicked, this,
            [this] { m_model.setLockSheet(std::nullopt); });
    m_default = addButton(actions, text, objectName);
    m_default->setDefault(true);
}

bool LockSheetView::newPasswordAccepted() const
{
    return m_password && isAcceptedPassword(m_password->text(), m_confirmation->text());
}

void LockSheetView::updateState()
{
    if (m_password) {
        const bool mismatch = !m_confirmation->text().isEmpty() && m_confirmation->text() != m_password->text();
        m_mismatch->setVisible(mismatch);
        m_hint->setVisible(!mismatch);
    }
    if (!m_default)
        return;
    switch (m_sheet.kind) {
    case LockSheet::Kind::setUp:
        m_default->setEnabled(newPasswordAccepted());
        break;
    case LockSheet::Kind::recoveryKey:
        m_default->setEnabled(m_toggle->isChecked());
        break;
    case LockSheet::Kind::unlock:
        m_default->setEnabled(!m_secret->text().isEmpty());
        break;
    case LockSheet::Kind::resetPassword:
    case LockSheet::Kind::changePassword:
        m_default->setEnabled(!m_secret->text().isEmpty() && newPasswordAccepted());
        break;
    }
}

// ---- The five sheets ----

void LockSheetView::buildSetUp()
{
    m_title = addTitle(QStringLiteral("Lock ") + folderName(m_model, m_sheet.folderID));
    addExplanation(QStringLiteral("Choose a password for locked folders. Chats in a locked folder are encrypted on this "
                                  "computer, and their titles stay hidden until you unlock it. Every folder you lock uses "
                                  "this password."));
    addNewPasswordFields(QStringLiteral("Password"));
    if (fingerprintAvailable(m_model)) {
        m_toggle = new QCheckBox(QStringLiteral("Unlock with fingerprint"), this);
        m_toggle->setObjectName(QStringLiteral("fingerprintToggle"));
        m_toggle->setChecked(true);
        m_column->addWidget(m_toggle);
    }
    addExplanation(QStringLiteral("Next you'll get a recovery key. If you forget your password, the recovery key is the "
                                  "only other way in. Without either one, no one can open your locked chats."));
    addCancelAndDefault(addActions(), QStringLiteral("Lock folder"), QStringLiteral("lockFolderButton"));
    connect(m_default, &QPushButton::clicked, this, &LockSheetView::lock);
}

void LockSheetView::buildRecoveryKey()
{
    m_title = addTitle(QStringLiteral("Save your recovery key"));
    addExplanation(QStringLiteral("If you forget your password, this key is the only other way to open your locked "
                                  "folders. Keep it somewhere safe away from this computer, like a password manager or a "
                                  "piece of paper. It won't be shown again."));
    auto *box = new QWidget(this);
    box->setObjectName(QStringLiteral("recoveryKeyBox"));
    box->installEventFilter(this);
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    auto *key = new QLabel(m_sheet.recoveryKey, box);
    key->setObjectName(QStringLiteral("recoveryKeyLabel"));
    key->setTextFormat(Qt::PlainText);
    key->setFont(monospacedFont(15));
    key->setAlignment(Qt::AlignCenter);
    key->setWordWrap(true);
    key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    boxLayout->addWidget(key);
    m_column->addWidget(box);
    m_toggle = new QCheckBox(QStringLiteral("I saved my recovery key"), this);
    m_toggle->setObjectName(QStringLiteral("savedToggle"));
    connect(m_toggle, &QCheckBox::toggled, this, &LockSheetView::updateState);
    m_column->addWidget(m_toggle);
    QLayout *actions = addActions();
    connect(addButton(actions, QStringLiteral("Copy"), QStringLiteral("copyButton")), &QPushButton::clicked, this,
            &LockSheetView::copyRecoveryKey);
    static_cast<QHBoxLayout *>(actions)->addStretch();
    m_default = addButton(actions, QStringLiteral("Done"), QStringLiteral("doneButton"));
    m_default->setDefault(true);
    connect(m_default, &QPushButton::clicked, this, [this] {
        if (m_toggle->isChecked())
            m_model.setLockSheet(std::nullopt);
    });
}

void LockSheetView::buildUnlock()
{
    m_title = addTitle(QString());
    m_explanation = addExplanation(QString());
    m_secret = addSecureField(QStringLiteral("Password"), QStringLiteral("passwordField"));
    m_secret->installEventFilter(this);
    m_wrong = addErrorNote(QStringLiteral("That password isn't right."), QStringLiteral("wrongPasswordNote"));
    connect(m_secret, &QLineEdit::textChanged, this, [this] {
        m_wrong->hide();
        updateState();
    });
    auto *forgot = new QPushButton(QStringLiteral("Forgot your password?"), this);
    forgot->setObjectName(QStringLiteral("forgotPasswordButton"));
    forgot->setAutoDefault(false);
    makeLink(forgot);
    m_column->addWidget(forgot, 0, Qt::AlignLeading);
    connect(forgot, &QPushButton::clicked, this, [this] { m_model.setLockSheet(LockSheet::resetPassword(m_sheet.purpose)); });

    QLayout *actions = addActions();
    m_fingerprint = addButton(actions, QStringLiteral("Use Fingerprint"), QStringLiteral("useFingerprintButton"));
    connect(m_fingerprint, &QPushButton::clicked, this, &LockSheetView::startFingerprint);
    addCancelAndDefault(actions, QString(), QStringLiteral("unlockButton"));
    connect(m_default, &QPushButton::clicked, this, &LockSheetView::attemptUnlock);
    showPurpose();
}

void LockSheetView::showPurpose()
{
    const UnlockPurpose purpose = m_sheet.purpose.value_or(UnlockPurpose::touchID());
    switch (purpose.kind) {
    case UnlockPurpose::Kind::open:
        m_title->setText(QStringLiteral("Unlock ") + folderName(m_model, purpose.folderID));
        m_explanation->setText(QStringLiteral("Enter your password to see and open the chats in this folder."));
        break;
    case UnlockPurpose::Kind::lock:
        m_title->setText(QStringLiteral("Lock ") + folderName(m_model, purpose.folderID));
        m_explanation->setText(QStringLiteral("Enter the password you use for locked folders. This folder will use it too."));
        break;
    case UnlockPurpose::Kind::touchID:
        m_title->setText(QStringLiteral("Turn on fingerprint unlock"));
        m_explanation->setText(QStringLiteral("Enter the password you use for locked folders."));
        break;
    }
    m_default->setText(purpose.kind == UnlockPurpose::Kind::lock ? QStringLiteral("Lock") : QStringLiteral("Unlock"));
    // A seal made on another computer cannot be opened here: the button would do nothing.
    m_fingerprint->setVisible(fingerprintIsOn(m_model) && fingerprintAvailable(m_model));
}

void LockSheetView::buildReset()
{
    m_title = addTitle(QStringLiteral("Reset your password"));
    addExplanation(QStringLiteral("Enter the recovery key you saved when you locked your first folder, then choose a new "
                                  "password. Your recovery key stays the same."));
    m_secret = new QLineEdit(this);
    m_secret->setObjectName(QStringLiteral("recoveryKeyField"));
    m_secret->setPlaceholderText(QStringLiteral("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"));
    m_secret->setAccessibleName(QStringLiteral("Recovery key"));
    m_secret->setFont(monospacedFont(13));
    m_secret->setAcceptDrops(false);
    addLabelledField(QStringLiteral("Recovery key"), m_secret);
    m_wrong = addErrorNote(QStringLiteral("That recovery key isn't right. Check that you copied all of it."),
                           QStringLiteral("wrongRecoveryKeyNote"));
    connect(m_secret, &QLineEdit::textChanged, this, [this] {
        m_wrong->hide();
        updateState();
    });
    addNewPasswordFields(QStringLiteral("New password"));
    addCancelAndDefault(addActions(), QStringLiteral("Reset password"), QStringLiteral("resetPasswordButton"));
    connect(m_default, &QPushButton::clicked, this, &LockSheetView::resetPassword);
}

void LockSheetView::buildChange()
{
    m_title = addTitle(QStringLiteral("Change your password"));
    m_secret = addSecureField(QStringLiteral("Current password"), QStringLiteral("currentPasswordField"));
    m_wrong = addErrorNote(QStringLiteral("That password isn't right."), QStringLiteral("wrongPasswordNote"));
    connect(m_secret, &QLineEdit::textChanged, this, [this] {
        m_wrong->hide();
        updateState();
    });
    addNewPasswordFields(QStringLiteral("New password"));
    addCancelAndDefault(addActions(), QStringLiteral("Change password"), QStringLiteral("changePasswordButton"));
    connect(m_default, &QPushButton::clicked, this, &LockSheetView::changePassword);
}

// ---- Actions ----

void LockSheetView::lock()
{
    if (!newPasswordAccepted())
        return;
    const bool fingerprint = m_toggle && m_toggle->isChecked();
    std::optional<QString> key;
    {
        WaitCursor wait;
        key =
            m_model.createVault({.password = m_password->text(), .touchID = fingerprint, .folderID = m_sheet.folderID});
    }
    // Nothing: the status line shows why, and the sheet keeps what was typed.
    if (key)
        m_model.setLockSheet(LockSheet::showRecoveryKey(*key));
}

void LockSheetView::attemptUnlock()
{
    AppModel::VaultOutcome outcome;
    {
        WaitCursor wait;
        outcome = m_model.unlock(m_secret->text(), m_sheet.purpose);
    }
    // On success the model has closed the sheet already; a failure after the password opened
    // the vault is in the status line, not a wrong password.
    if (outcome == AppModel::VaultOutcome::refused)
        m_wrong->show();
}

void LockSheetView::resetPassword()
{
    if (m_secret->text().isEmpty() || !newPasswordAccepted())
        return;
    AppModel::VaultOutcome outcome;
    {
        WaitCursor wait;
        outcome = m_model.resetPassword(m_secret->text(), m_password->text(), m_sheet.purpose);
    }
    if (outcome == AppModel::VaultOutcome::refused)
        m_wrong->show();
}

void LockSheetView::changePassword()
{
    if (m_secret->text().isEmpty() || !newPasswordAccepted())
        return;
    AppModel::VaultOutcome outcome;
    {
        WaitCursor wait;
        outcome = m_model.changePassword(m_secret->text(), m_password->text());
    }
    if (outcome == AppModel::VaultOutcome::refused)
        m_wrong->show();
    else if (outcome == AppModel::VaultOutcome::done)
        m_model.setLockSheet(std::nullopt);
}

void LockSheetView::startFingerprint()
{
    if (!m_sheet.purpose || (m_buttonPrompt.isValid() && !m_buttonPrompt.isFinished()))
        return;
    m_buttonPrompt = m_model.unlockWithTouchID(*m_sheet.purpose);
}

void LockSheetView::copyRecoveryKey()
{
    // The hint keeps the key out of clipboard histories that honour it.
    auto *data = new QMimeData;
    data->setText(m_sheet.recoveryKey);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QApplication::clipboard()->setMimeData(data);
}

// ---- LockSection ----

LockSection::LockSection(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("lockSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_section = new FormSection(QStringLiteral("Locked folders"), this);
    column->addWidget(m_section);
    connect(&model, &AppModel::vaultChanged, this, [this] {
        // A change the toggle itself made waits until its signal is over: the rebuild deletes it.
        if (m_toggling)
            QMetaObject::invokeMethod(this, &LockSection::rebuild, Qt::QueuedConnection);
        else
            rebuild();
    });
    rebuild();
}

void LockSection::rebuild()
{
    m_section->clearRows();
    if (!m_model.vault()) {
        auto *status = new QLabel(QStringLiteral("No folders locked"));
        status->setObjectName(QStringLiteral("lockStatusLabel"));
        setShade(status, shadeColor(Shade::secondary, palette()));
        m_section->addRow(QStringLiteral("Status"), status);
        m_section->setFooter(QStringLiteral("To lock a folder, choose Lock folder from its \u22EF menu. Its chats are then "
                                            "encrypted on this computer and need your password to open."));
        return;
    }
    const bool on = fingerprintIsOn(m_model);
    // Shown while on even where it cannot work any more, so it can always be turned off.
    if (on || fingerprintAvailable(m_model)) {
        m_fingerprint = new QCheckBox(QStringLiteral("Unlock with fingerprint"));
        m_fingerprint->setObjectName(QStringLiteral("fingerprintToggle"));
        m_fingerprint->setChecked(on);
        connect(m_fingerprint, &QCheckBox::toggled, this, [this](bool wanted) {
            m_toggling = true;
            m_model.setTouchID(wanted);
            m_toggling = false;
            // The toggle shows what is stored: turning it on may first need the password.
            if (m_fingerprint) {
                const QSignalBlocker quiet(m_fingerprint);
                m_fingerprint->setChecked(fingerprintIsOn(m_model));
            }
        });
        m_section->addWideRow(m_fingerprint);
    }
    auto *buttons = new QWidget;
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto *change = new QPushButton(QStringLiteral("Change\u2026"), buttons);
    change->setObjectName(QStringLiteral("changePasswordButton"));
    connect(change, &QPushButton::clicked, this, [this] { m_model.setLockSheet(LockSheet::changePassword()); });
    auto *reset = new QPushButton(QStringLiteral("Use recovery key\u2026"), buttons);
    reset->setObjectName(QStringLiteral("useRecoveryKeyButton"));
    connect(reset, &QPushButton::clicked, this, [this] { m_model.setLockSheet(LockSheet::resetPassword(std::nullopt)); });
    row->addWidget(change);
    row->addWidget(reset);
    row->addStretch();
    m_section->addRow(QStringLiteral("Password"), buttons);
    m_section->setFooter(QStringLiteral("Every locked folder uses this password, and each one unlocks on its own. Chats in "
                                        "locked folders are encrypted on this computer, and their titles stay hidden until "
                                        "you unlock. Locked folders lock again when you quit Tolvane, when your computer "
                                        "sleeps or its screen locks, and after %1 minutes without use.")
                             .arg(autoLockMinutes));
}
