#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>

// One stored message (a row of `messages`; its metadata column is not carried). `id`, `chatID`,
// `role`, `body` and `createdAt` never change once the record is made. Ids grow with every new
// row, so id order is the chat's order.
struct Message {
    qint64 id = 0;
    qint64 chatID = 0;
    QString role;      // "user", "assistant", "system" or a role a script names
    QString body;
    QString createdAt; // ISO 8601
    QString image;     // file name in the image store, "" when none
    QString imageDescription;
    QString display;   // shown instead of the body when not empty
    bool hidden = false;
    QString data;

    bool operator==(const Message &other) const = default;

    // The message as the summarising prompt sees it: the image stands in as its description.
    QString transcriptText() const;
};

size_t qHash(const Message &message, size_t seed = 0);
