#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>

// A 256-bit symmetric key held in memory only. Its bytes are wiped (OPENSSL_cleanse) whenever a
// copy is destroyed or overwritten, and it never converts to text implicitly.
class SecretKey {
public:
    static constexpr std::size_t size = 32;

    // A fresh key from the system's secure random source; throws CryptoError when it fails.
    static SecretKey random();
    // The key of exactly `size` bytes, or nothing for any other length.
    static std::optional<SecretKey> fromBytes(const QByteArray &bytes);
    static SecretKey fromRaw(const unsigned char *bytes);

    SecretKey(const SecretKey &other);
    SecretKey &operator=(const SecretKey &other);
    ~SecretKey();

    const unsigned char *data() const { return m_bytes.data(); }
    // A copy of the bytes, for wrapping under another key. The caller wipes it (see wipe()).
    QByteArray toBytes() const;
    bool operator==(const SecretKey &other) const;

    // Overwrites a byte array's buffer in place (then clears it).
    static void wipe(QByteArray &bytes);
    // The same for a string: for the copies of secret text (a recovery key) made while reading it.
    static void wipe(QString &text);

private:
    SecretKey();
    std::array<unsigned char, size> m_bytes{};
};
