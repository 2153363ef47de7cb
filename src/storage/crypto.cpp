#include "storage/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

CryptoError::CryptoError(Kind kind, QString message) : Error(std::move(message)), m_kind(kind) {}

CryptoError CryptoError::randomSourceFailed()
{
    return CryptoError(Kind::randomSourceFailed, QStringLiteral("The system's random source failed"));
}

CryptoError CryptoError::derivationFailed()
{
    return CryptoError(Kind::derivationFailed, QStringLiteral("The key derivation failed"));
}

CryptoError CryptoError::encryptionFailed()
{
    return CryptoError(Kind::encryptionFailed, QStringLiteral("The encryption failed"));
}

CryptoError CryptoError::decryptionFailed()
{
    return CryptoError(Kind::decryptionFailed, QStringLiteral("Encrypted content could not be opened"));
}

CryptoError CryptoError::keyAgreementFailed()
{
    return CryptoError(Kind::keyAgreementFailed, QStringLiteral("The key agreement failed"));
}

namespace Crypto {

namespace {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct KdfFree {
    void operator()(EVP_KDF *k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

unsigned char *bytes(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}
const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}
// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void *inputPointer(const QByteArray &a)
{
    return const_cast<char *>(a.constData());
}

bool deriveWith(const char *name, OSSL_PARAM *params, QByteArray &out)
{
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    return ctx && EVP_KDF_derive(ctx.get(), bytes(out), std::size_t(out.size()), params) == 1;
}

bool isP256(EVP_PKEY *key)
{
    if (!key || !EVP_PKEY_is_a(key, "EC"))
        return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

Pkey publicKeyFromRaw(const QByteArray &raw)
{
    if (raw.size() != p256PublicKeySize)
        return nullptr;
    QByteArray encoded = QByteArray(1, '\x04') + raw; // uncompressed point
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), std::size_t(encoded.size())),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return Pkey(key);
}
} // namespace

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        throw CryptoError::randomSourceFailed();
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
        throw CryptoError::encryptionFailed();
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
        throw CryptoError::derivationFailed();
    return out;
}

std::optional<QByteArray> pbkdf2SHA256(const QByteArray &password, const QByteArray &salt, quint32 rounds, int length)
{
    if (rounds == 0 || length <= 0)
        return std::nullopt;
    unsigned int iterations = rounds;
    int pkcs5 = 1; // the plain RFC algorithm, without SP 800-132's lower bounds on salt and rounds
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, inputPointer(password), std::size_t(password.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, inputPointer(salt), std::size_t(salt.size())),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, Qt::Uninitialized);
    if (!deriveWith(OSSL_KDF_NAME_PBKDF2, params, out)) {
        SecretKey::wipe(out);
        return std::nullopt;
    }
    return out;
}

QByteArray hkdfSHA256(const QByteArray &inputKeyMaterial, const QByteArray &salt, const QByteArray &info, int length)
{
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, inputPointer(inputKeyMaterial), std::size_t(inputKeyMaterial.size()));
    if (!salt.isEmpty()) // no salt: HMAC with a zero key, which is what an empty salt means
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, inputPointer(salt), std::size_t(salt.size()));
    if (!info.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, inputPointer(info), std::size_t(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    if (length <= 0 || !deriveWith(OSSL_KDF_NAME_HKDF, params, out)) {
        SecretKey::wipe(out);
        throw CryptoError::derivationFailed();
    }
    return out;
}

SecretKey keyFrom(QByteArray &&derived)
{
    if (std::size_t(derived.size()) < SecretKey::size) {
        SecretKey::wipe(derived);
        throw CryptoError::derivationFailed();
    }
    SecretKey key = SecretKey::fromRaw(bytes(std::as_const(derived)));
    SecretKey::wipe(derived);
    return key;
}

std::optional<QByteArray> fromBase64Strict(const QByteArray &text)
{
    // Sealed values are decoded on every read of a locked chat, so this is one table-driven pass.
    static const std::array<qint8, 256> values = [] {
        std::array<qint8, 256> t;
        t.fill(-1);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[quint8(alphabet[i])] = qint8(i);
        return t;
    }();
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    const auto *in = reinterpret_cast<const quint8 *>(text.constData());
    const qsizetype padding = size >= 4 && in[size - 1] == '=' ? (in[size - 2] == '=' ? 2 : 1) : 0;
    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    auto *o = reinterpret_cast<quint8 *>(out.data());
    for (qsizetype i = 0; i < size; i += 4) {
        const bool last = i + 4 == size;
        const int a = values[in[i]];
        const int b = values[in[i + 1]];
        const int c = last && padding == 2 ? 0 : values[in[i + 2]];
        const int d = last && padding >= 1 ? 0 : values[in[i + 3]];
        if ((a | b | c | d) < 0)
            return std::nullopt;
        // The bits a padded ending leaves over must be zero, so that each byte string has
        // exactly one encoding ("QUI=", never "QUJ=").
        if (last && ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)))
            return std::nullopt;
        const quint32 v = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        *o++ = quint8(v >> 16);
        if (!last || padding < 2)
            *o++ = quint8(v >> 8);
        if (!last || padding < 1)
            *o++ = quint8(v);
    }
    return out;
}

struct P256PrivateKey::State {
    Pkey key;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state) : m_state(std::move(state)) {}
P256PrivateKey::P256PrivateKey(P256PrivateKey &&other) noexcept = default;
P256PrivateKey &P256PrivateKey::operator=(P256PrivateKey &&other) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

P256PrivateKey P256PrivateKey::generate()
{
    char curve[] = "P-256";
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key)
        throw CryptoError::keyAgreementFailed();
    return P256PrivateKey(std::make_unique<State>(State{std::move(key)}));
}

std::optional<P256PrivateKey> P256PrivateKey::fromPrivateKeyData(const QByteArray &data)
{
    const unsigned char *p = bytes(data);
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, long(data.size())));
    if (!isP256(key.get()))
        return std::nullopt;
    return P256PrivateKey(std::make_unique<State>(State{std::move(key)}));
}

QByteArray P256PrivateKey::publicKey() const
{
    unsigned char encoded[65];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(m_state->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded, sizeof encoded, &len) != 1
        || len != sizeof encoded || encoded[0] != 0x04)
        throw CryptoError::keyAgreementFailed();
    return QByteArray(reinterpret_cast<const char *>(encoded) + 1, p256PublicKeySize);
}

QByteArray P256PrivateKey::privateKeyData() const
{
    unsigned char *der = nullptr;
    const int len = i2d_PrivateKey(m_state->key.get(), &der);
    if (len <= 0)
        throw CryptoError::keyAgreementFailed();
    QByteArray out(reinterpret_cast<const char *>(der), len);
    OPENSSL_clear_free(der, std::size_t(len));
    return out;
}

std::optional<QByteArray> P256PrivateKey::sharedSecret(const QByteArray &peerPublicKey) const
{
    Pkey peer = publicKeyFromRaw(peerPublicKey);
    if (!peer)
        return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_state->key.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return std::nullopt;
    QByteArray secret(qsizetype(len), Qt::Uninitialized);
    if (EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1) {
        SecretKey::wipe(secret);
        return std::nullopt;
    }
    secret.truncate(qsizetype(len));
    return secret;
}

} // namespace Crypto
