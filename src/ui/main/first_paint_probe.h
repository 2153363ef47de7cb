#pragma once

#include <QElapsedTimer>

class QWidget;

// A start-up measurement for benchmarks. When the environment variable
// TOLVANE_EXIT_AFTER_FIRST_PAINT is set (to anything but empty or "0"), watches `view` (the
// window's root view) and, once the window's first paint has ended, prints
// "first paint: <milliseconds> ms" on standard output — the time since `sinceMain` was started,
// at the top of main() — and quits the application with exit code 0, so the quit path runs as
// usual. Returns whether it is watching. Call once on the main thread, before the window is
// shown; `view` must outlive the event loop.
bool exitAfterFirstPaintIfAsked(QWidget &view, const QElapsedTimer &sinceMain);
