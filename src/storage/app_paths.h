#pragma once

#include "support/file_system_error.h"

#include <QString>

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
