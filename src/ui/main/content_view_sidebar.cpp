#include "ui/main/content_view.h"

#include "app/app_model.h"

void ContentView::showSelectedChat()
{
    setPane(Pane::chat);
}

void ContentView::revealFolder(qint64 folderID)
{
    Q_UNUSED(folderID);
}

void ContentView::beginRename(const RenameTarget &target, const QString &name)
{
    setRenaming(target);
    setRenameDraft(name);
}

void ContentView::commitRename()
{
    setRenaming(std::nullopt);
}
