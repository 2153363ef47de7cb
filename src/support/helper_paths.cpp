/*
 * Resolves a helper's name to an executable file, trying the application's own libexec folder
 * before PATH.
 */
#include "support/helper_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace HelperPaths {

QString helperDirectory()
{
    // For /opt/a/bin this gives /opt/a/libexec/tolvane.
    const QDir exeDir(QCoreApplication::applicationDirPath());
    return QDir::cleanPath(exeDir.absoluteFilePath(QStringLiteral("../libexec/tolvane")));
}

QString find(const QString &name, bool searchPath)
{
    // A name such as "../x" would lead out of the helper folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    const QFileInfo local(QDir(helperDirectory()).absoluteFilePath(name));
    if (local.isFile() && local.isExecutable())
        return local.absoluteFilePath();
    if (!searchPath)
        return {};
    return QStandardPaths::findExecutable(name);
}

} // namespace HelperPaths
