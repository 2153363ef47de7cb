#include "ui/shared/editor_text.h"

#include <QPlainTextEdit>
#include <QTest>

class TestUiShared : public QObject {
    Q_OBJECT

private slots:
    void editorTextRoundTrip_data();
    void editorTextRoundTrip();
};

void TestUiShared::editorTextRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("hello");
    QTest::newRow("line feeds") << QStringLiteral("a\nb\n\nc\n");
    QTest::newRow("no-break space") << QStringLiteral("a\u00a0b");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b");
    QTest::newRow("tabs and spaces") << QStringLiteral("\t x  \n  ");
    QTest::newRow("empty") << QString();
}

void TestUiShared::editorTextRoundTrip()
{
    QFETCH(QString, text);
    QPlainTextEdit editor;
    editor.setPlainText(text);
    QCOMPARE(editorText(&editor), text);
}

QTEST_MAIN(TestUiShared)
#include "test_ui_shared.moc"
