#include "app/prompt_assembly.h"

#include <algorithm>

QString joinedPromptParts(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.trimmed().isEmpty())
            kept.append(part);
    }
    return kept.join(QStringLiteral("\n\n"));
}

QString effectivePrompt(const FolderTree &tree, const Chat &chat, const QString &agentName, const QString &globalPrompt)
{
    QList<const Node *> folders = tree.chain(chat.nodeID);
    std::reverse(folders.begin(), folders.end()); // the top-level folder first
    QStringList parts{QStringLiteral("Your name is ") + agentName + QLatin1Char('.'), globalPrompt};
    for (const Node *folder : folders)
        parts.append(folder->prompt);
    parts.append(chat.prompt);
    return joinedPromptParts(parts);
}
