#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// The window's symbols: monochrome drawings of our own in the resources (":/symbols/<name>.svg"),
// named like the symbols they stand for ("lock.fill", "chevron.left.forwardslash.chevron.right")
// and tinted in the colour the caller asks for. No theme lookup: every desktop and the offscreen
// tests draw the same pixels. Main thread only.

// Every symbol name the window uses, for tests and tools.
QStringList symbolNames();
// Whether a drawing exists for the name.
bool hasSymbol(const QString &name);
// The symbol drawn `size` logical pixels square in `color`, at the device pixel ratio given;
// a null pixmap for an unknown name.
QPixmap symbolPixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio = 1.0);
// An icon with the symbol in `color` (normal) and the same at 40 % opacity (disabled), drawn
// at any size asked for.
QIcon symbolIcon(const QString &name, const QColor &color);
