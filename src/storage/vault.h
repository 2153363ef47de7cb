#pragma once

#include "platform/device_key_store.h"
#include "platform/presence_check.h"
#include "storage/secret_key.h"
#include "support/error.h"
#include "support/task.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// `locked`: thrown by the store and the image store whenever encrypted content must be sealed or
// opened while no vault key is held. `alreadyExists`: a new vault would replace a stored one.
enum class VaultErrorKind { locked, alreadyExists };

class VaultError : public KindedError<VaultErrorKind> {
public:
    static VaultError locked();
    static VaultError alreadyExists();

private:
    VaultError(Kind kind, QString message);
};

// The vault key wrapped for the device key (fingerprint unlock).
struct TouchIDSeal {
    QByteArray enclaveKey;         // the device key store's handle of its P-256 key
    QByteArray ephemeralPublicKey; // raw public key (64 bytes) of the key made for this seal
    QByteArray sealedKey;          // AES-GCM box (60 bytes) of the vault key

    bool operator==(const TouchIDSeal &other) const = default;
};

// What is stored of the vault (JSON under the settings key "vault"): the password's derivation
// parameters and the vault key wrapped by password, by recovery key and optionally by the device.
struct VaultRecord {
    QByteArray salt;
    qint64 rounds = 0;
    QByteArray byPassword;
    QByteArray byRecoveryKey;
    std::optional<TouchIDSeal> touchID;

    bool operator==(const VaultRecord &other) const = default;

    // Compact JSON with Base64 byte fields; "touchID" is left out when absent.
    QByteArray toJSON() const;
    // Nothing unless the text is a JSON object with the four required keys, each of the right
    // type: strict Base64 for bytes, an integral number for "rounds". Unknown keys are ignored.
    static std::optional<VaultRecord> fromJSON(const QByteArray &json);
};

// Creating the vault key and wrapping and unwrapping it. Stateless.
namespace Vault {

// The cost written into every record this system makes; opening honours whatever count a
// record holds.
constexpr quint32 defaultRounds = 600000;

// Crockford's Base32 alphabet: the digits, then A to Z without I, L, O and U.
const QString &recoveryAlphabet();

struct Created {
    VaultRecord record; // without touchID
    SecretKey key;
    QString recoveryKey; // shown to the user once, never stored
};

// A new vault key wrapped under the password and under a fresh recovery secret. `rounds` other
// than the default is for tests that cannot afford the real cost. Throws CryptoError.
Created create(const QString &password, quint32 rounds = defaultRounds);

// The vault key, or nothing for a wrong password, a rounds value out of range or a damaged record.
std::optional<SecretKey> openWithPassword(const VaultRecord &record, const QString &password);
// The vault key, or nothing when the text does not parse or does not open the record.
std::optional<SecretKey> openWithRecoveryKey(const VaultRecord &record, const QString &recoveryKey);

// Asks `check` for the fingerprint (off the main thread) and opens the seal with the key `store`
// keeps; the caller passes the platform's store and check it was given. Throws DeviceKeyError
// (cancelled with "Use Password", not recognised, not available, key unusable).
tv::Task<SecretKey> open(TouchIDSeal seal, std::shared_ptr<DeviceKeyStore> store, std::shared_ptr<PresenceCheck> check);

// A new key in `store` and the vault key sealed for it. Throws DeviceKeyError or CryptoError.
TouchIDSeal touchIDSeal(const SecretKey &key, const std::shared_ptr<DeviceKeyStore> &store);

// A copy of the record with a new salt, the default rounds and `byPassword` under the new
// password; the other wrappings stay. Throws CryptoError.
VaultRecord changingPassword(const VaultRecord &record, const SecretKey &key, const QString &newPassword,
                             quint32 rounds = defaultRounds);

// The texts of the fingerprint prompt.
QString touchIDReason();
QString touchIDCancelTitle();

} // namespace Vault
