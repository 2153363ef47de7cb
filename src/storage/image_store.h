#pragma once

#include "storage/secret_key.h"
#include "support/error.h"

#include <QByteArray>
#include <QCache>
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
    enum class ImageErrorKind { unreadable, unwritable };
    class ImageError : public KindedError<ImageErrorKind> {
    public:
        static ImageError unreadable();
        static ImageError unwritable();

    private:
        ImageError(Kind kind, QString message);
    };

    // The largest source file an import reads; a larger one is unreadable. It matches the cap on
    // one decoded picture (256 MB): no photo comes near it, and it bounds what an import holds.
    static constexpr qint64 maxSourceBytes = 256 * 1024 * 1024;
    // The bytes of decoded pixels the cache holds at most (least recently shown dropped first).
    // A stored image decodes to at most 4 MiB (1024 x 1024 x 4 bytes), so this keeps at least
    // the 16 largest ones: more than a window shows at once, while decoding one again when it is
    // scrolled back into view costs about 10 ms.
    static constexpr qsizetype cacheBudgetBytes = 64 * 1024 * 1024;

    explicit ImageStore(QString directory);

    const QString &directory() const { return m_directory; }

    // Decodes a raster image file Qt can read (the format is judged by the content, never the
    // name; vector formats such as SVG are refused, since they can pull in other files), applies
    // its orientation, scales it so the longest side is at most 1024 pixels, flattens it onto
    // white and stores it as JPEG. Returns the new file name. Throws ImageError::unreadable at
    // once for anything but a regular file (a FIFO, a folder, a device) and for a file larger
    // than maxSourceBytes. Nothing is written when any step fails.
    QString importImage(const QString &path, bool sealed);
    // The JPEG bytes of a stored image, opened when the file is sealed. A symbolic link or any
    // other entry that is not a regular file under the name throws ImageError::unreadable; a
    // link is never read through.
    QByteArray data(const QString &name) const;
    // The decoded image, or a null image on any failure. Decoded images are cached by name,
    // within cacheBudgetBytes.
    QImage image(const QString &name);
    // What the image costs the vision model in context tokens; 1032 when its size is unknown.
    int estimatedTokens(const QString &name) const;
    // Seals the files named in `sealed` and opens those named in `open` where needed. Missing
    // files are skipped, and so are entries that are not regular files (a symbolic link is never
    // written through); the first read, open or write failure stops and is thrown. A file is
    // rewritten by renaming a complete new file over its name.
    void match(const QSet<QString> &sealed, const QSet<QString> &open);
    // Deletes every entry of the folder whose name is not kept. Never fails.
    void prune(const QSet<QString> &keeping);
    // Deletes one image. Never fails.
    void remove(const QString &name);
    // Drops every decoded image, so none outlives its file. Never fails.
    void clearCache();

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
    QCache<QString, QImage> m_cache;
};
