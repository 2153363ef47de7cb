#include "ui/shared/symbols.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

namespace {

struct Coverage {
    int opaque = 0;      // alpha 255
    int transparent = 0; // alpha 0
    int maxAlpha = 0;
    // Colours (alpha dropped) seen on the fully opaque pixels.
    QSet<QRgb> opaqueColours;
};

Coverage coverage(const QImage &image)
{
    Coverage result;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb pixel = argb.pixel(x, y);
            const int alpha = qAlpha(pixel);
            result.maxAlpha = qMax(result.maxAlpha, alpha);
            if (alpha == 0)
                ++result.transparent;
            if (alpha == 255) {
                ++result.opaque;
                result.opaqueColours.insert(pixel & 0xffffff);
            }
        }
    }
    return result;
}

// The device pixels of a pixmap, whatever its ratio.
QImage devicePixels(const QPixmap &pixmap)
{
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(1.0);
    return image;
}

void addSymbolRows()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : symbolNames())
        QTest::newRow(qPrintable(name)) << name;
}

} // namespace

class TestSymbols : public QObject {
    Q_OBJECT

private slots:
    void namesAreTheResources();
    void drawsEverySymbol_data();
    void drawsEverySymbol();
    void drawsInTheTintColour_data();
    void drawsInTheTintColour();
    void highDensityPixmapsAreDrawnAtFullResolution();
    void iconDrawsSharpAtEveryDensity_data();
    void iconDrawsSharpAtEveryDensity();
    void disabledIconIsLighter();
    void unknownNamesGiveNothing();
};

void TestSymbols::namesAreTheResources()
{
    // The name list and the resource file are kept by hand; a drawing missing from either would
    // leave a blank button somewhere.
    QVERIFY(hasSymbol(QStringLiteral("folder"))); // registers the resources
    QStringList resources;
    for (const QString &file : QDir(QStringLiteral(":/symbols")).entryList(QDir::Files))
        resources << file.chopped(4);
    resources.sort();
    QStringList names = symbolNames();
    names.sort();
    QCOMPARE(names, resources);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
}

void TestSymbols::drawsEverySymbol_data() { addSymbolRows(); }

void TestSymbols::drawsEverySymbol()
{
    QFETCH(QString, name);
    QVERIFY(hasSymbol(name));
    for (const int size : {16, 32}) {
        const QPixmap pixmap = symbolPixmap(name, size, Qt::black);
        QVERIFY2(!pixmap.isNull(), qPrintable(QString::number(size)));
        QCOMPARE(pixmap.size(), QSize(size, size));
        // Something is drawn, and it is a shape, not a filled square.
        const Coverage drawn = coverage(pixmap.toImage());
        QVERIFY2(drawn.opaque > 0 || drawn.maxAlpha > 200, qPrintable(QString::number(size)));
        QVERIFY2(drawn.transparent > size * size / 10, qPrintable(QString::number(size)));
    }
}

void TestSymbols::drawsInTheTintColour_data() { addSymbolRows(); }

void TestSymbols::drawsInTheTintColour()
{
    QFETCH(QString, name);
    for (const QColor &tint : {QColor(220, 30, 40), QColor(10, 120, 250)}) {
        const Coverage drawn = coverage(symbolPixmap(name, 32, tint).toImage());
        QVERIFY(drawn.opaque > 0);
        QCOMPARE(drawn.opaqueColours, QSet<QRgb>{tint.rgb() & 0xffffff});
    }
    // A translucent colour (the secondary style) is drawn at its own opacity.
    const Coverage faint = coverage(symbolPixmap(name, 32, QColor(0, 0, 0, 128)).toImage());
    QVERIFY(qAbs(faint.maxAlpha - 128) <= 1);
}

void TestSymbols::highDensityPixmapsAreDrawnAtFullResolution()
{
    const QString name = QStringLiteral("chevron.left.forwardslash.chevron.right");
    const QPixmap dense = symbolPixmap(name, 16, Qt::black, 2.0);
    QCOMPARE(dense.size(), QSize(32, 32));
    QCOMPARE(dense.devicePixelRatio(), 2.0);
    QCOMPARE(dense.deviceIndependentSize(), QSizeF(16, 16));
    QCOMPARE(devicePixels(dense), devicePixels(symbolPixmap(name, 32, Qt::black)));
    // A fractional ratio rounds to whole device pixels.
    QCOMPARE(symbolPixmap(name, 15, Qt::black, 1.25).size(), QSize(19, 19));
}

void TestSymbols::iconDrawsSharpAtEveryDensity_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("1x") << 1.0;
    QTest::newRow("1.5x") << 1.5;
    QTest::newRow("2x") << 2.0;
}

void TestSymbols::iconDrawsSharpAtEveryDensity()
{
    QFETCH(qreal, ratio);
    const QString name = QStringLiteral("magnifyingglass");
    const QIcon icon = symbolIcon(name, Qt::black);
    const int pixels = qRound(16 * ratio);
    const QImage expected = devicePixels(symbolPixmap(name, pixels, Qt::black));

    // Asked for a pixmap (as styles do for buttons and menus).
    const QPixmap asked = icon.pixmap(QSize(16, 16), ratio);
    QCOMPARE(asked.size(), QSize(pixels, pixels));
    QCOMPARE(asked.devicePixelRatio(), ratio);
    QCOMPARE(devicePixels(asked), expected);

    // Painted straight onto a dense surface (as item delegates do).
    QPixmap surface(pixels, pixels);
    surface.setDevicePixelRatio(ratio);
    surface.fill(Qt::transparent);
    {
        QPainter painter(&surface);
        icon.paint(&painter, QRect(0, 0, 16, 16));
    }
    QCOMPARE(devicePixels(surface), expected);
}

void TestSymbols::disabledIconIsLighter()
{
    // The same shape at 40 % of the colour's opacity, pixel by pixel.
    const QIcon icon = symbolIcon(QStringLiteral("lock.fill"), QColor(30, 60, 90));
    const auto checkDimmed = [](const QImage &normal, const QImage &disabled) {
        QCOMPARE(disabled.size(), normal.size());
        int covered = 0;
        for (int y = 0; y < normal.height(); ++y) {
            for (int x = 0; x < normal.width(); ++x) {
                const int alpha = qAlpha(normal.pixel(x, y));
                covered += alpha > 0;
                QVERIFY2(qAbs(qAlpha(disabled.pixel(x, y)) - alpha * 0.4) <= 1.0, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            }
        }
        QVERIFY(covered > 0);
    };
    for (const qreal ratio : {1.0, 2.0}) {
        const QImage normal = devicePixels(icon.pixmap(QSize(16, 16), ratio, QIcon::Normal));
        QCOMPARE(coverage(normal).maxAlpha, 255);
        checkDimmed(normal, devicePixels(icon.pixmap(QSize(16, 16), ratio, QIcon::Disabled)));
        if (QTest::currentTestFailed())
            return;
    }
    // Painted straight into a surface, as a disabled button's style does.
    QPixmap surface(32, 32);
    surface.fill(Qt::transparent);
    {
        QPainter painter(&surface);
        icon.paint(&painter, surface.rect(), Qt::AlignCenter, QIcon::Disabled);
    }
    checkDimmed(devicePixels(symbolPixmap(QStringLiteral("lock.fill"), 32, QColor(30, 60, 90))), devicePixels(surface));
}

void TestSymbols::unknownNamesGiveNothing()
{
    // Quietly: a lookup is not an error worth a warning on the console.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    for (const QString &name : {QStringLiteral("no.such.symbol"), QString()}) {
        QVERIFY(!hasSymbol(name));
        QVERIFY(symbolPixmap(name, 16, Qt::black).isNull());
        QVERIFY(symbolIcon(name, Qt::black).isNull());
    }
    // No size, no pixmap.
    QVERIFY(symbolPixmap(QStringLiteral("folder"), 0, Qt::black).isNull());
    QVERIFY(symbolIcon(QStringLiteral("folder"), Qt::black).pixmap(QSize(0, 0)).isNull());
}

QTEST_MAIN(TestSymbols)
#include "test_symbols.moc"
