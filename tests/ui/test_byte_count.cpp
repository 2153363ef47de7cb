#include "ui/panels/download_progress_view.h"
#include "ui/panels/form_note.h"
#include "ui/shared/byte_count.h"
#include "ui/shared/spinner.h"
#include "ui/shared/text_styles.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>

// The byte-count formatter, the progress view's arithmetic and the small shared views.
class TestByteCount : public QObject {
    Q_OBJECT

private slots:
    void formats_data();
    void formats();
    void progress_data();
    void progress();
    void formNoteIsPlainSecondaryAndWrapped();
    void spinnerAnimatesOnlyWhileVisible();
};

void TestByteCount::formats_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 bytes";
    QTest::newRow("one") << qint64(1) << "1 byte";
    QTest::newRow("999") << qint64(999) << "999 bytes";
    QTest::newRow("1 KB") << qint64(1000) << "1 KB";
    QTest::newRow("KB rounds to whole") << qint64(1499) << "1 KB";
    QTest::newRow("KB carries into MB") << qint64(999'999) << "1 MB";
    QTest::newRow("1.5 MB") << qint64(1'540'000) << "1.5 MB";
    QTest::newRow("532 MB") << qint64(532'000'000) << "532 MB";
    QTest::newRow("MB carries into GB") << qint64(999'960'000) << "1 GB";
    QTest::newRow("1.23 GB") << qint64(1'234'567'890) << "1.23 GB";
    QTest::newRow("5 GB") << qint64(5'000'000'000) << "5 GB";
    QTest::newRow("one trailing zero dropped") << qint64(2'500'000'000) << "2.5 GB";
    QTest::newRow("largest download") << qint64(5'680'522'464 + 918'166'080) << "6.6 GB";
    QTest::newRow("TB") << qint64(1'230'000'000'000) << "1.23 TB";
    QTest::newRow("largest value") << std::numeric_limits<qint64>::max() << "9.22 EB";
}

void TestByteCount::formats()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(formattedByteCount(bytes), text);
}

void TestByteCount::progress_data()
{
    QTest::addColumn<qint64>("downloaded");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("counts");
    constexpr qint64 gib = qint64(1) << 30;
    QTest::newRow("0 of 0") << qint64(0) << qint64(0) << 0 << "0 bytes of 0 bytes";
    QTest::newRow("total below zero") << qint64(5) << qint64(-1) << DownloadProgressView::barMaximum << "5 bytes of -1 bytes";
    QTest::newRow("3 GiB of 6 GiB") << 3 * gib << 6 * gib << 5000 << "3.22 GB of 6.44 GB";
    QTest::newRow("largest download, first file")
        << qint64(5'680'522'464) << qint64(6'598'688'544) << 8608 << "5.68 GB of 6.6 GB";
    QTest::newRow("more than the total") << 7 * gib << 6 * gib << DownloadProgressView::barMaximum << "7.52 GB of 6.44 GB";
    QTest::newRow("near the 64-bit limit")
        << std::numeric_limits<qint64>::max() / 2 << std::numeric_limits<qint64>::max() << 4999 << "4.61 EB of 9.22 EB";
}

void TestByteCount::progress()
{
    QFETCH(qint64, downloaded);
    QFETCH(qint64, total);
    QFETCH(int, value);
    QFETCH(QString, counts);
    QCOMPARE(DownloadProgressView::barValue(downloaded, total), value);
    QCOMPARE(DownloadProgressView::countsText(downloaded, total), counts);
}

void TestByteCount::formNoteIsPlainSecondaryAndWrapped()
{
    FormNote note(QStringLiteral("<b>Kept</b> & shown"));
    QCOMPARE(note.textFormat(), Qt::PlainText);
    QCOMPARE(note.text(), QStringLiteral("<b>Kept</b> & shown"));
    QVERIFY(note.wordWrap());
    QCOMPARE(note.font().pointSizeF(), textFont(TextStyle::subheadline).pointSizeF());
    QCOMPARE(note.palette().color(QPalette::WindowText), shadeColor(Shade::secondary, QPalette()));
    QCOMPARE(note.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

void TestByteCount::spinnerAnimatesOnlyWhileVisible()
{
    QWidget holder;
    auto *spinner = new Spinner(&holder);
    QVERIFY(!spinner->isAnimating());
    holder.show();
    QVERIFY(spinner->isAnimating());
    spinner->hide();
    QVERIFY(!spinner->isAnimating());
    spinner->show();
    holder.hide();
    QVERIFY(!spinner->isAnimating());
}

QTEST_MAIN(TestByteCount)
#include "test_byte_count.moc"
