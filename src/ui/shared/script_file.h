#pragma once

#include <QUrl>

// Whether the URL names a script file: a local file whose name's suffix after the last dot is
// exactly "tolvane", or whose name ends with ".tolvane.js" (both case-sensitive). Every drop,
// hand-over and file choice of the window tests files with this before handing them on.
bool isScriptFile(const QUrl &url);
