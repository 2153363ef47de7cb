#pragma once

#include "storage/node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QtGlobal>

#include <optional>

// Lookups and walks over a list of folders (in the list's order, the first entry with an id
// being the one that counts). It refers to the list it was built from, which must outlive it and
// must not change while it is used. Never fails: missing folders give empty results, and every
// walk ends, also over parent ids that form a loop in stored data.
class FolderTree {
public:
    explicit FolderTree(const QList<Node> &nodes);
    FolderTree(const FolderTree &) = delete;
    FolderTree &operator=(const FolderTree &) = delete;

    const QList<Node> &nodes() const { return m_nodes; }
    // Builds the lookups again after the list changed.
    void rebuild();

    // The first folder with this id, or null (also for no id).
    const Node *find(std::optional<qint64> id) const;
    // The folder of `start` and its ancestors, nearest first: from each folder to the first entry
    // whose id is its parent id. The walk ends at a top-level folder, at a parent id not found,
    // or at a folder met a second time. `start` itself need not be in the list.
    QList<const Node *> chain(const Node &start) const;
    // The same from the folder with this id; empty when there is none.
    QList<const Node *> chain(std::optional<qint64> startID) const;
    // The id and the ids of every folder below it.
    QSet<qint64> subtree(qint64 id) const;
    // The nearest folder, from the folder with this id up its chain, that carries a script.
    const Node *cartridgeFolder(std::optional<qint64> id) const;

private:
    const QList<Node> &m_nodes;
    QHash<qint64, qsizetype> m_index;
};
