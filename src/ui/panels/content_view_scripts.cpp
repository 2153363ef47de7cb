#include "ui/main/content_view.h"

void ContentView::renameCartridge(const QUrl &url, const QString &name)
{
    Q_UNUSED(url);
    Q_UNUSED(name);
}

void ContentView::deleteCartridge(const QUrl &url)
{
    Q_UNUSED(url);
}
