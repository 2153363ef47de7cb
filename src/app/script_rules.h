#pragma once

#include "engines/cartridge_engine.h"
#include "storage/message.h"

#include <QDateTime>
#include <QList>
#include <QString>

// Rules of script actions and script assignment that need no application state. Pure; never fail.

// The most agent messages that may follow one another at the end of the visible chat.
inline constexpr int maxAgentRun = 4;

// Whether a result asks for another reply (only `respond` true does).
bool wantsReply(const CartridgeResult &result);
// Whether a reply may be asked for: the last role that is not "system", over the stored
// messages (hidden ones included) followed by the injections, is exactly "user".
bool replyPreconditionHolds(const QList<Message> &stored, const QList<CartridgeInjection> &injections);
// The visible agent messages ("assistant", exactly) at the end of the chat; hidden messages
// neither count nor end the run.
int agentRun(const QList<Message> &stored);
// Whether storing the injections (and the reply asked for) would make the run reach more than
// maxAgentRun agent messages. Never true when nothing new would be an agent message.
bool agentRunCapReached(const QList<Message> &stored, const CartridgeResult &result);

// A script's title: the test run's `name` trimmed of white space and line breaks when not empty,
// else the file's base name (without ".tolvane.js" when it ends so, else without its last
// extension).
QString scriptTitle(const CartridgeResult &result, const QString &path);

// What a test run of a script is told: turn 0, the agent name and chat title given, chat id 0,
// no messages, trigger "user", not partial, `now` to the second in UTC, idle 0 seconds.
CartridgeContext stubCartridgeContext(const QString &agentName, const QString &title, const QDateTime &now);
