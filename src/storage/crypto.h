#pragma once

#include "storage/secret_key.h"

#include <QByteArray>

#include <optional>

// Thin wrappers over OpenSSL's EVP interface for the primitives the store uses.
namespace Crypto {

constexpr int nonceSize = 12;
constexpr int tagSize = 16;

// Secure random bytes; throws std::runtime_error when the system source fails.
QByteArray randomBytes(int count);

// AES-256-GCM with a fresh random 12-byte nonce. Result: nonce (12) | ciphertext | tag (16).
QByteArray sealAESGCM(const SecretKey &key, const QByteArray &plaintext);
// Opens what sealAESGCM produced; nothing when the input is too short, was made under another
// key, or was altered.
std::optional<QByteArray> openAESGCM(const SecretKey &key, const QByteArray &sealed);

// SHA-256 digest (32 raw bytes).
QByteArray sha256(const QByteArray &data);

} // namespace Crypto
