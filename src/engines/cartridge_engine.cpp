#include "engines/cartridge_engine.h"

#include "support/child_process.h"
#include "support/helper_paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono;

QString rawValue(CartridgeHook hook)
{
    switch (hook) {
    case CartridgeHook::info:
        return QStringLiteral("info");
    case CartridgeHook::turn:
        return QStringLiteral("turn");
    case CartridgeHook::reply:
        return QStringLiteral("reply");
    case CartridgeHook::tick:
        return QStringLiteral("tick");
    }
    return {};
}

QJsonObject CartridgeContext::toJson() const
{
    QJsonArray list;
    for (const MessageInfo &m : messages) {
        list.append(QJsonObject{
            {QStringLiteral("role"), m.role},
            {QStringLiteral("text"), m.text},
            {QStringLiteral("display"), m.display},
            {QStringLiteral("hidden"), m.hidden},
            {QStringLiteral("data"), m.data},
            {QStringLiteral("createdAt"), m.createdAt},
        });
    }
    return QJsonObject{
        {QStringLiteral("turn"), turn},
        {QStringLiteral("agent"), QJsonObject{{QStringLiteral("name"), agent.name}}},
        {QStringLiteral("chat"), QJsonObject{{QStringLiteral("title"), chat.title}, {QStringLiteral("id"), chat.id}}},
        {QStringLiteral("messages"), list},
        {QStringLiteral("trigger"), trigger},
        {QStringLiteral("partial"), partial},
        {QStringLiteral("now"), now},
        {QStringLiteral("idle_seconds"), idleSeconds},
    };
}

// ---- decoding ---------------------------------------------------------------------------

namespace {

Error decodeError(const QString &key, const char *expected)
{
    return Error(QStringLiteral("The script's result could not be read: \"%1\" must be %2.").arg(key, QLatin1String(expected)));
}

// The member `key`, or nothing when it is missing or null.
std::optional<QJsonValue> member(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

std::optional<QString> textMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isString())
        throw decodeError(key, "a text");
    return v->toString();
}

std::optional<double> numberMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble())
        throw decodeError(key, "a number");
    return v->toDouble();
}

std::optional<qint64> integerMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble())
        throw decodeError(key, "a whole number");
    const double d = v->toDouble();
    // 2^63 itself is not representable; every double below it in magnitude that is whole is.
    if (std::trunc(d) != d || !(std::fabs(d) < 9223372036854775808.0))
        throw decodeError(key, "a whole number");
    return v->toInteger(qint64(d));
}

std::optional<bool> boolMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isBool())
        throw decodeError(key, "true or false");
    return v->toBool();
}

} // namespace

CartridgeResult CartridgeResult::decode(const QJsonObject &object)
{
    CartridgeResult r;
    r.prompt = textMember(object, QStringLiteral("prompt"));
    r.temperature = numberMember(object, QStringLiteral("temperature"));
    r.maxTokens = integerMember(object, QStringLiteral("max_tokens"));
    r.agentName = textMember(object, QStringLiteral("agent_name"));
    r.name = textMember(object, QStringLiteral("name"));
    r.tickEvery = numberMember(object, QStringLiteral("tick_every"));
    r.hasOnReply = boolMember(object, QStringLiteral("has_on_reply"));
    r.state = textMember(object, QStringLiteral("state"));
    r.display = textMember(object, QStringLiteral("display"));
    r.data = textMember(object, QStringLiteral("data"));
    if (const auto v = member(object, QStringLiteral("inject"))) {
        if (!v->isArray())
            throw decodeError(QStringLiteral("inject"), "a list of messages");
        QList<CartridgeInjection> list;
        for (const QJsonValue &element : v->toArray()) {
            if (!element.isObject())
                throw decodeError(QStringLiteral("inject"), "a list of objects with \"role\" and \"text\"");
            const QJsonObject o = element.toObject();
            const QJsonValue role = o.value(QStringLiteral("role"));
            const QJsonValue text = o.value(QStringLiteral("text"));
            if (!role.isString() || !text.isString())
                throw decodeError(QStringLiteral("inject"), "a list of objects with the texts \"role\" and \"text\"");
            list.append({role.toString(), text.toString()});
        }
        r.inject = list;
    }
    r.respond = boolMember(object, QStringLiteral("respond"));
    r.next = numberMember(object, QStringLiteral("next"));
    return r;
}

// ---- errors -----------------------------------------------------------------------------

CartridgeError::CartridgeError(Kind kind, const QString &message, const QString &text)
    : Error(message), m_kind(kind), m_text(text)
{
}

CartridgeError CartridgeError::rejected(const QString &text)
{
    return CartridgeError(Kind::rejected, QStringLiteral("Script: ") + text, text);
}

CartridgeError CartridgeError::missingRunner()
{
    return CartridgeError(Kind::missingRunner, QStringLiteral("The script runner is missing from this app build."));
}

CartridgeError CartridgeError::invalidFile()
{
    return CartridgeError(Kind::invalidFile, QStringLiteral("The script must be a UTF-8 .tolvane or .tolvane.js file under 128 KB."));
}

CartridgeError CartridgeError::timedOut()
{
    return CartridgeError(Kind::timedOut, QStringLiteral("The script exceeded its execution time limit."));
}

CartridgeError CartridgeError::invalidResponse()
{
    return CartridgeError(Kind::invalidResponse, QStringLiteral("The script runner returned an invalid result."));
}

// ---- the runner process -------------------------------------------------------------------

namespace {

struct RunOutcome {
    QByteArray output;
    bool oversized = false; // more than maxReplyBytes arrived; reading stopped there
    bool signaled = false;  // the runner ended by a signal (the watchdog's, or a crash)
};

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

Error launchError(int errorNumber)
{
    return Error(QStringLiteral("The script runner could not be started: ") + qt_error_string(errorNumber));
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execRunner(const char *program, int input, int output, int devNull, int report)
{
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ChildProcess::disableCoreDumps();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGPIPE, SIGINT, SIGHUP, SIGCHLD})
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Leave the runner nothing of ours but its three streams and the exec report (close-on-exec).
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

// Sends the request, reads the reply and waits for the runner, with the watchdog folded into
// the waits: SIGTERM at timeLimit after launch, SIGKILL killGrace later. Runs off the main thread.
RunOutcome runProcess(const QByteArray &program, const QByteArray &request)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw launchError(errno);
    // A socket rather than a pipe, so that writing to a runner that has gone away gives EPIPE
    // (MSG_NOSIGNAL) instead of a SIGPIPE for the whole application.
    Descriptor input(pair[0]), childInput(pair[1]);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw launchError(errno);
    Descriptor output(fds[0]), childOutput(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw launchError(errno);
    Descriptor report(fds[0]), childReport(fds[1]);
    Descriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devNull.get() < 0)
        throw launchError(errno);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw launchError(errno);
    if (pid == 0)
        execRunner(program.constData(), childInput.get(), childOutput.get(), devNull.get(), childReport.get());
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
        throw launchError(execErrno);
    }

    const auto termAt = launched + CartridgeEngine::timeLimit;
    const auto killAt = termAt + CartridgeEngine::killGrace;
    // Past this, stop waiting on streams that something other than the runner may hold open.
    const auto giveUpAt = killAt + CartridgeEngine::killGrace;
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

    // Step 1: the whole request, then end of file.
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    qsizetype written = 0;
    while (written < request.size() && !givenUp()) {
        pollfd p{input.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, untilNextStep());
        watchdog();
        if (ready <= 0)
            continue;
        const ssize_t n = ::send(input.get(), request.constData() + written, size_t(request.size() - written), MSG_NOSIGNAL);
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // the runner stopped reading; its reply is still judged as usual
    }
    input.reset();

    // Step 2: the reply, up to one byte past the limit.
    RunOutcome outcome;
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
        if (outcome.output.size() > CartridgeEngine::maxReplyBytes) {
            outcome.oversized = true;
            outcome.output.truncate(CartridgeEngine::maxReplyBytes + 1);
            ::kill(pid, SIGKILL); // its answer is refused anyway; do not wait for the watchdog
            killSent = termSent = true;
            break;
        }
    }
    output.reset();

    // Step 3: the exit. The runner is not reaped before this, so its pid cannot be reused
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

QString runnerProgram(const QString &runner)
{
    if (runner.isEmpty())
        return HelperPaths::find(QStringLiteral("TolvaneCartridgeRunner"), false);
    const QFileInfo info(runner);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}

QByteArray encodeRequest(const QString &source, const CartridgeContext &context, CartridgeHook hook, const QString &state,
                         const std::optional<QString> &text)
{
    QJsonObject request{
        {QStringLiteral("source"), source},
        {QStringLiteral("hook"), rawValue(hook)},
        {QStringLiteral("context"), context.toJson()},
        {QStringLiteral("state"), state},
    };
    if (text)
        request.insert(QStringLiteral("text"), *text);
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

bool within(double value, double low, double high)
{
    return value >= low && value <= high;
}

CartridgeResult checkedResult(const RunOutcome &outcome, CartridgeHook hook)
{
    if (outcome.oversized || outcome.output.size() > CartridgeEngine::maxReplyBytes)
        throw CartridgeError::invalidResponse();
    if (outcome.signaled)
        throw CartridgeError::timedOut();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(outcome.output, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("The script runner's reply is not JSON: ") + parseError.errorString()
                    + QStringLiteral(" at offset ") + QString::number(parseError.offset) + QLatin1Char('.'));
    if (!document.isObject())
        throw CartridgeError::invalidResponse();
    const QJsonObject object = document.object();
    if (const QJsonValue error = object.value(QStringLiteral("error")); error.isString())
        throw CartridgeError::rejected(error.toString());

    const CartridgeResult r = CartridgeResult::decode(object);
    if (hook == CartridgeHook::turn && (!r.prompt || r.prompt->trimmed().isEmpty()))
        throw CartridgeError::rejected(QStringLiteral("Prompt is empty"));
    if (r.state && r.state->toUtf8().size() > CartridgeEngine::maxStateBytes)
        throw CartridgeError::rejected(QStringLiteral("state must be under 64 KB as JSON"));
    if (r.tickEvery && !within(*r.tickEvery, 10, 86400))
        throw CartridgeError::rejected(QStringLiteral("tick_every must be between 10 and 86400 seconds"));
    if (r.next && !within(*r.next, 10, 86400))
        throw CartridgeError::rejected(QStringLiteral("next must be between 10 and 86400 seconds"));
    if (r.temperature && !within(*r.temperature, 0, 1.5))
        throw CartridgeError::rejected(QStringLiteral("temperature must be between 0 and 1.5"));
    if (r.maxTokens && !(*r.maxTokens >= 64 && *r.maxTokens <= 8192))
        throw CartridgeError::rejected(QStringLiteral("max_tokens must be between 64 and 8192"));
    return r;
}

} // namespace

namespace CartridgeEngine {

tv::Task<CartridgeResult> evaluate(QString source, CartridgeContext context, CartridgeHook hook, QString state,
                                   std::optional<QString> text, QString runner)
{
    const QString program = runnerProgram(runner);
    if (program.isEmpty())
        throw CartridgeError::missingRunner();
    const QByteArray request = encodeRequest(source, context, hook, state, text);
    if (request.size() > maxRequestBytes)
        throw CartridgeError::rejected(QStringLiteral("Conversation history is too large for the script"));
    const QByteArray path = QFile::encodeName(program);
    auto work = [path, request] { return runProcess(path, request); };
    // Not cut short by a cancellation of the caller: the run is bounded, and callers decide
    // what to do with its result afterwards.
    const RunOutcome outcome = co_await tv::offThreadToEnd(work);
    co_return checkedResult(outcome, hook);
}

} // namespace CartridgeEngine
