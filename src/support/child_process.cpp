#include "support/child_process.h"

#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono;

namespace ChildProcess {

void disableCoreDumps() noexcept
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void endWithParent(pid_t parent) noexcept
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the request above was made sends nothing: the child has been
    // handed to another process already.
    if (::getppid() != parent)
        ::_exit(127);
}

void prepare(QProcess &process, void (*more)() noexcept)
{
    process.setChildProcessModifier([parent = ::getpid(), more] {
        if (more)
            more();
        disableCoreDumps();
        endWithParent(parent);
    });
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

[[noreturn]] void startFailed(int errorNumber)
{
    throw std::system_error(errorNumber, std::generic_category());
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char *program, pid_t parent, int cpuSeconds, int input, int output, int devNull,
                            int report)
{
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    disableCoreDumps();
    if (cpuSeconds > 0) {
        const rlimit cpu{rlim_t(cpuSeconds), rlim_t(cpuSeconds) + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
    }
    // Default handling first, so that neither the parent's handlers nor an ignored SIGTERM
    // stand between the child and the parent-death signal.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGPIPE, SIGINT, SIGHUP, SIGCHLD})
        ::sigaction(sig, &dfl, nullptr);
    endWithParent(parent);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Leave the program nothing of ours but its three streams and the exec report (close-on-exec).
    if (report > 3)
        ::syscall(SYS_close_range, 3u, unsigned(report - 1), 0u);
    ::syscall(SYS_close_range, unsigned(report + 1), ~0u, 0u);
    char *const argv[] = {const_cast<char *>(program), nullptr};
    char *const envp[] = {nullptr};
    ::execve(program, argv, envp);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

} // namespace

// Sends the input, reads the output and waits for the program, with the watchdog folded into
// the waits: SIGTERM at timeLimit after launch, SIGKILL killGrace later.
Outcome run(const Request &request)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        startFailed(errno);
    // A socket rather than a pipe, so that writing to a program that has gone away gives EPIPE
    // (MSG_NOSIGNAL) instead of a SIGPIPE for the whole application.
    Descriptor input(pair[0]), childInput(pair[1]);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        startFailed(errno);
    Descriptor output(fds[0]), childOutput(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        startFailed(errno);
    Descriptor report(fds[0]), childReport(fds[1]);
    Descriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devNull.get() < 0)
        startFailed(errno);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        startFailed(errno);
    if (pid == 0)
        execChild(request.program.constData(), parent, request.cpuSeconds, childInput.get(), childOutput.get(),
                  devNull.get(), childReport.get());
    const auto launched = steady_clock::now();
    childInput.reset();
    childOutput.reset();
    childReport.reset();

    int status = 0;
    int execErrno = 0;
    ssize_t got;
    do {
        got = ::read(report.get(), &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof execErrno)) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        startFailed(execErrno);
    }

    const auto termAt = launched + request.timeLimit;
    const auto killAt = termAt + request.killGrace;
    // Past this, stop waiting on streams that something other than the program may hold open.
    const auto giveUpAt = killAt + request.killGrace;
    bool termSent = false;
    bool killSent = false;
    auto watchdog = [&] {
        const auto now = steady_clock::now();
        if (!termSent && now >= termAt) {
            ::kill(pid, SIGTERM);
            termSent = true;
        }
        if (!killSent && now >= killAt) {
            ::kill(pid, SIGKILL);
            killSent = true;
        }
    };
    // Milliseconds until the watchdog's next step, for poll().
    auto untilNextStep = [&]() -> int {
        const auto next = !termSent ? termAt : !killSent ? killAt : giveUpAt;
        const auto left = duration_cast<milliseconds>(next - steady_clock::now()).count() + 1;
        return int(std::clamp<long long>(left, 0, 60000));
    };
    auto givenUp = [&] { return killSent && steady_clock::now() >= giveUpAt; };

    // Step 1: the whole input, then end of file.
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    qsizetype written = 0;
    while (written < request.input.size() && !givenUp()) {
        pollfd p{input.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, untilNextStep());
        watchdog();
        if (ready <= 0)
            continue;
        const ssize_t n = ::send(input.get(), request.input.constData() + written, size_t(request.input.size() - written),
                                 MSG_NOSIGNAL);
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // the program stopped reading; its output is still read as usual
    }
    input.reset();

    // Step 2: the output, up to one byte past the limit.
    Outcome outcome;
    char buffer[65536];
    while (!givenUp()) {
        pollfd p{output.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, untilNextStep());
        watchdog();
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        outcome.output.append(buffer, n);
        if (outcome.output.size() > request.maxOutputBytes) {
            outcome.oversized = true;
            outcome.output.truncate(request.maxOutputBytes + 1);
            ::kill(pid, SIGKILL); // its answer is refused anyway; do not wait for the watchdog
            killSent = termSent = true;
            break;
        }
    }
    output.reset();

    // Step 3: the exit. The program is not reaped before this, so its pid cannot be reused
    // while the watchdog may still signal it.
    Descriptor exitFd(int(::syscall(SYS_pidfd_open, pid, 0)));
    while (!killSent) {
        pollfd p{exitFd.get(), POLLIN, 0};
        const int ready = exitFd.get() >= 0 ? ::poll(&p, 1, untilNextStep()) : 0;
        if (ready > 0)
            break;
        if (exitFd.get() < 0) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                outcome.signaled = WIFSIGNALED(status);
                return outcome;
            }
            ::usleep(5000);
        }
        watchdog();
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.signaled = WIFSIGNALED(status);
    return outcome;
}

} // namespace ChildProcess
