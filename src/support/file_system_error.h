#pragma once

#include "support/error.h"

#include <QString>

enum class FileSystemErrorKind {
    create, // a folder could not be created
    list,   // a folder could not be listed
    remove, // an entry could not be removed
};

// A failure of the file system, carrying the system's own description of it: the message is
// "<path>: <the system's text for errorNumber>".
class FileSystemError : public KindedError<FileSystemErrorKind> {
public:
    static FileSystemError create(const QString &path, int errorNumber);
    static FileSystemError list(const QString &path, int errorNumber);
    static FileSystemError remove(const QString &path, int errorNumber);

    const QString &path() const { return m_path; }
    int errorNumber() const { return m_errorNumber; }

private:
    FileSystemError(Kind kind, const QString &path, int errorNumber);
    QString m_path;
    int m_errorNumber;
};
