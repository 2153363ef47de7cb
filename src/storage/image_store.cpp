#include "storage/image_store.h"

#include "storage/crypto.h"
#include "storage/vault.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMutexLocker>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

namespace {

constexpr int maxSide = 1024;
constexpr int jpegQuality = 85;
constexpr int unknownSizeTokens = 1032;
// A small file may declare an enormous picture. Refuse what could not be a real photo before
// anything is decoded, and keep Qt's own cap on the decoded buffer as a second guard.
constexpr qint64 maxSourcePixels = 200'000'000;
constexpr int maxSourceSide = 65'535;
constexpr int decodeLimitMegabytes = 256;

[[noreturn]] void throwFileError(const QString &name, const QString &reason)
{
    throw Error(QStringLiteral("The image file %1 could not be used: %2").arg(name, reason));
}

QSize thumbnailSize(QSize source)
{
    const int longest = std::max(source.width(), source.height());
    if (longest <= maxSide)
        return source;
    const double scale = double(maxSide) / longest;
    return QSize(std::max(1, qRound(source.width() * scale)),
                 std::max(1, qRound(source.height() * scale)));
}

} // namespace

ImageStore::ImageError::ImageError(Kind kind, QString message) : Error(std::move(message)), m_kind(kind) {}

ImageStore::ImageError ImageStore::ImageError::unreadable()
{
    return ImageError(Kind::unreadable, QStringLiteral("That file could not be read as an image"));
}

ImageStore::ImageError ImageStore::ImageError::unwritable()
{
    return ImageError(Kind::unwritable, QStringLiteral("The image could not be saved"));
}

size_t qHash(const ImageStore::ImageError &error, size_t seed)
{
    return qHash(int(error.kind()), seed);
}

ImageStore::ImageStore(QString directory) : m_directory(std::move(directory)) {}

const QByteArray &ImageStore::sealedMarker()
{
    static const QByteArray marker("TOLVANE-SEALED\n");
    return marker;
}

bool ImageStore::isImageName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral(
        "\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg\\z"));
    return form.match(name).hasMatch();
}

QString ImageStore::pathOf(const QString &name) const
{
    return QDir(m_directory).filePath(name);
}

QString ImageStore::importImage(const QString &path, bool sealed)
{
    QImageReader reader(path);
    // The content decides, never the file name: a text file called .png is not an image.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(decodeLimitMegabytes);
    // Recognise the format before asking for the size: some readers (icons) look for their
    // header only at the current position, which reading the size has moved.
    if (!reader.canRead())
        throw ImageError::unreadable();
    const QSize source = reader.size();
    if (!source.isValid() || source.isEmpty()
        || source.width() > maxSourceSide || source.height() > maxSourceSide
        || qint64(source.width()) * source.height() > maxSourcePixels)
        throw ImageError::unreadable();
    // The size is taken in the stored orientation; the longest side does not depend on it.
    const QSize target = thumbnailSize(source);
    if (target != source)
        reader.setScaledSize(target);
    QImage decoded = reader.read();
    if (decoded.isNull())
        throw ImageError::unreadable();
    if (decoded.colorSpace().isValid() && decoded.colorSpace() != QColorSpace(QColorSpace::SRgb))
        decoded.convertToColorSpace(QColorSpace(QColorSpace::SRgb));

    QImage flat(decoded.size(), QImage::Format_RGB32);
    if (flat.isNull())
        throw ImageError::unreadable();
    flat.fill(Qt::white);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, decoded);
    }
    flat.setColorSpace(QColorSpace(QColorSpace::SRgb));

    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(jpegQuality);
        if (!writer.write(flat))
            throw ImageError::unwritable();
    }

    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg");
    write(jpeg, name, sealed);
    return name;
}

void ImageStore::write(const QByteArray &bytes, const QString &name, bool sealed)
{
    QByteArray contents;
    if (sealed) {
        if (!m_vaultKey)
            throw VaultError::locked();
        contents = sealedMarker() + Crypto::sealAESGCM(*m_vaultKey, bytes);
    } else {
        contents = bytes;
    }
    // Atomic: the target is replaced by a complete temporary file, never rewritten in place.
    QSaveFile file(pathOf(name));
    if (!file.open(QIODevice::WriteOnly))
        throwFileError(name, file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(contents) != contents.size() || !file.commit())
        throwFileError(name, file.errorString());
}

QByteArray ImageStore::data(const QString &name) const
{
    if (!isImageName(name))
        throwFileError(name, QStringLiteral("No such file"));
    QFile file(pathOf(name));
    if (!file.open(QIODevice::ReadOnly))
        throwFileError(name, file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throwFileError(name, file.errorString());
    if (!bytes.startsWith(sealedMarker()))
        return bytes;
    if (!m_vaultKey)
        throw VaultError::locked();
    std::optional<QByteArray> plain = Crypto::openAESGCM(*m_vaultKey, bytes.mid(sealedMarker().size()));
    if (!plain)
        throw CryptoError::decryptionFailed();
    return *plain;
}

QImage ImageStore::image(const QString &name)
{
    {
        QMutexLocker lock(&m_cacheLock);
        const auto found = m_cache.constFind(name);
        if (found != m_cache.constEnd())
            return *found;
    }
    QByteArray bytes;
    try {
        bytes = data(name);
    } catch (const std::exception &) {
        return {};
    }
    QImage decoded;
    if (!decoded.loadFromData(bytes))
        return {};
    QMutexLocker lock(&m_cacheLock);
    m_cache.insert(name, decoded);
    return decoded;
}

int ImageStore::estimatedTokens(const QString &name) const
{
    QByteArray bytes;
    try {
        bytes = data(name);
    } catch (const std::exception &) {
        return unknownSizeTokens;
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return unknownSizeTokens;
    const qint64 tiles = qint64((size.width() + 31) / 32) * ((size.height() + 31) / 32);
    return int(std::max<qint64>(16, tiles) + 8);
}

ImageStore::FileState ImageStore::fileState(const QString &name) const
{
    if (!isImageName(name))
        return FileState::missing;
    QFile file(pathOf(name));
    if (!file.open(QIODevice::ReadOnly))
        return FileState::missing;
    // Only the head is read; a failed read counts as an open file.
    return file.read(sealedMarker().size()) == sealedMarker() ? FileState::sealed : FileState::open;
}

void ImageStore::match(const QSet<QString> &sealed, const QSet<QString> &open)
{
    for (const QString &name : sealed) {
        if (fileState(name) == FileState::open)
            write(data(name), name, true);
    }
    for (const QString &name : open) {
        if (fileState(name) == FileState::sealed)
            write(data(name), name, false);
    }
}

void ImageStore::prune(const QSet<QString> &keeping)
{
    const QDir dir(m_directory);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (keeping.contains(name))
            continue;
        dropCached(name);
        // A link is removed itself, never what it points to.
        if (entry.isSymLink() || !entry.isDir())
            QFile::remove(entry.filePath());
        else
            QDir(entry.filePath()).removeRecursively();
    }
}

void ImageStore::remove(const QString &name)
{
    dropCached(name);
    if (isImageName(name))
        QFile::remove(pathOf(name));
}

void ImageStore::setVaultKey(const std::optional<SecretKey> &key)
{
    m_vaultKey = key;
    if (!key) {
        QMutexLocker lock(&m_cacheLock);
        m_cache.clear();
    }
}

void ImageStore::dropCached(const QString &name)
{
    QMutexLocker lock(&m_cacheLock);
    m_cache.remove(name);
}
