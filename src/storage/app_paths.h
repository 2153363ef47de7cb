#pragma once

#include "support/error.h"

#include <QString>

// A failure of the file system, carrying the system's own description of it.
class FileSystemError : public Error {
public:
    enum class Kind {
        create, // a folder could not be created
        list,   // a folder could not be listed
        remove, // an entry could not be removed
    };

    static FileSystemError create(const QString &path, int errorNumber);
    static FileSystemError list(const QString &path, int errorNumber);
    static FileSystemError remove(const QString &path, int errorNumber);

    Kind kind() const { return m_kind; }
    const QString &path() const { return m_path; }
    int errorNumber() const { return m_errorNumber; }

private:
    FileSystemError(Kind kind, const QString &path, int errorNumber);
    Kind m_kind;
    QString m_path;
    int m_errorNumber;
};

// Where the application keeps its data: $XDG_DATA_HOME/Tolvane (~/.local/share/Tolvane when
// unset), holding chats.sqlite, Models/, Images/ and Scripts/. Folders this creates are private
// to the user (mode 0700). Every operation throws FileSystemError.
namespace AppPaths {

// The data folder, created with any missing parents on every call.
QString supportDirectory();

// supportDirectory()/<name>, created on every call ("Models", "Images", "Scripts").
QString directory(const QString &name);

// Removes every entry of the folder, hidden ones included, in listing order; the first failure
// stops and is thrown (entries removed before it stay removed). Symbolic links inside are removed
// as links: nothing they point to is touched, and subfolders are emptied the same way.
void removeContents(const QString &folder);

} // namespace AppPaths
