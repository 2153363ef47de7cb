#pragma once

// Set-up shared by every helper program the application starts.
namespace ChildProcess {

// Turns off core dumps for the calling process, so a crashing helper leaves no file holding
// what was in its memory (a model's key, a dictation, a user's text). Async-signal-safe: meant
// for a QProcess child-process modifier or the child side of a fork before exec.
void disableCoreDumps() noexcept;

} // namespace ChildProcess
