#pragma once

#include "support/error.h"

#include <QByteArray>

#include <memory>

// The device key interfaces are header-only, so that storage can be written against them without
// linking any platform layer (and D-Bus with it); the platform library implements them.

enum class DeviceKeyErrorKind { notAvailable, cancelled, notRecognised, keyUnusable };

// Failures of the device key and of the presence check behind it (the fingerprint prompt).
class DeviceKeyError : public KindedError<DeviceKeyErrorKind> {
public:
    static DeviceKeyError notAvailable()
    {
        return DeviceKeyError(Kind::notAvailable, QStringLiteral("Fingerprint unlock is not available on this computer"));
    }
    static DeviceKeyError cancelled()
    {
        return DeviceKeyError(Kind::cancelled, QStringLiteral("Fingerprint unlock was cancelled"));
    }
    static DeviceKeyError notRecognised()
    {
        return DeviceKeyError(Kind::notRecognised, QStringLiteral("The fingerprint was not recognised"));
    }
    static DeviceKeyError keyUnusable()
    {
        return DeviceKeyError(Kind::keyUnusable, QStringLiteral("The fingerprint key can no longer be used"));
    }

private:
    DeviceKeyError(Kind kind, QString message) : KindedError(kind, std::move(message)) {}
};

// A P-256 key-agreement key kept by the device: its private half never leaves the store, and
// every use after creation needs the user's presence (checked by PresenceCheck first). Methods may
// be called from a worker thread.
class DeviceKeyStore {
public:
    struct CreatedKey {
        QByteArray handle;    // opaque: only this device's store can use it
        QByteArray publicKey; // raw P-256 point, X then Y (64 bytes)
    };

    virtual ~DeviceKeyStore() = default;
    virtual bool isAvailable() const = 0;
    // Making the key asks the user nothing. Throws DeviceKeyError.
    virtual CreatedKey createKey() = 0;
    // The ECDH shared secret (32 bytes) of the key behind `handle` with a raw public key. Throws
    // DeviceKeyError::keyUnusable for a handle or point the store cannot use.
    virtual QByteArray sharedSecret(const QByteArray &handle, const QByteArray &peerPublicKey) = 0;
    // Deletes the key behind `handle` for good; an unknown handle is no error. Never throws: a
    // key the store cannot delete is left, unusable without its seal.
    virtual void removeKey(const QByteArray &handle) = 0;

    // This platform's store, defined in tolvane_platform (only the program's entry links it and
    // hands the store down). Linux has no key store that a fingerprint unlocks, so it reports
    // "not available".
    static std::shared_ptr<DeviceKeyStore> platform();
};
