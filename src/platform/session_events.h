#pragma once

#include "support/task.h"

#include <QObject>

#include <memory>
#include <optional>

// What the desktop session tells the application about the user leaving the computer: that the
// open locked folders should close, and how long there has been no input. One implementation
// per platform and a stand-in for tests; it knows nothing of who listens. Main thread only.
class SessionEvents : public QObject {
    Q_OBJECT

public:
    explicit SessionEvents(QObject *parent = nullptr);
    ~SessionEvents() override;

    // Whole seconds since the user's last keyboard or mouse input, as the desktop counts it;
    // none when nothing can tell. A desktop service that is missing or does not answer is no
    // failure: the answer comes from the next source, so the task ends within a few seconds.
    // Awaiting it throws only tv::CancelledError (the awaiting task was cancelled, or this
    // object was destroyed first).
    virtual tv::Task<std::optional<qint64>> idleSeconds() = 0;

    // This platform's layer, listening from construction until it is destroyed. On Linux: the
    // login manager and the screen savers over D-Bus (see session_events_linux.h).
    static std::unique_ptr<SessionEvents> platform(QObject *parent = nullptr);

signals:
    // The computer is about to sleep, the screen was locked or went dark, or the user switched
    // to another session. May come more than once for one such moment.
    void relockRequested();
};
