#include "app/compaction_plan.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>

CompactionFigures CompactionFigures::of(int contextTokens, int responseTokens)
{
    CompactionFigures f;
    f.budget = contextTokens - responseTokens - 32;
    f.limit = f.budget * 3 / 4;
    f.keepShare = 2 * f.budget / 5;
    f.foldShare = f.budget / 2;
    f.summaryLength = std::min(f.budget / 8, 1024);
    f.cut = f.budget;
    return f;
}

QString leadingCharacters(const QString &text, int count)
{
    if (count <= 0)
        return QString();
    // A grapheme cluster is never longer than its code units, so a short text is whole.
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    while (finder.toNextBoundary() != -1) {
        if (++taken == count)
            return text.left(finder.position());
    }
    return text;
}

QString compactionTranscript(const QList<Message> &folded, int cut)
{
    QStringList entries;
    entries.reserve(folded.size());
    for (const Message &message : folded) {
        const QString label = message.hidden                          ? QStringLiteral("Note: ")
                              : message.role == QLatin1String("user") ? QStringLiteral("User: ")
                                                                      : QStringLiteral("Assistant: ");
        entries.append(label + leadingCharacters(message.transcriptText(), cut));
    }
    return entries.join(QStringLiteral("\n\n"));
}
