#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <optional>

// One chat (a row of `chats`). `id` never changes once the record is made.
struct Chat {
    qint64 id = 0;
    qint64 nodeID = 0;
    QString title;
    QString prompt;
    bool autoSpeakReplies = false;
    QString cartridgeSource;
    QString cartridgeName;
    QString cartridgeAgentName;
    // Never stored: the folder whose script the chat inherits, set in memory by the app model.
    std::optional<qint64> cartridgeFolderID;
    QString summary;
    qint64 summaryThroughID = 0; // last message the summary covers, 0 when none
    bool isSealed = false;

    bool operator==(const Chat &other) const = default;
};

size_t qHash(const Chat &chat, size_t seed = 0);
