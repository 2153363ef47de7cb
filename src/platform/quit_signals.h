#pragma once

class QCoreApplication;

// Makes SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in the terminal, the terminal closing) end
// `app`'s event loop with exit code 0, as a quit from the window does: exec() returns and
// QCoreApplication::aboutToQuit runs, so the shutdown work connected to it happens for a signal
// too. The handler only writes a byte to a pipe (which is async-signal-safe); the loop reads it on
// the main thread. Call once, on the main thread, after `app` exists; later calls do nothing.
// Throws Error when the pipe or a handler cannot be set up.
void quitOnSignals(QCoreApplication &app);
