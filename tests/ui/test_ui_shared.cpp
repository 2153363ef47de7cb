#include "ui/shared/editor_text.h"
#include "ui/shared/plain_text.h"
#include "ui/shared/text_styles.h"
#include "ui/shared/view_state.h"
#include "ui/shared/window_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QPlainTextEdit>
#include <QTest>

class TestUiShared : public QObject {
    Q_OBJECT

private slots:
    void editorTextRoundTrip_data();
    void editorTextRoundTrip();
    void shiftReturnInsertsALineFeed();
    void plainToolTipShowsMarkupLiterally();
    void mnemonicSafe_data();
    void mnemonicSafe();
    void singleLine();
    void textStylesScaleFromTheBodyFont();
    void renameTargetEqualityAndHash();
    void settingsSheetIDs();
    void checkBoxFrameShowsOnADarkPalette();
};

void TestUiShared::editorTextRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("hello");
    QTest::newRow("line feeds") << QStringLiteral("a\nb\n\nc\n");
    QTest::newRow("no-break space") << QStringLiteral("a\u00a0b");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b");
    QTest::newRow("tabs and spaces") << QStringLiteral("\t x  \n  ");
    QTest::newRow("emoji and marks") << QStringLiteral("e\u0301 \U0001F600");
    QTest::newRow("empty") << QString();
}

void TestUiShared::editorTextRoundTrip()
{
    QFETCH(QString, text);
    QPlainTextEdit editor;
    editor.setPlainText(text);
    QCOMPARE(editorText(&editor), text);
    // setEditorText leaves an editor that already holds the text alone (cursor and undo kept).
    editor.moveCursor(QTextCursor::End);
    const int position = editor.textCursor().position();
    setEditorText(&editor, text);
    QCOMPARE(editor.textCursor().position(), position);
}

void TestUiShared::shiftReturnInsertsALineFeed()
{
    QPlainTextEdit editor;
    keepLineBreaksPlain(&editor);
    editor.show();
    QTest::keyClicks(&editor, QStringLiteral("a"));
    QTest::keyClick(&editor, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&editor, QStringLiteral("b"));
    QTest::keyClick(&editor, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
    QTest::keyClicks(&editor, QStringLiteral("c"));
    QCOMPARE(editorText(&editor), QStringLiteral("a\nb\nc"));
    // Without the helper Qt inserts U+2028, which the stored text must never carry.
    QPlainTextEdit plain;
    plain.show();
    QTest::keyClicks(&plain, QStringLiteral("a"));
    QTest::keyClick(&plain, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(editorText(&plain), QStringLiteral("a\u2028"));
}

void TestUiShared::plainToolTipShowsMarkupLiterally()
{
    const QString name = QStringLiteral("<b>bold</b> & <img src=\"/etc/passwd\">\n  two");
    const QString tip = plainToolTip(name);
    QVERIFY(Qt::mightBeRichText(tip));
    // What a person sees is the name itself, line break included.
    QTextDocument document;
    document.setHtml(tip);
    QCOMPARE(document.toPlainText(), name);
    QCOMPARE(plainToolTip(QString()), QString());
}

void TestUiShared::mnemonicSafe_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("none") << QStringLiteral("Work") << QStringLiteral("Work");
    QTest::newRow("one") << QStringLiteral("R&D") << QStringLiteral("R&&D");
    QTest::newRow("doubled") << QStringLiteral("&&") << QStringLiteral("&&&&");
}

void TestUiShared::mnemonicSafe()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(::mnemonicSafe(name), safe);
}

void TestUiShared::singleLine()
{
    QCOMPARE(::singleLine(QStringLiteral("a\nb\r\nc\u2028d\u2029e\tf")), QStringLiteral("a b  c d e f"));
}

void TestUiShared::textStylesScaleFromTheBodyFont()
{
    QFont body = QApplication::font();
    body.setPointSizeF(10);
    QApplication::setFont(body);
    QCOMPARE(textFont(TextStyle::body).pointSizeF(), 10.0);
    QVERIFY(textFont(TextStyle::headline).bold());
    QCOMPARE(textFont(TextStyle::largeTitle).pointSizeF(), 20.0);
    QCOMPARE(textFont(TextStyle::caption).pointSizeF(), 10.0 * 10 / 13);
    QVERIFY(shadeColor(Shade::secondary).alphaF() > shadeColor(Shade::tertiary).alphaF());
    QVERIFY(shadeColor(Shade::tertiary).alphaF() > shadeColor(Shade::quaternary).alphaF());
}

void TestUiShared::renameTargetEqualityAndHash()
{
    const QUrl a = QUrl::fromLocalFile(QStringLiteral("/s/a.tolvane"));
    QCOMPARE(RenameTarget::folder(3), RenameTarget::folder(3));
    QVERIFY(!(RenameTarget::folder(3) == RenameTarget::chat(3)));
    QVERIFY(!(RenameTarget::chat(3) == RenameTarget::chat(4)));
    QCOMPARE(RenameTarget::script(a), RenameTarget::script(a));
    QVERIFY(!(RenameTarget::script(a) == RenameTarget::script(QUrl::fromLocalFile(QStringLiteral("/s/b.tolvane")))));
    QCOMPARE(qHash(RenameTarget::folder(3)), qHash(RenameTarget::folder(3)));
    QVERIFY(qHash(RenameTarget::folder(3)) != qHash(RenameTarget::chat(3)));
    QSet<RenameTarget> set{RenameTarget::folder(1), RenameTarget::chat(1), RenameTarget::script(a), RenameTarget::folder(1)};
    QCOMPARE(set.size(), 3);
}

void TestUiShared::settingsSheetIDs()
{
    QCOMPARE(SettingsSheet::global().id(), QStringLiteral("global"));
    QCOMPARE(SettingsSheet::folder(12).id(), QStringLiteral("folder-12"));
    QCOMPARE(SettingsSheet::chat(-4).id(), QStringLiteral("chat--4"));
    QVERIFY(!(SettingsSheet::folder(1) == SettingsSheet::chat(1)));
    QCOMPARE(SettingsSheet::chat(5), SettingsSheet::chat(5));
}

// On a dark palette the desktop style outlines a check box in a colour next to its fill; the
// window's style draws a frame that stands out from it as a control's border must.
void TestUiShared::checkBoxFrameShowsOnADarkPalette()
{
    WindowStyle style(QStringLiteral("Fusion"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    QCheckBox box(QStringLiteral("Auto play audio"));
    box.setStyle(&style);
    box.setPalette(dark);
    box.resize(box.sizeHint());
    const QImage picture = box.grab().toImage();
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect indicator = style.subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const qreal ratio = picture.devicePixelRatio();
    const QColor edge = picture.pixelColor(int(indicator.left() * ratio), int(indicator.center().y() * ratio));
    QVERIFY2(contrastRatio(edge, dark.color(QPalette::Base)) >= 3.0, qPrintable(edge.name()));
}

QTEST_MAIN(TestUiShared)
#include "test_ui_shared.moc"
