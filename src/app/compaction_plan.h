#pragma once

#include "storage/message.h"

#include <QList>
#include <QString>

// The fixed figures and the transcript of folding a chat's oldest messages into its summary.
// Never fails.

struct CompactionFigures {
    int budget = 0;        // room for prompt and history: context - response tokens - 32
    int limit = 0;         // compaction stops once the counted conversation is at most this
    int keepShare = 0;     // the newest messages that fit in it stay unfolded in a pass
    int foldShare = 0;     // the oldest messages that fit in it are folded together
    int summaryLength = 0; // the summary's maximum tokens: budget / 8, at most 1,024
    int cut = 0;           // at most this many user-perceived characters of each folded message

    // Divisions truncate toward zero.
    static CompactionFigures of(int contextTokens, int responseTokens);
};

// The first `count` user-perceived characters (grapheme clusters) of `text`, or all of it.
QString leadingCharacters(const QString &text, int count);

// The transcript handed to the summariser: one entry per message, in order, joined by blank
// lines; each entry is "Note: " (hidden), "User: " (role "user") or "Assistant: ", followed by the
// first `cut` characters of the message's transcript text.
QString compactionTranscript(const QList<Message> &folded, int cut);
