#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <optional>

// One folder of the tree (a row of `nodes`). `id`, `parentID` and `kind` never change once the
// record is made; the other fields may be changed on a copy, which reaches the store only through
// the Database operations.
struct Node {
    qint64 id = 0;
    std::optional<qint64> parentID; // absent for a top-level folder
    QString kind;                   // "folder" for every node the system creates
    QString name;
    QString prompt;
    QString agentName;
    QString cartridgeSource;
    QString cartridgeName;
    QString cartridgeAgentName;
    bool isLocked = false; // the user put a lock on this very folder
    bool isSealed = false; // at or below a locked folder: content stored encrypted

    bool operator==(const Node &other) const = default;
};

size_t qHash(const Node &node, size_t seed = 0);
