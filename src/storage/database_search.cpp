#include "storage/database.h"

#include "storage/chat.h"
#include "storage/message.h"
#include "storage/search_hit.h"
#include "storage/text_folding.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

constexpr int fullTextHitLimit = 100;
constexpr int titleHitLimit = 30;
constexpr int sealedMessageHitLimit = 100;
constexpr int snippetContext = 40; // user-perceived characters on each side of the match

const QString titleSnippet = QStringLiteral("Chat title");
const QString ellipsis = QStringLiteral("\u2026");
constexpr QChar matchStart(0x0002);
constexpr QChar matchEnd(0x0003);

// The marks the full-text engine is asked for: bytes that UTF-8 text never holds (every text is
// bound as QString::toUtf8() gives it), so they cannot be mistaken for characters of the message.
constexpr char engineMatchStart = char(0xFE);
constexpr char engineMatchEnd = char(0xFF);

// Text of a message as a snippet shows it: the view takes U+0002 and U+0003 for the marks of the
// match, so the message's own are shown as replacement characters.
QString withoutMarks(QStringView text)
{
    QString shown = text.toString();
    for (QChar &c : shown) {
        if (c == matchStart || c == matchEnd)
            c = QChar::ReplacementCharacter;
    }
    return shown;
}

// The engine's snippet with its marks turned into U+0002 and U+0003.
QString fromEngineSnippet(QByteArrayView bytes)
{
    QString snippet;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= bytes.size(); ++i) {
        const bool end = i == bytes.size();
        if (!end && bytes[i] != engineMatchStart && bytes[i] != engineMatchEnd)
            continue;
        snippet += withoutMarks(QString::fromUtf8(bytes.sliced(from, i - from)));
        if (!end)
            snippet += bytes[i] == engineMatchStart ? matchStart : matchEnd;
        from = i + 1;
    }
    return snippet;
}

// The whole term as one phrase of the full-text engine: its query syntax never applies.
QString fullTextPhrase(const QString &term)
{
    QString phrase = term;
    phrase.replace(u'"', QStringLiteral("\"\""));
    return u'"' + phrase + u'"';
}

SearchHit titleHit(qint64 chatID, const QString &title)
{
    return SearchHit{-chatID, chatID, title, titleSnippet};
}

bool isASCII(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Whether the folded text contains the folded term. Folding a text of ASCII characters only
// lowers A to Z, so such a text is searched as it stands, ignoring the case of ASCII letters, and
// holds no term with a character beyond ASCII; most texts are not copied to be folded at all.
bool foldedContains(const QString &text, const QString &foldedTerm)
{
    if (isASCII(text))
        return isASCII(foldedTerm) && QStringView(text).contains(foldedTerm, Qt::CaseInsensitive);
    return FoldedText::fold(text).contains(foldedTerm);
}

} // namespace

QList<SearchHit> Database::search(const QString &typed)
{
    // A NUL would end the full-text engine's query text inside its quotes (a syntax error) and cut
    // the term short in SQL functions; what is left is searched, and nothing when nothing is.
    QString term = typed;
    term.remove(QChar(0));
    if (term.isEmpty())
        return {};

    // One read transaction for every statement below: each would otherwise take and release the
    // file lock and check the page cache against the file on its own.
    QList<SearchHit> hits;
    readTransaction([&] { hits = searchWithin(term); });
    return hits;
}

QList<SearchHit> Database::searchWithin(const QString &term)
{
    const QList<SearchHit> fullText = query(
        QStringLiteral("SELECT m.id, m.chat_id, c.title,"
                       " snippet(message_search, -1, CAST(x'fe' AS TEXT), CAST(x'ff' AS TEXT), '\u2026', 12)\n"
                       "FROM message_search JOIN messages m ON m.id=message_search.rowid\n"
                       "JOIN chats c ON c.id=m.chat_id\n"
                       "WHERE message_search MATCH ? ORDER BY rank LIMIT %1")
            .arg(fullTextHitLimit),
        {DBValue::text(fullTextPhrase(term))},
        [](const Row &row) { return SearchHit{row.integer(0), row.integer(1), row.text(2), fromEngineSnippet(row.bytes(3))}; });

    // LIKE's rule (ASCII letters in either case, nothing else folded) without LIKE: lower() folds
    // ASCII letters only, the term has no wildcards to escape, and no term is too long for it
    // (LIKE refuses patterns over 50,000 bytes).
    const QList<SearchHit> titles = query(
        QStringLiteral("SELECT id, title FROM chats WHERE sealed=0 AND instr(lower(title), lower(?))>0 LIMIT %1")
            .arg(titleHitLimit),
        {DBValue::text(term)},
        [](const Row &row) { return titleHit(row.integer(0), row.text(1)); });

    std::pair<QList<SearchHit>, QList<SearchHit>> sealed;
    if (m_vaultKey)
        sealed = searchSealed(term);
    const auto &[sealedTitles, sealedMessages] = sealed;

    QList<SearchHit> hits;
    hits.reserve(titles.size() + sealedTitles.size() + fullText.size() + sealedMessages.size());
    hits << titles << sealedTitles << fullText << sealedMessages;
    return hits;
}

std::pair<QList<SearchHit>, QList<SearchHit>> Database::searchSealed(const QString &term)
{
    // Sealed content is not in the index: every sealed chat is opened and read on each search.
    const QString foldedTerm = FoldedText::fold(term);
    QList<SearchHit> titles;
    QList<SearchHit> found;
    for (const Chat &chat : chats()) {
        if (!chat.isSealed)
            continue;
        if (!foldedTerm.isEmpty() && foldedContains(chat.title, foldedTerm))
            titles.append(titleHit(chat.id, chat.title));
        for (const Message &message : messages(chat.id)) {
            if (message.hidden || found.size() >= sealedMessageHitLimit)
                continue;
            std::optional<QString> text = snippet(message.display.isEmpty() ? message.body : message.display, foldedTerm);
            if (!text)
                text = snippet(message.imageDescription, foldedTerm);
            if (text)
                found.append(SearchHit{message.id, chat.id, chat.title, *text});
        }
    }
    return {titles, found};
}

std::optional<QString> Database::snippet(const QString &text, const QString &foldedTerm)
{
    // Most texts do not match; only those that do pay for the map back to the original.
    if (foldedTerm.isEmpty() || !foldedContains(text, foldedTerm))
        return std::nullopt;
    const std::optional<FoldedText::Range> match = FoldedText(text).find(foldedTerm);
    if (!match)
        return std::nullopt;

    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = match->start;
    characters.setPosition(start);
    for (int i = 0; i < snippetContext && start > 0; ++i)
        start = std::max<qsizetype>(0, characters.toPreviousBoundary());
    qsizetype end = match->end;
    characters.setPosition(end);
    for (int i = 0; i < snippetContext && end < text.size(); ++i) {
        const qsizetype next = characters.toNextBoundary();
        end = next < 0 ? text.size() : next;
    }

    QString result;
    if (start > 0)
        result += ellipsis;
    result += withoutMarks(QStringView(text).sliced(start, match->start - start));
    result += matchStart;
    result += withoutMarks(QStringView(text).sliced(match->start, match->end - match->start));
    result += matchEnd;
    result += withoutMarks(QStringView(text).sliced(match->end, end - match->end));
    if (end < text.size())
        result += ellipsis;
    return result;
}
