/*
 * Builds errors whose text joins a path with the system's description of an error number; the
 * factories differ only in the kind they pass.
 */
#include "support/file_system_error.h"

// On Linux, number 2 for "/x" gives "/x: No such file or directory".
FileSystemError::FileSystemError(Kind kind, const QString &path, int errorNumber)
    : KindedError(kind, path + QStringLiteral(": ") + qt_error_string(errorNumber)),
      m_path(path), m_errorNumber(errorNumber)
{
}

FileSystemError FileSystemError::create(const QString &path, int errorNumber)
{
    return FileSystemError(Kind::create, path, errorNumber);
}

FileSystemError FileSystemError::list(const QString &path, int errorNumber)
{
    return FileSystemError(Kind::list, path, errorNumber);
}

FileSystemError FileSystemError::remove(const QString &path, int errorNumber)
{
    return FileSystemError(Kind::remove, path, errorNumber);
}
