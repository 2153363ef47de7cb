#pragma once

#include "app/folder_tree.h"
#include "storage/chat.h"
#include "storage/node.h"

#include <QSet>

// Which folders and chats stay hidden until their locked folder is opened in this run. A locked
// folder is open when its id is in `unlockedFolderIDs`. Main thread only; never fails.

// The folder's locked folder: the folder itself when the user locked it, else its nearest
// ancestor with a lock; null when neither it nor any ancestor has one. Points at `node` or into
// the tree's list.
const Node *lockedFolder(const FolderTree &tree, const Node &node);

// A sealed folder whose locked folder is missing or not open.
bool isLockedAway(const FolderTree &tree, const Node &folder, const QSet<qint64> &unlockedFolderIDs);

// A sealed chat whose folder is missing, is sealed without a locked folder, or whose locked
// folder is not open. A chat that is not sealed never is.
bool isLockedAway(const FolderTree &tree, const Chat &chat, const QSet<qint64> &unlockedFolderIDs);
