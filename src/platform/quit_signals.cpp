#include "platform/quit_signals.h"

#include "support/error.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the notifier; -1 until quitOnSignals has run.
int signalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // The pipe does not block: when it is full a quit is already pending, and dropping the byte
    // loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

Error setUpError(const char *step)
{
    return Error(QStringLiteral("Could not set up the quit signals (%1): %2")
                     .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace

void quitOnSignals(QCoreApplication &app)
{
    if (signalPipe[0] >= 0)
        return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        throw setUpError("pipe");
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        // exit(), not quit(): a window that refused its close event would cancel quit(), and a
        // logout or Ctrl+C must end the program all the same.
        QCoreApplication::exit(0);
    });

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // Calls the signal interrupts (reads of child processes' pipes, waits) resume instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : quitSignals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            throw setUpError("sigaction");
    }
}
