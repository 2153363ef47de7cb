#pragma once

#include "engines/cartridge_engine.h"
#include "storage/chat.h"
#include "storage/message.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The ISO 8601 form of a time in UTC with whole seconds, as messages store it:
// 2025-03-01T09:15:42Z.
QString isoTime(const QDateTime &time);
// The time such a text names (also with a numeric offset in place of "Z"); nothing for any other
// text, fractional seconds included.
std::optional<QDateTime> parseISOTime(const QString &text);

// What a script hook is told about a chat, given its history (every message, hidden ones
// included, in the order given). `turn` counts the visible messages whose role is exactly
// "user"; the agent's name is `agentName` (the name the chat would have without its script);
// `trigger` is "user" and `partial` false, for the caller to change. `idleSeconds` runs from the
// creation time of the last visible message to `now`, or from `openedAt` when there is no such
// message or its time cannot be read, and is never negative. Never fails.
CartridgeContext cartridgeContext(const Chat &chat, const QList<Message> &history, const QString &agentName,
                                  const QDateTime &now, const QDateTime &openedAt);
