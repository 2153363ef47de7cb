#pragma once

#include <QString>
#include <QtGlobal>

// One search result, identified by `id`.
struct SearchHit {
    qint64 id = 0;     // the message id, or minus the chat id for a chat-title hit
    qint64 chatID = 0;
    QString chatTitle;
    QString snippet;   // the match between U+0002 and U+0003, or "Chat title" for a title hit
};
