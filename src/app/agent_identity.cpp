#include "app/agent_identity.h"

QString defaultAgentName()
{
    return QStringLiteral("Tolvane");
}

QString effectiveAgentName(const FolderTree &tree, const Node *folder, const QString &globalAgentName)
{
    if (folder) {
        for (const Node *node : tree.chain(*folder)) {
            const QString name = node->agentName.trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    const QString global = globalAgentName.trimmed();
    return global.isEmpty() ? defaultAgentName() : global;
}

QString inheritedAgentName(const FolderTree &tree, const Node &folder, const QString &globalAgentName)
{
    return effectiveAgentName(tree, tree.find(folder.parentID), globalAgentName);
}

QString inheritedAgentName(const FolderTree &tree, const Chat &chat, const QString &globalAgentName)
{
    return effectiveAgentName(tree, tree.find(chat.nodeID), globalAgentName);
}

QString effectiveAgentName(const FolderTree &tree, const Chat &chat, const QString &globalAgentName,
                           const QHash<qint64, QString> &runTimeNames)
{
    const auto set = runTimeNames.constFind(chat.id);
    if (set != runTimeNames.cend())
        return *set;
    if (!chat.cartridgeAgentName.isEmpty())
        return chat.cartridgeAgentName;
    return inheritedAgentName(tree, chat, globalAgentName);
}
