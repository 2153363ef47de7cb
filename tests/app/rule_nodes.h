#pragma once

#include "storage/chat.h"
#include "storage/node.h"

#include <QList>

// Small folder lists for the rule tables.

inline Node folder(qint64 id, std::optional<qint64> parent, const QString &agentName = {}, const QString &prompt = {})
{
    Node node;
    node.id = id;
    node.parentID = parent;
    node.kind = QStringLiteral("folder");
    node.name = QStringLiteral("Folder ") + QString::number(id);
    node.agentName = agentName;
    node.prompt = prompt;
    return node;
}

inline Node lockedFolder(qint64 id, std::optional<qint64> parent)
{
    Node node = folder(id, parent);
    node.isLocked = true;
    node.isSealed = true;
    return node;
}

inline Node sealedFolder(qint64 id, std::optional<qint64> parent)
{
    Node node = folder(id, parent);
    node.isSealed = true;
    return node;
}

inline Chat chatIn(qint64 id, qint64 folderID, bool sealed = false)
{
    Chat chat;
    chat.id = id;
    chat.nodeID = folderID;
    chat.title = QStringLiteral("Chat ") + QString::number(id);
    chat.isSealed = sealed;
    return chat;
}
