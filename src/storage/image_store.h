#pragma once

#include "storage/secret_key.h"
#include "support/error.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QSet>
#include <QString>

#include <optional>

// The attached images: one JPEG file per image in the images folder, named by a random UUID.
// Files of images in locked chats are sealed under the vault key: the marker line
// "TOLVANE-SEALED\n" followed by an AES-GCM box (nonce | ciphertext | tag) of the JPEG bytes.
// Used from the main thread; only the decoded-image cache may be touched from any thread.
class ImageStore {
public:
    class ImageError : public Error {
    public:
        enum class Kind { unreadable, unwritable };
        static ImageError unreadable();
        static ImageError unwritable();
        Kind kind() const { return m_kind; }
        bool operator==(const ImageError &other) const { return m_kind == other.m_kind; }

    private:
        ImageError(Kind kind, QString message);
        Kind m_kind;
    };

    explicit ImageStore(QString directory);

    const QString &directory() const { return m_directory; }

    // Decodes any image file Qt can read, applies its orientation, scales it so the longest side
    // is at most 1024 pixels, flattens it onto white and stores it as JPEG. Returns the new
    // file name. Nothing is written when any step fails.
    QString importImage(const QString &path, bool sealed);
    // The JPEG bytes of a stored image, opened when the file is sealed.
    QByteArray data(const QString &name) const;
    // The decoded image, or a null image on any failure. Decoded images are cached by name.
    QImage image(const QString &name);
    // What the image costs the vision model in context tokens; 1032 when its size is unknown.
    int estimatedTokens(const QString &name) const;
    // Seals the files named in `sealed` and opens those named in `open` where needed. Missing
    // files are skipped; the first read, open or write failure stops and is thrown.
    void match(const QSet<QString> &sealed, const QSet<QString> &open);
    // Deletes every entry of the folder whose name is not kept. Never fails.
    void prune(const QSet<QString> &keeping);
    // Deletes one image. Never fails.
    void remove(const QString &name);

    const std::optional<SecretKey> &vaultKey() const { return m_vaultKey; }
    // Dropping the key also drops every decoded image, sealed ones included.
    void setVaultKey(const std::optional<SecretKey> &key);

    // True only for names of the store's own form: an upper-case UUID followed by ".jpg".
    // Any other name is treated as missing, so no stored value can point outside the folder.
    static bool isImageName(const QString &name);
    static const QByteArray &sealedMarker();

private:
    void write(const QByteArray &bytes, const QString &name, bool sealed);
    QString pathOf(const QString &name) const;
    enum class FileState { missing, open, sealed };
    FileState fileState(const QString &name) const;
    void dropCached(const QString &name);

    QString m_directory;
    std::optional<SecretKey> m_vaultKey;
    mutable QMutex m_cacheLock;
    QHash<QString, QImage> m_cache;
};

size_t qHash(const ImageStore::ImageError &error, size_t seed = 0);
