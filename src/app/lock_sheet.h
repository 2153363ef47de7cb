#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <optional>

// Why the user is asked for the password (or fingerprint): what happens once the vault key is
// open.
struct UnlockPurpose {
    enum class Kind {
        open,    // show the locked folder `folderID`
        lock,    // give the folder `folderID` a lock
        touchID, // turn fingerprint unlock on
    };

    Kind kind = Kind::open;
    qint64 folderID = 0; // for open and lock only

    static UnlockPurpose open(qint64 folderID) { return {Kind::open, folderID}; }
    static UnlockPurpose lock(qint64 folderID) { return {Kind::lock, folderID}; }
    static UnlockPurpose touchID() { return {Kind::touchID, 0}; }

    bool operator==(const UnlockPurpose &) const = default;
};

// The lock sheet the application model asks the window to show, and what it carries.
struct LockSheet {
    enum class Kind {
        setUp,          // choose the first password for locking `folderID`
        unlock,         // ask for the password or fingerprint, for `purpose`
        recoveryKey,    // show `recoveryKey` once
        resetPassword,  // a new password with the recovery key, then `purpose` if any
        changePassword, // change the password
    };

    Kind kind = Kind::changePassword;
    qint64 folderID = 0;
    std::optional<UnlockPurpose> purpose;
    QString recoveryKey;

    static LockSheet setUp(qint64 folderID) { return {Kind::setUp, folderID, std::nullopt, {}}; }
    static LockSheet unlock(UnlockPurpose purpose) { return {Kind::unlock, 0, purpose, {}}; }
    static LockSheet showRecoveryKey(QString key) { return {Kind::recoveryKey, 0, std::nullopt, std::move(key)}; }
    static LockSheet resetPassword(std::optional<UnlockPurpose> purpose) { return {Kind::resetPassword, 0, purpose, {}}; }
    static LockSheet changePassword() { return {Kind::changePassword, 0, std::nullopt, {}}; }

    // "setup-" + the folder id in decimal, "unlock", "recovery", "reset" or "change": a sheet is
    // replaced on screen when this changes.
    QString id() const;

    bool operator==(const LockSheet &) const = default;
};

Q_DECLARE_METATYPE(UnlockPurpose)
Q_DECLARE_METATYPE(LockSheet)
