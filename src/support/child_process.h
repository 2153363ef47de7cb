#pragma once

#include <QByteArray>

#include <chrono>

#include <sys/types.h>

class QProcess;

// How the application starts its helper programs (the inference server, the transcriber, the
// speaker, the script runner): none of them outlives the application, none leaves a core dump.
namespace ChildProcess {

// Turns off core dumps for the calling process, so a crashing helper leaves no file holding
// what was in its memory (a model's key, a dictation, a user's text). Async-signal-safe: meant
// for a QProcess child-process modifier or the child side of a fork before exec.
void disableCoreDumps() noexcept;

// In a freshly forked child: asks the kernel for SIGTERM when the thread that forked it ends,
// and ends the child at once (_exit(127)) when its parent is no longer `parent`, the pid the
// parent recorded before the fork (the parent died before the request took hold). The signal
// follows the forking thread, not its process: fork from a thread that lives at least as long
// as the child (the main thread, or the worker that waits for the child). Async-signal-safe.
void endWithParent(pid_t parent) noexcept;

// Makes `process` start its program the way every helper starts: without core dumps and ending
// with the application (endWithParent with the calling process). `more`, when given, runs first
// in the child and must be async-signal-safe too. Call it on the thread that will start the
// process, before starting it; it sets the process's child-process modifier.
void prepare(QProcess &process, void (*more)() noexcept = nullptr);

// One run of a helper that reads a request on its standard input and answers on its standard
// output (the script runner).
struct Request {
    QByteArray program;                   // the program's path, as the file system spells it
    QByteArray input;                     // written to standard input, followed by end of file
    qsizetype maxOutputBytes = 0;         // more is not read: the program is killed at once
    std::chrono::milliseconds timeLimit{}; // wall-clock time from the launch; then SIGTERM
    std::chrono::milliseconds killGrace{}; // SIGKILL this long after the SIGTERM
    int cpuSeconds = 0;                   // processor time before SIGXCPU (RLIMIT_CPU; SIGKILL one
                                          // second later); 0 for no limit
};

struct Outcome {
    QByteArray output;      // what it wrote, at most maxOutputBytes + 1 bytes
    bool oversized = false; // more than maxOutputBytes arrived; reading stopped there
    bool signaled = false;  // it ended by a signal (the watchdog's, a limit's, or a crash)
};

// Starts `request.program` with no arguments but its path, an empty environment, standard error
// on /dev/null, no other descriptor of ours, default signal handling, no core dumps and an end
// with the application (endWithParent); sends the input, reads the output and reaps it. A
// program that stops reading early still has its output read; its exit status is not looked
// at. Blocks the calling thread (never the main thread) until the program has been reaped:
// at most timeLimit + killGrace, plus killGrace more for streams something else keeps open.
// Throws std::system_error with the system's error number when the program cannot be started.
Outcome run(const Request &request);

} // namespace ChildProcess
