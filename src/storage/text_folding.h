#pragma once

#include <QList>
#include <QString>

#include <optional>

// Text reduced for matching that ignores case and diacritics: every character is decomposed,
// its combining marks are dropped and the rest is case-folded. Each folded UTF-16 unit remembers
// the range of the original text it came from, so a match found in the folded text can be shown
// as the user wrote it.
class FoldedText {
public:
    explicit FoldedText(const QString &original);

    // The folded form alone, for the term to look for.
    static QString fold(const QString &text);

    const QString &folded() const { return m_folded; }

    // The first occurrence of an already folded term, as a range [start, end) of the original
    // text widened to whole user-perceived characters. Nothing for an empty term or no match.
    struct Range {
        qsizetype start;
        qsizetype end;
    };
    std::optional<Range> find(const QString &foldedTerm) const;

private:
    QString m_original;
    QString m_folded;
    // For folded unit i: the original code point it came from starts at m_from[i] and ends
    // before m_to[i].
    QList<qsizetype> m_from;
    QList<qsizetype> m_to;
};
