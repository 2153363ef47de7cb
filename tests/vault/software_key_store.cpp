/*
 * Implements the device key store and the presence check in memory. createKey files a private key
 * under a random handle, which sharedSecret looks up again until forgetKeys drops it. Each object
 * guards its state with its own mutex.
 */
#include "software_key_store.h"

#include <QMutexLocker>

DeviceKeyStore::CreatedKey SoftwareKeyStore::createKey()
{
    Crypto::P256PrivateKey key = Crypto::P256PrivateKey::generate();
    CreatedKey created{Crypto::randomBytes(16), key.publicKey()};
    QMutexLocker locker(&m_lock);
    m_keys.emplace(created.handle, std::move(key));
    return created;
}

QByteArray SoftwareKeyStore::sharedSecret(const QByteArray &handle, const QByteArray &peerPublicKey)
{
    QMutexLocker locker(&m_lock);
    // Counted before the lookup, so attempts that end in keyUnusable are included in useCount.
    ++m_uses;
    auto it = m_keys.find(handle);
    if (it == m_keys.end())
        throw DeviceKeyError::keyUnusable();
    auto secret = it->second.sharedSecret(peerPublicKey);
    if (!secret)
        throw DeviceKeyError::keyUnusable();
    return *secret;
}

void SoftwareKeyStore::forgetKeys()
{
    QMutexLocker locker(&m_lock);
    m_keys.clear();
}

int SoftwareKeyStore::useCount() const
{
    QMutexLocker locker(&m_lock);
    return m_uses;
}

PresenceCheck::Result ScriptedPresenceCheck::evaluate(const QString &reason, const QString &cancelTitle)
{
    QMutexLocker locker(&m_lock);
    // Reason "Unlock" with cancel title "Quit" is recorded as "Unlock|Quit".
    m_asked << reason + QLatin1Char('|') + cancelTitle;
    return m_answers.isEmpty() ? Result::success : m_answers.takeFirst();
}

QStringList ScriptedPresenceCheck::asked() const
{
    QMutexLocker locker(&m_lock);
    return m_asked;
}
