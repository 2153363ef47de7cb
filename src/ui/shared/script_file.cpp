/*
 * Accepts local files named "*.tolvane.js" or whose last suffix is "tolvane", matching case,
 * without opening them.
 */
#include "ui/shared/script_file.h"

bool isScriptFile(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QString name = url.fileName();
    if (name.endsWith(QLatin1String(".tolvane.js")))
        return true;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && QStringView(name).mid(dot + 1) == QLatin1String("tolvane");
}
