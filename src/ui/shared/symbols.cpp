/*
 * Renders named SVG resources as tinted pixmaps and wraps them in icons. Each lookup goes through
 * `resourcePath`, which registers the resources first. `symbolPixmap` does the drawing and keeps
 * results in Qt's shared pixmap cache, and the icon engine calls it for the size, state and pixel
 * ratio of the moment, so icons and direct callers share the cached drawings.
 */
#include "ui/shared/symbols.h"

#include "ui/shared/ui_resources.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace {

QString resourcePath(const QString &name)
{
    // Has to come before the path is used: until the resources are registered, the lookup finds no
    // file.
    loadUiResources();
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

} // namespace

QStringList symbolNames()
{
    // Keep in step with symbols.qrc.
    return {
        QStringLiteral("arrow.clockwise"),
        QStringLiteral("arrow.down.circle"),
        QStringLiteral("arrow.up.circle.fill"),
        QStringLiteral("bubble.left"),
        QStringLiteral("bubble.left.and.bubble.right"),
        QStringLiteral("bubble.left.and.text.bubble.right"),
        QStringLiteral("checkmark.circle"),
        QStringLiteral("chevron.down"),
        QStringLiteral("chevron.left.forwardslash.chevron.right"),
        QStringLiteral("chevron.right"),
        QStringLiteral("doc.on.doc"),
        QStringLiteral("ellipsis"),
        QStringLiteral("ellipsis.circle"),
        QStringLiteral("exclamationmark.triangle"),
        QStringLiteral("exclamationmark.triangle.fill"),
        QStringLiteral("eye"),
        QStringLiteral("folder"),
        QStringLiteral("folder.badge.plus"),
        QStringLiteral("gearshape"),
        QStringLiteral("key"),
        QStringLiteral("lock"),
        QStringLiteral("lock.fill"),
        QStringLiteral("lock.open"),
        QStringLiteral("lock.shield"),
        QStringLiteral("magnifyingglass"),
        QStringLiteral("mic"),
        QStringLiteral("mic.fill"),
        QStringLiteral("pencil"),
        QStringLiteral("photo"),
        QStringLiteral("plus"),
        QStringLiteral("slider.horizontal.3"),
        QStringLiteral("speaker.wave.2"),
        QStringLiteral("square.and.arrow.down"),
        QStringLiteral("square.and.arrow.up"),
        QStringLiteral("square.and.pencil"),
        QStringLiteral("stop.circle.fill"),
        QStringLiteral("touchid"),
        QStringLiteral("trash"),
        QStringLiteral("xmark"),
        QStringLiteral("xmark.circle.fill"),
    };
}

bool hasSymbol(const QString &name)
{
    return QFile::exists(resourcePath(name));
}

QPixmap symbolPixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio)
{
    // Unknown names are asked for on purpose (hasSymbol callers, tests); the renderer would
    // warn about the missing file on every lookup.
    if (size <= 0 || !hasSymbol(name))
        return {};
    // Rows repaint their symbols often; drawing one from its SVG costs about 50 µs.
    const QString key = QStringLiteral("tolvane-symbol:%1:%2:%3:%4").arg(name).arg(size).arg(color.rgba(), 0, 16).arg(devicePixelRatio);
    // The key holds everything that changes the pixels: name, size, colour with its alpha, and
    // pixel ratio. A new drawing parameter has to join it, or callers would get each other's
    // pixmaps.
    if (QPixmap cached; QPixmapCache::find(key, &cached))
        return cached;
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid())
        return {};
    // Size 16 at ratio 1.5 gives 24 device pixels; a tiny size still gets one.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is cached and returned.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Keep the drawing's aspect ratio inside the square.
        QSizeF drawn = renderer.defaultSize();
        // A 20 × 10 drawing in 24 pixels becomes 24 × 12, and the target below starts 6 pixels
        // down to centre it.
        drawn.scale(pixels, pixels, Qt::KeepAspectRatio);
        const QRectF target((pixels - drawn.width()) / 2, (pixels - drawn.height()) / 2, drawn.width(), drawn.height());
        renderer.render(&painter, target);
        // Tint: keep the drawing's alpha, take the colour asked for.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The colour's own alpha multiplies the drawing's, so translucent shades stay translucent.
        painter.fillRect(pixmap.rect(), color);
    }
    // Set only after drawing, because the code above works in device pixels. From here on the
    // pixmap reports its logical size.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

namespace {

// Draws the symbol afresh for every size and state asked for.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color) : m_name(std::move(name)), m_color(color) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The target's ratio keeps the symbol sharp on high-density screens.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = qMin(rect.width(), rect.height());
        QColor color = m_color;
        // Scales the alpha already there: a colour at 0.55 is drawn at 0.22 when disabled.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        const QPixmap pixmap = symbolPixmap(m_name, side, color, ratio);
        // The symbol is square, so in a wider or taller rectangle it is centred rather than
        // stretched.
        painter->drawPixmap(QRect(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side), pixmap);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // A painter on an empty pixmap only warns.
        if (size.isEmpty())
            return {};
        // This pixmap keeps ratio 1, so `size` counts its real pixels and `paint` draws at that
        // ratio.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }

    // QIcon clones its engine when a shared icon detaches; the name and colour are the whole state
    // to carry over.
    QIconEngine *clone() const override { return new SymbolIconEngine(m_name, m_color); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

QIcon symbolIcon(const QString &name, const QColor &color)
{
    // An unknown name gives a null icon, which callers can test with `isNull()`.
    if (!hasSymbol(name))
        return {};
    // The icon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(name, color));
}
