/*
 * Runs Database::search against a real database in a temporary directory and checks which hits
 * come back, in what order and with what snippet. Tests write chats and messages as SQL through
 * one connection, then search through the Database object, with or without the vault key. Open
 * messages are found through the full-text index that the database's triggers fill, while sealed
 * chats hold encrypted text and can be searched only with the key. Both connections, the key and
 * the two folders are renewed around each test, so a row written by one test is not seen by the
 * next.
 */
#include "storage/crypto.h"
#include "storage/database.h"
#include "storage/message.h"
#include "storage/search_hit.h"
#include "storage/vault.h"

#include "fixtures/raw_store.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A snippet encloses the matched text between stx and etx, and carries the ellipsis at an end
// where text was cut off.
const QString stx = QStringLiteral("\u0002");
const QString etx = QStringLiteral("\u0003");
const QString more = QStringLiteral("\u2026");

// Makes a text usable as an SQL string literal by doubling its apostrophes: it's becomes 'it''s'.
QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'\'', QStringLiteral("''"));
    return u'\'' + escaped + u'\'';
}

// The fields of one hit that get compared. A title hit has the negated chat id as its id and "Chat
// title" as its snippet; a message hit has the positive message id and a marked excerpt.
struct Expected {
    qint64 id;
    qint64 chatID;
    QString chatTitle;
    QString snippet;
};

// Optional columns of a message. Tests fill it by position, so {{}, {}, true} means a hidden
// message without display text or image description; reordering the fields would change the
// meaning of those calls.
struct Extra {
    QString display;
    QString imageDescription;
    bool hidden = false;
};

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it, and once
// per row where a matching _data slot supplies rows. Each row therefore starts with two empty
// folders and no chats.
class TestSearchDatabase : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<Database> m_database;
    std::unique_ptr<RawStore> m_raw;
    // Filled by init(). stored() dereferences it without a check, so sealed rows can only be added
    // after that.
    std::optional<SecretKey> m_key;
    qint64 m_openFolder = 0;
    qint64 m_sealedFolder = 0;

    // Rows go in through a plain second connection, sealed values in their stored form (Base64
    // of nonce | ciphertext | tag under the vault key), so the database's own triggers decide what
    // the full-text index holds.
    QString stored(const QString &text, bool sealed) const
    {
        // Empty text stays empty even in a sealed chat, so an absent display text or description
        // is stored as an empty string and not as the ciphertext of one.
        if (!sealed || text.isEmpty())
            return text;
        return QString::fromLatin1(Crypto::sealAESGCM(*m_key, text.toUtf8()).toBase64());
    }

    // Runs one INSERT and returns the new row's id. A failing statement aborts the whole run,
    // because a test on incomplete rows would prove nothing.
    qint64 insert(const QString &sql)
    {
        if (!m_raw->exec(sql))
            qFatal("fixture: %s: %s", qPrintable(sql), qPrintable(m_raw->lastError()));
        // SQLite keeps this value per connection, so it has to be read through m_raw, which did
        // the insert, and before another insert replaces it.
        return m_raw->value(QStringLiteral("SELECT last_insert_rowid()")).toLongLong();
    }

    // One flag decides the folder, the encryption of the title and the sealed column together, so
    // the three cannot disagree.
    qint64 addChat(const QString &title, bool sealed)
    {
        return insert(QStringLiteral("INSERT INTO chats(node_id, title, sealed) VALUES(%1, %2, %3)")
                          .arg(sealed ? m_sealedFolder : m_openFolder)
                          .arg(quoted(stored(title, sealed)))
                          .arg(sealed ? 1 : 0));
    }

    qint64 addMessage(qint64 chatID, const QString &body, const Extra &extra = {})
    {
        // The chat's own row says whether the texts must be encrypted. Callers pass only plain
        // text and cannot put a readable message into a sealed chat by mistake.
        const bool sealed = m_raw->value(QStringLiteral("SELECT sealed FROM chats WHERE id=%1").arg(chatID)).toInt() != 0;
        return insert(QStringLiteral("INSERT INTO messages(chat_id, role, body, created_at, display, image_description, hidden)"
                                     " VALUES(%1, 'user', %2, '2025-03-01T09:15:42Z', %3, %4, %5)")
                          .arg(chatID)
                          .arg(quoted(stored(body, sealed)), quoted(stored(extra.display, sealed)),
                               quoted(stored(extra.imageDescription, sealed)))
                          .arg(extra.hidden ? 1 : 0));
    }

    // Sets or clears the key before each search, so the result does not depend on an earlier call.
    // The database stays in that state afterwards: a test that needs the key after search(term,
    // false) has to set it again.
    QList<SearchHit> search(const QString &term, bool withKey = true)
    {
        m_database->setVaultKey(withKey ? m_key : std::nullopt);
        return m_database->search(term);
    }

    // Compares position by position, so the order of hits is checked as well.
    static void compareHits(const QList<SearchHit> &hits, const QList<Expected> &expected)
    {
        // Equal sizes are established first, which keeps the indexing below in range. A failed
        // comparison returns from this helper only: the test counts as failed, but its later
        // statements still run.
        QCOMPARE(hits.size(), expected.size());
        for (qsizetype i = 0; i < hits.size(); ++i) {
            QCOMPARE(hits[i].id, expected[i].id);
            QCOMPARE(hits[i].chatID, expected[i].chatID);
            QCOMPARE(hits[i].chatTitle, expected[i].chatTitle);
            QCOMPARE(hits[i].snippet, expected[i].snippet);
        }
    }

private slots:
    // The order matters: the database object supplies the path that the raw connection opens, and
    // the folders are inserted through that connection. If a check fails here, Qt Test skips the
    // test function.
    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        m_database = std::make_unique<Database>(m_home->path());
        m_raw = std::make_unique<RawStore>(m_database->path());
        QVERIFY(m_raw->isOpen());
        // A new key for each test; the same one seals the rows in stored() and is handed to the
        // database by search().
        m_key = SecretKey::random();
        m_openFolder = insert(QStringLiteral("INSERT INTO nodes(parent_id, kind, name) VALUES(NULL, 'folder', 'Work')"));
        m_sealedFolder = insert(QStringLiteral(
            "INSERT INTO nodes(parent_id, kind, name, locked, sealed) VALUES(NULL, 'folder', 'Private', 1, 1)"));
    }

    // Closes both connections before the directory object goes, since its destructor deletes the
    // files and some platforms refuse to delete a file that is still open.
    void cleanup()
    {
        m_raw.reset();
        m_database.reset();
        m_home.reset();
    }

    // Pins the order of the groups: open titles, sealed titles, open messages, sealed messages.
    // The sealed title thus comes before the open message, although its chat was added later.
    void hitsComeInFourGroups()
    {
        const qint64 open = addChat(QStringLiteral("Budget for May"), false);
        const qint64 openMessage = addMessage(open, QStringLiteral("the budget is tight"));
        const qint64 sealed = addChat(QStringLiteral("Secret budget"), true);
        const qint64 sealedMessage = addMessage(sealed, QStringLiteral("my budget numbers"));
        addMessage(addChat(QStringLiteral("Unrelated"), false), QStringLiteral("nothing here"));

        compareHits(search(QStringLiteral("budget")),
                    {{-open, open, QStringLiteral("Budget for May"), QStringLiteral("Chat title")},
                     {-sealed, sealed, QStringLiteral("Secret budget"), QStringLiteral("Chat title")},
                     {openMessage, open, QStringLiteral("Budget for May"), "the " + stx + "budget" + etx + " is tight"},
                     {sealedMessage, sealed, QStringLiteral("Secret budget"), "my " + stx + "budget" + etx + " numbers"}});

        // Without the key sealed chats are not searched at all, and nothing fails.
        compareHits(search(QStringLiteral("budget"), false),
                    {{-open, open, QStringLiteral("Budget for May"), QStringLiteral("Chat title")},
                     {openMessage, open, QStringLiteral("Budget for May"), "the " + stx + "budget" + etx + " is tight"}});
        // The word occurs in the sealed title alone, so without the key the result is empty.
        compareHits(search(QStringLiteral("secret"), false), {});
    }

    // Stores more matches than are returned: of 35 open titles 30 come back, of 130 messages in
    // each chat 100. The 35 sealed titles all come back, which makes 265 hits.
    void hitCountsAreLimited()
    {
        // One transaction around the 332 inserts saves a commit for each. It must be committed
        // before the search, because the database's own connection does not see uncommitted rows.
        QVERIFY(m_raw->exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 35; ++i)
            addChat(QStringLiteral("kiwi title %1").arg(i), false);
        for (int i = 0; i < 35; ++i)
            addChat(QStringLiteral("kiwi sealed title %1").arg(i), true);
        // Both chats are called "fruit" so that their titles do not match "kiwi" and disturb the
        // title counts.
        const qint64 open = addChat(QStringLiteral("fruit"), false);
        const qint64 sealed = addChat(QStringLiteral("fruit"), true);
        for (int i = 0; i < 130; ++i) {
            addMessage(open, QStringLiteral("kiwi number %1").arg(i));
            addMessage(sealed, QStringLiteral("kiwi number %1").arg(i));
        }
        QVERIFY(m_raw->exec(QStringLiteral("COMMIT")));

        const QList<SearchHit> hits = search(QStringLiteral("kiwi"));
        QCOMPARE(hits.size(), 30 + 35 + 100 + 100);
        // Counts the hits that satisfy a condition. The sign of the id separates titles from
        // messages, and the title or chat id then separates open from sealed.
        auto countOf = [&hits](auto &&pred) { return std::count_if(hits.begin(), hits.end(), pred); };
        QCOMPARE(countOf([](const SearchHit &h) { return h.id < 0 && h.chatTitle.startsWith(u"kiwi title"); }), 30);
        QCOMPARE(countOf([](const SearchHit &h) { return h.id < 0 && h.chatTitle.startsWith(u"kiwi sealed"); }), 35);
        QCOMPARE(countOf([&](const SearchHit &h) { return h.id > 0 && h.chatID == open; }), 100);
        QCOMPARE(countOf([&](const SearchHit &h) { return h.id > 0 && h.chatID == sealed; }), 100);
        // Sealed message hits are the first hundred in id order.
        QCOMPARE(hits.last().snippet, QStringLiteral("\u0002kiwi\u0003 number 99"));
    }

    // Each row gives a message text, a search term and the exact snippet expected from a sealed
    // chat.
    void sealedSnippetForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("term");
        QTest::addColumn<QString>("snippet");

        // Forty characters is the context a snippet keeps on each side of the match.
        const QString forty = QString(40, u'a');
        QTest::newRow("at the start of a short text") << "Hello world" << "hello" << stx + "Hello" + etx + " world";
        QTest::newRow("whole text") << "needle" << "needle" << stx + "needle" + etx;
        // 140 characters stand on each side; the nearest 40 stay and the x and y runs give way to
        // an ellipsis. The term is in capitals, but the snippet shows the text's own spelling.
        QTest::newRow("deep inside a long text")
            << QString(100, u'x') + forty + "needle" + forty + QString(100, u'y') << "NEEDLE"
            << more + forty + stx + "needle" + etx + forty + more;
        // Nothing is cut at exactly 40, so no ellipsis may appear. The next row has 41 on each
        // side: b and c drop out and both ellipses appear.
        QTest::newRow("exactly forty on each side") << forty + "needle" + forty << "needle" << forty + stx + "needle" + etx + forty;
        QTest::newRow("one more on each side")
            << "b" + forty + "needle" + forty + "c" << "needle" << more + forty + stx + "needle" + etx + forty + more;
        // Context is counted in what the reader sees as characters, not in code units.
        const QString accented = u"e\u0301"_qs.repeated(45);
        // Each accented letter is two code units, an e and a combining mark. Of the 45 letters 40
        // are kept, which is 80 code units; counting units would have kept only 20 letters.
        QTest::newRow("combining marks count once")
            << accented + "needle" << "needle" << more + u"e\u0301"_qs.repeated(40) + stx + "needle" + etx;
        // A flag is two code points and four UTF-16 code units, yet counts as one character: 40 of
        // the 41 are kept and the last becomes the ellipsis.
        const QString flags = u"\U0001F1EB\U0001F1F7"_qs.repeated(41);
        QTest::newRow("flags count once")
            << "needle" + flags << "needle" << stx + "needle" + etx + u"\U0001F1EB\U0001F1F7"_qs.repeated(40) + more;
        // The match is found in folded text but marked in the original, so the positions have to
        // be carried back to the accented spelling.
        QTest::newRow("accents ignored, shown as written")
            << u"Mon Résumé 2024"_qs << "resume" << u"Mon \u0002Résumé\u0003 2024"_qs;
        // Only the first match is marked; the later "kiwi" stays as plain context.
        QTest::newRow("first occurrence") << "Kiwi and kiwi" << "KIWI" << stx + "Kiwi" + etx + " and kiwi";
        // A text of ASCII characters alone is matched without folding a copy of it.
        QTest::newRow("accented term, plain text") << "Cafe au lait" << u"CAFÉ"_qs << stx + "Cafe" + etx + " au lait";
        QTest::newRow("plain term, marks in the text") << u"Café au lait"_qs << "cafe" << stx + u"Café"_qs + etx + " au lait";
    }

    // The title "notes" contains none of the terms, so the message is the only hit.
    void sealedSnippetForm()
    {
        QFETCH(QString, text);
        QFETCH(QString, term);
        QFETCH(QString, snippet);
        const qint64 chat = addChat(QStringLiteral("notes"), true);
        const qint64 message = addMessage(chat, text);
        compareHits(search(term), {{message, chat, QStringLiteral("notes"), snippet}});
    }

    // Title and message both match "resume" despite capitals and accents, and both are shown as
    // written.
    void sealedMatchingIgnoresCaseAndDiacritics()
    {
        const qint64 chat = addChat(u"Café RÉSUMÉ"_qs, true);
        const qint64 message = addMessage(chat, u"Ein Résumé für Sie"_qs);
        compareHits(search(QStringLiteral("resume")),
                    {{-chat, chat, u"Café RÉSUMÉ"_qs, QStringLiteral("Chat title")},
                     {message, chat, u"Café RÉSUMÉ"_qs, u"Ein \u0002Résumé\u0003 für Sie"_qs}});
        // The full-text engine folds diacritics too, so open chats behave alike.
        const qint64 open = addChat(QStringLiteral("open"), false);
        const qint64 openMessage = addMessage(open, u"Mon Résumé"_qs);
        // Removes the sealed rows, so the next search, which still has the key, can only be
        // answered by the open message.
        m_raw->exec(QStringLiteral("DELETE FROM messages WHERE id=%1").arg(message));
        m_raw->exec(QStringLiteral("DELETE FROM chats WHERE id=%1").arg(chat));
        compareHits(search(QStringLiteral("resume")),
                    {{openMessage, open, QStringLiteral("open"), u"Mon \u0002Résumé\u0003"_qs}});
        // Folding keeps a letter beyond ASCII that has no accent to lose: a plain text lacks it.
        const qint64 sealed = addChat(QStringLiteral("Strasse"), true);
        const qint64 street = addMessage(sealed, QStringLiteral("Hauptstrasse 5"));
        // The letter ß is not folded to ss, so this term misses "Strasse", while the next search
        // finds it. That one also matches inside "Hauptstrasse", which shows that sealed text is
        // searched for substrings and not for whole words.
        compareHits(search(u"STRAßE"_qs), {});
        compareHits(search(QStringLiteral("STRASSE")),
                    {{-sealed, sealed, QStringLiteral("Strasse"), QStringLiteral("Chat title")},
                     {street, sealed, QStringLiteral("Strasse"), QStringLiteral("Haupt") + stx + "strasse" + etx + " 5"}});
    }

    void sealedMessagesUseDisplayThenDescription()
    {
        const qint64 chat = addChat(QStringLiteral("shown"), true);
        // Must not be found: the display text takes the place of the body, and "apple" stands only
        // in the body.
        addMessage(chat, QStringLiteral("raw body with apple"), {QStringLiteral("shown text"), {}, false});
        const qint64 byDisplay = addMessage(chat, QStringLiteral("raw body"), {QStringLiteral("shown apple"), {}, false});
        // With no display text and no match in the body "look", the hit and its snippet come from
        // the image description.
        const qint64 byDescription =
            addMessage(chat, QStringLiteral("look"), {{}, QStringLiteral("a red apple on a table"), false});
        compareHits(search(QStringLiteral("apple")),
                    {{byDisplay, chat, QStringLiteral("shown"), "shown " + stx + "apple" + etx},
                     {byDescription, chat, QStringLiteral("shown"), "a red " + stx + "apple" + etx + " on a table"}});
    }

    // One hidden message goes into each kind of chat, so both the index and the in-memory search
    // have to leave it out. The visible one proves that the sealed chat was searched.
    void hiddenMessagesAreNeverFound()
    {
        const qint64 open = addChat(QStringLiteral("a"), false);
        const qint64 sealed = addChat(QStringLiteral("b"), true);
        addMessage(open, QStringLiteral("hidden mango"), {{}, {}, true});
        addMessage(sealed, QStringLiteral("hidden mango"), {{}, {}, true});
        const qint64 visible = addMessage(sealed, QStringLiteral("visible mango"));
        compareHits(search(QStringLiteral("mango")),
                    {{visible, sealed, QStringLiteral("b"), "visible " + stx + "mango" + etx}});
    }

    void termsAreMatchedAsTyped_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<QStringList>("titles"); // chat titles found, in order

        // As a LIKE wildcard, a percent sign or an underscore would match every title here; taken
        // literally, each finds one.
        QTest::newRow("percent") << "%" << QStringList{"100% done"};
        QTest::newRow("underscore") << "_" << QStringList{"snake_case"};
        QTest::newRow("escape character") << "\\" << QStringList{"back\\slash"};
        // The term is a backslash followed by a percent sign. Titles hold each of them, but none
        // holds the two together, so nothing is found.
        QTest::newRow("escape and percent") << "\\%" << QStringList{};
        QTest::newRow("double quote") << "\"" << QStringList{"say \"hi\""};
        QTest::newRow("quoted words") << "\"hi\"" << QStringList{"say \"hi\""};
        QTest::newRow("single quote") << "'" << QStringList{"it's"};
        QTest::newRow("punctuation only") << "..." << QStringList{};
        // Operators, prefix stars, column filters and unbalanced quotes must neither act as
        // full-text syntax nor raise an error; they are ordinary text that no title contains.
        QTest::newRow("query syntax") << "NEAR(a b) OR c*" << QStringList{};
        QTest::newRow("column filter") << "text:done" << QStringList{};
        QTest::newRow("unbalanced") << "(\"" << QStringList{};
    }

    void termsAreMatchedAsTyped()
    {
        QFETCH(QString, term);
        QFETCH(QStringList, titles);
        // "plain" and "snakeXcase" are decoys that match only if a wildcard takes effect. Each
        // title is stored once in an open and once in a sealed chat.
        for (const char *title : {"100% done", "snake_case", "back\\slash", "say \"hi\"", "it's", "plain", "snakeXcase"}) {
            const qint64 open = addChat(QString::fromUtf8(title), false);
            addMessage(open, QStringLiteral("notes: %1").arg(QString::fromUtf8(title)));
            addMessage(addChat(QString::fromUtf8(title), true), QString::fromUtf8(title));
        }
        QList<SearchHit> hits;
        // An Error from the search becomes a test failure that shows its message, so a rejected
        // term can be told from a wrong result.
        try {
            hits = search(term, false);
        } catch (const Error &error) {
            QFAIL(qPrintable(error.message()));
        }
        // Keeps title hits only; the messages added above may match as well and are not judged
        // here.
        const auto titlesOf = [](const QList<SearchHit> &hits) {
            QStringList found;
            for (const SearchHit &hit : hits)
                if (hit.id < 0)
                    found << hit.chatTitle;
            return found;
        };
        QCOMPARE(titlesOf(hits), titles);
        // The sealed path takes the same terms: with the key the sealed chats of the same titles
        // are found after the open ones.
        QCOMPARE(titlesOf(search(term, true)), titles + titles);
    }

    void openTitlesIgnoreTheCaseOfASCIILettersOnly_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<bool>("openFound"); // the sealed title is found in every row

        QTest::newRow("as written") << u"Résumé"_qs << true;
        QTest::newRow("other case of ASCII letters") << QStringLiteral("DRAFT") << true;
        // Case is folded for the letters A to Z only, so É does not match é in an open title.
        // Sealed titles are folded fully and match.
        QTest::newRow("other case of an accented letter") << u"rÉsumÉ"_qs << false;
        QTest::newRow("without accents") << QStringLiteral("resume") << false;
    }

    // No messages are added, so the ids are title hits only: the sealed chat in every row,
    // preceded by the open one where openFound is set.
    void openTitlesIgnoreTheCaseOfASCIILettersOnly()
    {
        QFETCH(QString, term);
        QFETCH(bool, openFound);
        const qint64 open = addChat(u"Résumé draft"_qs, false);
        const qint64 sealed = addChat(u"Résumé draft"_qs, true);
        QList<qint64> ids;
        for (const SearchHit &hit : search(term))
            ids << hit.id;
        QCOMPARE(ids, openFound ? (QList<qint64>{-open, -sealed}) : (QList<qint64>{-sealed}));
    }

    void awkwardTerms_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<bool>("finds"); // the title, the open message and the sealed one

        // The stored text is "kiwi" without the NUL, so the term must match as if the NUL were not
        // there.
        QTest::newRow("NUL inside") << QStringLiteral("ki") + QChar(0) + QStringLiteral("wi") << true;
        QTest::newRow("NUL at the end") << QStringLiteral("kiwi") + QChar(0) << true;
        // Nothing is left to search for once the NUL is dropped, and the result must be empty
        // instead of every row.
        QTest::newRow("only NUL") << QString(QChar(0)) << false;
        // Over SQLite's limit on the length of a LIKE pattern (50,000 bytes).
        QTest::newRow("60,000 bytes") << QString(60'000, u'k') << true;
        // The accented letter takes two bytes in UTF-8: 40,000 of them and 40,000 plain letters
        // make 120,000 bytes from 80,000 characters.
        QTest::newRow("120,000 bytes") << QString(40'000, QChar(0x00E9)) + QString(40'000, u'k') << true;
    }

    void awkwardTerms()
    {
        QFETCH(QString, term);
        QFETCH(bool, finds);
        QString text = term;
        // The rows hold the term without its NULs, while the search below gets the term as given.
        text.remove(QChar(0));
        const qint64 open = addChat(QStringLiteral("about ") + text, false);
        const qint64 openMessage = addMessage(open, QStringLiteral("say ") + text);
        const qint64 sealed = addChat(QStringLiteral("hidden ") + text, true);
        const qint64 sealedMessage = addMessage(sealed, QStringLiteral("say ") + text);
        addMessage(addChat(QStringLiteral("other"), false), QStringLiteral("nothing"));

        QList<SearchHit> hits;
        try {
            hits = search(term);
        } catch (const Error &error) {
            QFAIL(qPrintable(error.message()));
        }
        if (!finds) {
            QCOMPARE(hits.size(), 0);
            return;
        }
        QList<qint64> ids;
        for (const SearchHit &hit : hits)
            ids << hit.id;
        // One hit from each of the four groups, in their fixed order; the chat "other" must not
        // appear.
        QCOMPARE(ids, (QList<qint64>{-open, -sealed, openMessage, sealedMessage}));
    }

    void markCharactersInTextAreReplaced_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::newRow("indexed") << false;
        QTest::newRow("sealed") << true;
    }

    // Runs once through the index and once through the in-memory search, which must give the same
    // snippet.
    void markCharactersInTextAreReplaced()
    {
        QFETCH(bool, sealed);
        // The view takes U+0002 and U+0003 for the marks of the match; the message's own are
        // shown as replacement characters.
        const QString body = "a" + etx + "b " + stx + "kiwi" + etx + " c" + stx + "d";
        // The title holds a mark character too, and is expected back unchanged, because only
        // snippets carry marks.
        const qint64 chat = addChat(QStringLiteral("marks ") + stx, sealed);
        const qint64 message = addMessage(chat, body);
        // The four marks that belong to the message turn into U+FFFD; the one pair left encloses
        // the match.
        const QString shown = u"a\uFFFDb \uFFFD"_qs + stx + "kiwi" + etx + u"\uFFFD c\uFFFDd"_qs;
        compareHits(search(QStringLiteral("kiwi")), {{message, chat, QStringLiteral("marks ") + stx, shown}});
        // Only the snippet changes: the stored message keeps its characters.
        m_database->setVaultKey(m_key);
        QCOMPARE(m_database->messages(chat).value(0).body, body);
    }

    void quotedPhraseFindsTheWords()
    {
        const qint64 chat = addChat(QStringLiteral("quotes"), false);
        const qint64 message = addMessage(chat, QStringLiteral("he said \"good morning\" twice"));
        // Holds both words, but in the other order, so it must not match the quoted phrase.
        addMessage(chat, QStringLiteral("morning came, good"));
        const QList<SearchHit> hits = search(QStringLiteral("\"good morning\""));
        // Checked before hits[0] is read, which would be out of range for an empty result.
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits[0].id, message);
        // The engine marks the phrase as one match.
        QCOMPARE(hits[0].snippet, "he said \"" + stx + "good morning" + etx + "\" twice");
    }

    // One message that cannot be decrypted makes the whole search throw, although another message
    // in the chat matches; no partial result is returned.
    void unopenableSealedMessageFailsTheSearch()
    {
        const qint64 chat = addChat(QStringLiteral("broken"), true);
        addMessage(chat, QStringLiteral("fine"));
        // Bypasses addMessage() so that the body is not sealed. It is valid Base64, but its bytes
        // were never encrypted under the key, so authentication fails when it is opened.
        QVERIFY(m_raw->exec(QStringLiteral("INSERT INTO messages(chat_id, role, body, created_at) VALUES(%1, 'user', %2, 'x')")
                                .arg(chat)
                                .arg(quoted(QString::fromLatin1(QByteArray(40, 'z').toBase64())))));
        QVERIFY_THROWS_EXCEPTION(std::exception, search(QStringLiteral("fine")));
        // Without the key the sealed chat is not read, so nothing fails.
        QCOMPARE(search(QStringLiteral("fine"), false).size(), 0);
    }

    void sealingAFolderTakesItsMessagesOutOfTheIndex()
    {
        // Through the database's own locking: indexed while open, found in memory once sealed.
        m_database->setVaultKey(m_key);
        // The folder starts unlocked, and the chat in it is not marked as sealed, so addMessage()
        // stores readable text that gets indexed.
        const qint64 folder = insert(QStringLiteral("INSERT INTO nodes(parent_id, kind, name) VALUES(NULL, 'folder', 'Soon locked')"));
        const qint64 chat = insert(QStringLiteral("INSERT INTO chats(node_id, title) VALUES(%1, 'plans')").arg(folder));
        const qint64 message = addMessage(chat, QStringLiteral("walnut harvest"));
        QCOMPARE(search(QStringLiteral("walnut")).size(), 1);
        // Sealing encrypts the existing rows, so the key has to be set by now. The index must then
        // be empty, or readable words of a sealed message would remain in the database.
        m_database->setFolderLocked(folder, true);
        QCOMPARE(m_raw->value(QStringLiteral("SELECT count(*) FROM message_search")).toInt(), 0);
        // The message keeps its id and its text through sealing; only the way it is found has
        // changed.
        compareHits(search(QStringLiteral("walnut")),
                    {{message, chat, QStringLiteral("plans"), stx + "walnut" + etx + " harvest"}});
        QCOMPARE(search(QStringLiteral("walnut"), false).size(), 0);
    }
};

// Supplies a main() without a GUI application. The .moc include after it is needed because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSearchDatabase)
#include "test_database_search.moc"
