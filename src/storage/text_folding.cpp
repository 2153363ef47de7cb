/*
 * Folds text one code point at a time and maps matches in the folded text back to the original.
 * fold() and the constructor use the same helpers, so a term folded by one can be compared unit by
 * unit with the text kept by the other. The constructor also records the source range of each
 * folded unit, which find() needs.
 */
#include "storage/text_folding.h"

#include <QTextBoundaryFinder>

namespace {

// Calls out(codePoint) for the folded form of one original code point.
template <typename Out>
void foldCodePoint(char32_t c, Out &&out)
{
    if (c < 0x80) {
        out(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        return;
    }
    // Only canonical decompositions are followed, and each part is folded in turn: é becomes e and
    // U+0301, and the mark is then dropped.
    if (QChar::decompositionTag(c) == QChar::Canonical) {
        const QString parts = QChar::decomposition(c);
        for (char32_t part : parts.toUcs4())
            foldCodePoint(part, out);
        return;
    }
    if (QChar::category(c) == QChar::Mark_NonSpacing)
        return;
    out(QChar::toCaseFolded(c));
}

template <typename Each>
void forEachCodePoint(const QString &text, Each &&each)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const QChar unit = text.at(i);
        // An unpaired surrogate takes the other branch and counts as one unit, so the positions
        // stay in step with the text.
        if (unit.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            each(QChar::surrogateToUcs4(unit, text.at(i + 1)), i, i + 2);
            i += 2;
        } else {
            each(char32_t(unit.unicode()), i, i + 1);
            i += 1;
        }
    }
}

void appendCodePoint(QString &out, char32_t c)
{
    if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

} // namespace

QString FoldedText::fold(const QString &text)
{
    QString out;
    out.reserve(text.size());
    forEachCodePoint(text, [&out](char32_t c, qsizetype, qsizetype) {
        foldCodePoint(c, [&out](char32_t f) { appendCodePoint(out, f); });
    });
    return out;
}

FoldedText::FoldedText(const QString &original) : m_original(original)
{
    m_folded.reserve(original.size());
    m_from.reserve(original.size());
    m_to.reserve(original.size());
    forEachCodePoint(original, [this](char32_t c, qsizetype from, qsizetype to) {
        foldCodePoint(c, [&](char32_t f) {
            const qsizetype before = m_folded.size();
            appendCodePoint(m_folded, f);
            // One entry per UTF-16 unit keeps both lists as long as m_folded, even when a code
            // point folds to two units or to none.
            for (qsizetype k = before; k < m_folded.size(); ++k) {
                m_from.append(from);
                m_to.append(to);
            }
        });
    });
}

std::optional<FoldedText::Range> FoldedText::find(const QString &foldedTerm) const
{
    if (foldedTerm.isEmpty())
        return std::nullopt;
    const qsizetype at = m_folded.indexOf(foldedTerm);
    if (at < 0)
        return std::nullopt;
    qsizetype start = m_from.at(at);
    qsizetype end = m_to.at(at + foldedTerm.size() - 1);
    // A match never splits what the reader sees as one character (a letter and its accents).
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, m_original);
    graphemes.setPosition(start);
    if (!graphemes.isAtBoundary())
        start = graphemes.toPreviousBoundary();
    // With é stored as e and U+0301, "fe" in "Café" ends at 4, since the dropped mark has no
    // folded unit; this moves the end to 5.
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary())
        end = graphemes.toNextBoundary();
    return Range{start, end};
}
