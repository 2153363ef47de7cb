#include "storage/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString dataHome()
{
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

// Creates the folder and any missing parents; each folder made here is private to the user
// (chats and keys live below it). Existing folders are left as they are.
void makePrivatePath(const QString &path)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw FileSystemError::create(path, ENOTDIR);
        return;
    }
    if (errno != ENOENT)
        throw FileSystemError::create(path, errno);
    const QString parent = QFileInfo(path).path();
    if (parent != path)
        makePrivatePath(parent);
    if (::mkdir(native.constData(), 0700) != 0) {
        const int error = errno;
        // Made by someone else meanwhile: fine as long as it is a folder.
        if (error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return;
        throw FileSystemError::create(path, error);
    }
    // The umask may have taken bits away; 0700 is what is wanted, whatever it says.
    ::chmod(native.constData(), 0700);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The names in an open folder, in listing order, without "." and "..".
QList<QByteArray> listNames(int folderFd, const QString &path)
{
    const int listFd = ::dup(folderFd);
    if (listFd < 0)
        throw FileSystemError::list(path, errno);
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        throw FileSystemError::list(path, error);
    }
    QList<QByteArray> names;
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw FileSystemError::list(path, error);
    return names;
}

void emptyFolder(int folderFd, const QString &path);

// Removes one entry of a folder. A symbolic link is unlinked itself; a folder is opened without
// following links (so it cannot be swapped for a link meanwhile), emptied, then removed.
void removeEntry(int parentFd, const QByteArray &name, const QString &path)
{
    struct stat st;
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw FileSystemError::remove(path, errno);
    if (S_ISDIR(st.st_mode)) {
        Descriptor folder(::openat(parentFd, name.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            throw FileSystemError::list(path, errno);
        emptyFolder(folder.get(), path);
        if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) != 0)
            throw FileSystemError::remove(path, errno);
        return;
    }
    if (::unlinkat(parentFd, name.constData(), 0) != 0)
        throw FileSystemError::remove(path, errno);
}

void emptyFolder(int folderFd, const QString &path)
{
    for (const QByteArray &name : listNames(folderFd, path))
        removeEntry(folderFd, name, path + QLatin1Char('/') + QFile::decodeName(name));
}

} // namespace

namespace AppPaths {

QString supportDirectory()
{
    const QString path = dataHome() + QStringLiteral("/Tolvane");
    makePrivatePath(path);
    return path;
}

QString directory(const QString &name)
{
    const QString path = supportDirectory() + QLatin1Char('/') + name;
    makePrivatePath(path);
    return path;
}

void removeContents(const QString &folder)
{
    // The folder itself is the caller's choice and may be a link (a Models folder moved to
    // another disk); only what lies inside is never followed.
    Descriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw FileSystemError::list(folder, errno);
    emptyFolder(dir.get(), folder);
}

} // namespace AppPaths
