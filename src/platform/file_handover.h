#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// How files reach the program from the desktop: the desktop entry starts it with `%U`, so file
// managers pass file URLs, and a person in a terminal passes paths. Everything here is pure and
// may be called on any thread.

// The file URLs named by `arguments` (the program's arguments after Qt removed its own, without
// the program's name), in the given order:
// - an argument whose scheme is "file" (any letter case) is read as a URL; it counts when
//   localFileUrl() accepts it, else it is skipped;
// - an argument made of an RFC 3986 scheme followed by "://" ("https://x", "name://x") is a URL
//   of another kind and is skipped without a message;
// - anything else is a path, made absolute against `workingDirectory` (the directory the
//   receiving process was started in) and cleaned. A colon alone makes no URL: "a:b.tolvane" and
//   "notes:draft.tolvane" are paths, since such names are ordinary on Linux and the URLs a
//   desktop passes for files of other kinds always carry "//".
// Empty arguments are skipped. Whether a named file exists is not checked here.
QList<QUrl> handedOverUrls(const QStringList &arguments, const QString &workingDirectory);

// The local file `url` names, as a plain file URL without host, query or fragment; an empty URL
// when it names none: not the file scheme, a host other than none or "localhost" (a file on
// another computer), or a path that is not absolute.
QUrl localFileUrl(const QUrl &url);

// Whether `url` names a script file: a local file URL whose file name's suffix after the last dot
// is exactly "tolvane", or whose file name ends with ".tolvane.js" (both case-sensitive). Only the
// name is looked at: the file need not exist. Every drop, hand-over and file choice of the window
// tests files with this before handing them on.
bool isScriptFile(const QUrl &url);
