#include "storage/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace Crypto {

namespace {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char *bytes(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}
const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}
} // namespace

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        throw std::runtime_error("The system's random source failed");
    return out;
}

QByteArray sealAESGCM(const SecretKey &key, const QByteArray &plaintext)
{
    QByteArray out = randomBytes(nonceSize);
    out.resize(nonceSize + plaintext.size() + tagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(out)) == 1
        && EVP_EncryptUpdate(ctx.get(), bytes(out) + nonceSize, &len, bytes(plaintext), int(plaintext.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes(out) + nonceSize + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, bytes(out) + nonceSize + total) == 1;
    if (!ok)
        throw std::runtime_error("AES-GCM encryption failed");
    return out;
}

std::optional<QByteArray> openAESGCM(const SecretKey &key, const QByteArray &sealed)
{
    if (sealed.size() < nonceSize + tagSize)
        return std::nullopt;
    const int cipherSize = int(sealed.size()) - nonceSize - tagSize;
    QByteArray plain(cipherSize, Qt::Uninitialized);
    QByteArray tag = sealed.right(tagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(sealed)) == 1
        && EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed) + nonceSize, cipherSize) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1;
    int finalLen = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) == 1;
    if (!ok) {
        SecretKey::wipe(plain);
        return std::nullopt;
    }
    return plain;
}

QByteArray sha256(const QByteArray &data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), std::size_t(data.size()), bytes(out), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

} // namespace Crypto
