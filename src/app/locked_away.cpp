#include "app/locked_away.h"

const Node *lockedFolder(const FolderTree &tree, const Node &node)
{
    for (const Node *folder : tree.chain(node)) {
        if (folder->isLocked)
            return folder;
    }
    return nullptr;
}

bool isLockedAway(const FolderTree &tree, const Node &folder, const QSet<qint64> &unlockedFolderIDs)
{
    if (!folder.isSealed)
        return false;
    const Node *locked = lockedFolder(tree, folder);
    return !locked || !unlockedFolderIDs.contains(locked->id);
}

bool isLockedAway(const FolderTree &tree, const Chat &chat, const QSet<qint64> &unlockedFolderIDs)
{
    if (!chat.isSealed)
        return false;
    const Node *folder = tree.find(chat.nodeID);
    if (!folder)
        return true;
    return isLockedAway(tree, *folder, unlockedFolderIDs);
}
