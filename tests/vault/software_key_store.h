#pragma once

#include "platform/device_key_store.h"
#include "platform/presence_check.h"
#include "storage/crypto.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

// A device key store whose keys are software P-256 keys kept in memory, by random handle.
class SoftwareKeyStore : public DeviceKeyStore {
public:
    bool isAvailable() const override { return true; }
    CreatedKey createKey() override;
    QByteArray sharedSecret(const QByteArray &handle, const QByteArray &peerPublicKey) override;
    // As when the enrolled fingers change: every key made so far stops working.
    void forgetKeys();
    int useCount() const;

private:
    mutable QMutex m_lock;
    std::map<QByteArray, Crypto::P256PrivateKey> m_keys;
    int m_uses = 0;
};

// A presence check that gives the scripted answers in order (then success) and records what it
// was asked.
class ScriptedPresenceCheck : public PresenceCheck {
public:
    explicit ScriptedPresenceCheck(QList<Result> answers = {}) : m_answers(std::move(answers)) {}
    bool isAvailable() const override { return true; }
    Result evaluate(const QString &reason, const QString &cancelTitle) override;
    QStringList asked() const;

private:
    mutable QMutex m_lock;
    QList<Result> m_answers;
    QStringList m_asked;
};
