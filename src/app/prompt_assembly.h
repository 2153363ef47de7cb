#pragma once

#include "app/folder_tree.h"
#include "storage/chat.h"

#include <QString>
#include <QStringList>

// The parts that are not blank (white space and line breaks only), each kept exactly as given,
// joined by blank lines. Never fails.
QString joinedPromptParts(const QStringList &parts);

// The base of a reply's system prompt: "Your name is " + `agentName` + ".", the global prompt,
// the prompt of each folder from the top-level folder down to the chat's own folder, and the
// chat's prompt, joined by joinedPromptParts(). A chat whose folder is missing has no folder
// prompts. Never fails.
QString effectivePrompt(const FolderTree &tree, const Chat &chat, const QString &agentName, const QString &globalPrompt);
