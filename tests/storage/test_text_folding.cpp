/*
 * Runs a table of text and term pairs through FoldedText and checks that the range found, applied
 * to the original text, cuts out the match as it was written. The term is folded beforehand with
 * FoldedText::fold, while the text goes to the constructor as it stands.
 */
#include "storage/text_folding.h"

#include <QTest>

class TestSearchFolding : public QObject {
    Q_OBJECT

private slots:
    void findsAsWritten_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("term");
        QTest::addColumn<QString>("written"); // the match as it stands in the text; null: none

        QTest::newRow("accents in text") << u"Mon Résumé final"_qs << "resume" << u"Résumé"_qs;
        QTest::newRow("accents in term") << "my resume" << u"RÉSUMÉ"_qs << "resume";
        QTest::newRow("decomposed text") << u"Re\u0301sume\u0301!"_qs << u"résumé"_qs << u"Re\u0301sume\u0301"_qs;
        // The term ends at the bare e, yet the range runs from 0 to 5 and not to 4, so that the
        // combining accent is not cut off its letter.
        QTest::newRow("bare letter keeps its accent") << u"cafe\u0301 noir"_qs << "cafe" << u"cafe\u0301"_qs;
        QTest::newRow("precomposed letter") << u"un café"_qs << "e" << u"é"_qs;
        QTest::newRow("greek") << u"ΣΊΣΥΦΟΣ"_qs << u"σισυφος"_qs << u"ΣΊΣΥΦΟΣ"_qs;
        QTest::newRow("after emoji") << u"I \u2764\uFE0F \U0001F355 PIZZA"_qs << "pizza" << "PIZZA";
        QTest::newRow("astral letter") << u"x\U0001D400y"_qs << u"\U0001D400y"_qs << u"\U0001D400y"_qs;
        QTest::newRow("no match") << "abc" << "abd" << QString();
        QTest::newRow("marks only") << u"e\u0301"_qs << u"\u0301"_qs << QString();
        QTest::newRow("empty term") << "abc" << "" << QString();
    }

    void findsAsWritten()
    {
        QFETCH(QString, text);
        QFETCH(QString, term);
        QFETCH(QString, written);
        const std::optional<FoldedText::Range> range = FoldedText(text).find(FoldedText::fold(term));
        // A null string means that no range is expected, so the rows without a match must use
        // QString() and not an empty literal.
        QCOMPARE(range.has_value(), !written.isNull());
        if (range)
            QCOMPARE(text.mid(range->start, range->end - range->start), written);
    }
};

QTEST_GUILESS_MAIN(TestSearchFolding)
#include "test_text_folding.moc"
