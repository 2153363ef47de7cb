#pragma once

#include "app/folder_tree.h"
#include "storage/chat.h"
#include "storage/node.h"

#include <QHash>
#include <QString>

// What a chat's agent is called. Names from folders and the global name count only when they are
// not blank, and are used trimmed of white space and line breaks; names that scripts give are
// used exactly as they are. Main thread only; never fails.

// The name used when nothing else names the agent.
QString defaultAgentName();

// The name a folder gives to what lies in it: the first non-blank agent name on the chain from
// `folder` (null: none) up to the root, else the global name, else the default name.
QString effectiveAgentName(const FolderTree &tree, const Node *folder, const QString &globalAgentName);

// The name a folder falls back to when its own is blank: what its parent gives (the global name
// or the default for a top-level folder, or one whose parent is missing).
QString inheritedAgentName(const FolderTree &tree, const Node &folder, const QString &globalAgentName);

// The name a chat's agent would have without any script: what the chat's folder gives.
QString inheritedAgentName(const FolderTree &tree, const Chat &chat, const QString &globalAgentName);

// The name a chat's agent goes by now: the name its script set during this run (from
// `runTimeNames`, by chat id), else its script's agent name, else the inherited name.
QString effectiveAgentName(const FolderTree &tree, const Chat &chat, const QString &globalAgentName,
                           const QHash<qint64, QString> &runTimeNames);
