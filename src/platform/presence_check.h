#pragma once

#include <QString>

#include <memory>

// Header-only like DeviceKeyStore, for the same reason.

// Asks the user to prove presence (a fingerprint) before the device key is used.
class PresenceCheck {
public:
    enum class Result {
        success,
        failed,      // not recognised, locked out
        cancelled,   // the user pressed the cancel button (its title) or dismissed the prompt
        notAvailable // no biometry on this computer
    };

    virtual ~PresenceCheck() = default;
    virtual bool isAvailable() const = 0;
    // Blocks until the user answers; called from a worker thread, never the main thread.
    virtual Result evaluate(const QString &reason, const QString &cancelTitle) = 0;

    // This platform's check, defined in tolvane_platform like DeviceKeyStore::platform(); on
    // Linux it is never available.
    static std::shared_ptr<PresenceCheck> platform();
};
