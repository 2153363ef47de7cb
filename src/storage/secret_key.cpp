/*
 * Fills, copies, compares and erases 32-byte keys. random() and fromRaw() write straight into a
 * new object, and the destructor and assignment cleanse the bytes being given up, so temporaries
 * clean up after themselves even when an exception passes through.
 */
#include "storage/secret_key.h"

#include "storage/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

SecretKey::SecretKey() = default;

SecretKey SecretKey::random()
{
    SecretKey key;
    if (RAND_bytes(key.m_bytes.data(), int(size)) != 1)
        throw CryptoError::randomSourceFailed();
    return key;
}

std::optional<SecretKey> SecretKey::fromBytes(const QByteArray &bytes)
{
    // Checked here because fromRaw() copies 32 bytes without knowing how many its pointer offers.
    if (std::size_t(bytes.size()) != size)
        return std::nullopt;
    return fromRaw(reinterpret_cast<const unsigned char *>(bytes.constData()));
}

SecretKey SecretKey::fromRaw(const unsigned char *bytes)
{
    SecretKey key;
    std::memcpy(key.m_bytes.data(), bytes, size);
    return key;
}

SecretKey::SecretKey(const SecretKey &other) : m_bytes(other.m_bytes) {}

SecretKey &SecretKey::operator=(const SecretKey &other)
{
    // Without this test, self-assignment would cleanse the key and then copy the zeros onto
    // itself.
    if (this != &other) {
        OPENSSL_cleanse(m_bytes.data(), size);
        m_bytes = other.m_bytes;
    }
    return *this;
}

SecretKey::~SecretKey()
{
    OPENSSL_cleanse(m_bytes.data(), size);
}

QByteArray SecretKey::toBytes() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), int(size));
}

bool SecretKey::operator==(const SecretKey &other) const
{
    return CRYPTO_memcmp(m_bytes.data(), other.m_bytes.data(), size) == 0;
}

void SecretKey::wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // QByteArray shares buffers, so this erases only the caller's own; another holder keeps
        // its bytes.
        bytes.detach();
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    }
    bytes.clear();
}

void SecretKey::wipe(QString &text)
{
    if (!text.isEmpty()) {
        text.detach();
        OPENSSL_cleanse(text.data(), std::size_t(text.size()) * sizeof(QChar));
    }
    text.clear();
}
