#include "app/folder_tree.h"

FolderTree::FolderTree(const QList<Node> &nodes) : m_nodes(nodes)
{
    rebuild();
}

void FolderTree::rebuild()
{
    m_index.clear();
    m_index.reserve(m_nodes.size());
    for (qsizetype i = 0; i < m_nodes.size(); ++i) {
        if (!m_index.contains(m_nodes[i].id)) // the first entry keeps the id
            m_index.insert(m_nodes[i].id, i);
    }
}

const Node *FolderTree::find(std::optional<qint64> id) const
{
    if (!id)
        return nullptr;
    const auto it = m_index.constFind(*id);
    return it == m_index.cend() ? nullptr : &m_nodes[*it];
}

QList<const Node *> FolderTree::chain(const Node &start) const
{
    QList<const Node *> folders{&start};
    // Stored parent ids may form a loop; a folder met again ends the walk.
    QSet<qint64> visited{start.id};
    const Node *current = &start;
    while (current->parentID) {
        const Node *parent = find(current->parentID);
        if (!parent || visited.contains(parent->id))
            break;
        visited.insert(parent->id);
        folders.append(parent);
        current = parent;
    }
    return folders;
}

QList<const Node *> FolderTree::chain(std::optional<qint64> startID) const
{
    const Node *start = find(startID);
    return start ? chain(*start) : QList<const Node *>();
}

QSet<qint64> FolderTree::subtree(qint64 id) const
{
    QHash<qint64, QList<qint64>> children;
    for (const Node &node : m_nodes) {
        if (node.parentID)
            children[*node.parentID].append(node.id);
    }
    QSet<qint64> ids{id};
    QList<qint64> pending{id};
    while (!pending.isEmpty()) {
        const qint64 parent = pending.takeLast();
        for (qint64 child : children.value(parent)) {
            if (!ids.contains(child)) {
                ids.insert(child);
                pending.append(child);
            }
        }
    }
    return ids;
}

const Node *FolderTree::cartridgeFolder(std::optional<qint64> id) const
{
    for (const Node *folder : chain(id)) {
        if (!folder->cartridgeSource.isEmpty())
            return folder;
    }
    return nullptr;
}
