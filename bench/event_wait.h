#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

// Handles events until `done()` holds, sleeping while none come (a timer wakes the loop to look at
// the time); false once `milliseconds` passed first. processEvents() with a time limit never
// sleeps: a benchmark waiting that way keeps a core busy beside the processes it waits for.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds)
{
    QElapsedTimer limit;
    limit.start();
    QTimer tick;
    tick.start(20);
    while (!done()) {
        if (limit.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
