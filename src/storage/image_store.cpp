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
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

[[noreturn]] void throwFileError(const QString &name, int error)
{
    throwFileError(name, QString::fromLocal8Bit(std::strerror(error)));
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

bool isPlausibleSourceSize(QSize size)
{
    return size.isValid() && !size.isEmpty() && size.width() <= maxSourceSide
        && size.height() <= maxSourceSide && qint64(size.width()) * size.height() <= maxSourcePixels;
}

// Attached images are photos. Formats that describe a picture rather than hold its pixels are
// refused: an SVG draws other files named in it (any local path, a FIFO, /dev/stdin) into the
// picture, and so into the chat and what the model is sent. Named as Qt's readers name them.
bool isRasterFormat(const QByteArray &format)
{
    static const QByteArrayList raster{
        "avif", "bmp", "cur", "gif", "heic", "heif", "ico", "jp2", "jpeg", "jpg", "jxl", "pbm",
        "pgm", "png", "ppm", "tga", "tif", "tiff", "wbmp", "webp", "xbm", "xpm",
    };
    return raster.contains(format);
}

struct FileRead {
    enum class Outcome { read, cannotOpen, notRegular, readFailed };
    Outcome outcome = Outcome::cannotOpen;
    int error = 0;
    QByteArray bytes;
};

constexpr qint64 untilTheEnd = std::numeric_limits<qsizetype>::max();

// Reads at most maxBytes of a regular file. It is opened without blocking, so a FIFO without a
// writer cannot hang the caller (a blocking open waits for one), and its type is judged on the
// open descriptor, so the entry cannot be swapped between the check and the read. Without
// followLink a symbolic link under the path is not followed and counts as not regular.
FileRead readRegularFile(const QString &path, bool followLink, qint64 maxBytes)
{
    FileRead result;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        result.error = errno;
        if (!followLink && result.error == ELOOP)
            result.outcome = FileRead::Outcome::notRegular;
        return result;
    }
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.outcome = FileRead::Outcome::notRegular;
        return result;
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        result.error = errno;
        return result;
    }
    // One byte beyond the size the file states, so a file of that size ends without growing;
    // a file that grows meanwhile, or states no size (as in /proc), grows the buffer.
    QByteArray &bytes = result.bytes;
    bytes.resize(qsizetype(std::min<qint64>(maxBytes, std::max<qint64>(status.st_size, 0) + 1)));
    qsizetype filled = 0;
    while (filled < maxBytes) {
        if (filled == bytes.size())
            bytes.resize(qsizetype(std::min<qint64>(maxBytes, qint64(filled) * 2 + 65536)));
        const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.error = errno;
            result.outcome = FileRead::Outcome::readFailed;
            bytes.clear();
            return result;
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    result.outcome = FileRead::Outcome::read;
    return result;
}

} // namespace

ImageStore::ImageError::ImageError(Kind kind, QString message) : KindedError(kind, std::move(message)) {}

ImageStore::ImageError ImageStore::ImageError::unreadable()
{
    return ImageError(Kind::unreadable, QStringLiteral("That file could not be read as an image"));
}

ImageStore::ImageError ImageStore::ImageError::unwritable()
{
    return ImageError(Kind::unwritable, QStringLiteral("The image could not be saved"));
}

ImageStore::ImageStore(QString directory) : m_directory(std::move(directory)), m_cache(cacheBudgetBytes) {}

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
    // Decoded from memory, never from the path: a reader would open a FIFO or a device and wait
    // on it. One byte beyond the limit tells a file at the limit from a larger one.
    FileRead source = readRegularFile(path, true, maxSourceBytes + 1);
    if (source.outcome != FileRead::Outcome::read || source.bytes.size() > maxSourceBytes)
        throw ImageError::unreadable();
    QBuffer buffer(&source.bytes);
    buffer.open(QIODevice::ReadOnly);
    // The content decides, never the file name: a text file called .png is not an image, and an
    // SVG called .png is still refused. The reader then uses exactly the format judged here.
    const QByteArray format = QImageReader::imageFormat(&buffer);
    if (!isRasterFormat(format))
        throw ImageError::unreadable();
    buffer.seek(0);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    // Qt's cap on one decoded buffer (process-wide). It is what bounds a picture larger than its
    // reader reported, which the checks below see only once it is decoded: a 35-byte GIF with an
    // 8000x7999 canvas still takes 256 MB while it is decoded, but is then scaled down at once.
    QImageReader::setAllocationLimit(decodeLimitMegabytes);
    // Recognise the format before asking for the size: some readers (icons) look for their
    // header only at the current position, which reading the size has moved.
    if (!reader.canRead())
        throw ImageError::unreadable();
    const QSize reported = reader.size();
    if (!isPlausibleSourceSize(reported))
        throw ImageError::unreadable();
    // The size is taken in the stored orientation; the longest side does not depend on it. Only
    // a reader that scales while it decodes is asked to: for the others QImageReader scales the
    // result to the reported size, whatever its own shape, and a GIF reports a size taken from
    // its first frame while it decodes its whole canvas (a 1x2000 frame on a 4000x2000 canvas
    // was stored at 1x1024).
    const QSize target = thumbnailSize(reported);
    if (target != reported && reader.supportsOption(QImageIOHandler::ScaledSize))
        reader.setScaledSize(target);
    QImage decoded = reader.read();
    if (decoded.isNull() || !isPlausibleSourceSize(decoded.size()))
        throw ImageError::unreadable();
    // What was decoded is scaled, in its own proportions.
    const QSize fitted = thumbnailSize(decoded.size());
    if (fitted != decoded.size())
        decoded = decoded.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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
    // Atomic: a complete temporary file in the folder is renamed over the name, never rewritten
    // in place. The rename replaces the entry of that name itself, a symbolic link included;
    // QSaveFile and QFile would write to the file a link points to.
    QByteArray temporary = QFile::encodeName(pathOf(QStringLiteral(".") + name + QStringLiteral(".XXXXXX")));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throwFileError(name, errno);
    int error = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        error = errno;
    for (qsizetype written = 0; error == 0 && written < contents.size();) {
        const ssize_t done = ::write(fd, contents.constData() + written, size_t(contents.size() - written));
        if (done > 0)
            written += done;
        else if (done == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(pathOf(name)).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        throwFileError(name, error);
    }
}

QByteArray ImageStore::data(const QString &name) const
{
    if (!isImageName(name))
        throwFileError(name, QStringLiteral("No such file"));
    // The store writes only regular files; a link under an image name could lead anywhere.
    const FileRead file = readRegularFile(pathOf(name), false, untilTheEnd);
    if (file.outcome == FileRead::Outcome::notRegular)
        throw ImageError::unreadable();
    if (file.outcome != FileRead::Outcome::read)
        throwFileError(name, file.error);
    const QByteArray &bytes = file.bytes;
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
        // A hit makes the entry the most recently used.
        if (const QImage *found = m_cache.object(name))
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
    // Costed by its pixel bytes: the least recently used images go first once the budget is spent.
    m_cache.insert(name, new QImage(decoded), decoded.sizeInBytes());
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
    // Only the head is read; a failed read counts as an open file. What is not a regular file
    // (a link above all) cannot be opened as one, so there is nothing to seal or open.
    const FileRead head = readRegularFile(pathOf(name), false, sealedMarker().size());
    switch (head.outcome) {
    case FileRead::Outcome::cannotOpen:
    case FileRead::Outcome::notRegular:
        return FileState::missing;
    case FileRead::Outcome::readFailed:
        return FileState::open;
    case FileRead::Outcome::read:
        break;
    }
    return head.bytes == sealedMarker() ? FileState::sealed : FileState::open;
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

void ImageStore::clearCache()
{
    QMutexLocker lock(&m_cacheLock);
    m_cache.clear();
}

void ImageStore::dropCached(const QString &name)
{
    QMutexLocker lock(&m_cacheLock);
    m_cache.remove(name);
}
