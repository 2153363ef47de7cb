#include "ui/main/content_view.h"

#include "ui/panels/cartridge_library_controller.h"

// The scripts pane's operations live with its controller, which keeps what they share (the
// line breaks of the file shown, a save that failed, the delayed check).

void ContentView::renameCartridge(const QUrl &url, const QString &name)
{
    CartridgeLibraryController::of(*this).rename(url.toLocalFile(), name);
}

void ContentView::deleteCartridge(const QUrl &url)
{
    CartridgeLibraryController::of(*this).remove(url.toLocalFile());
}
