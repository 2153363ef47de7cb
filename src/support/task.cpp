/*
 * Runs coroutines as tasks on the main thread's event loop. launch() links a new task to the
 * running one, records its owner and posts its first resume(); the body then runs until an
 * awaiter's Suspension records the wait, and wake() posts the call that resumes it. Cancelling a
 * token runs its callbacks, which wake a task waiting on it so that its await_resume() can throw
 * CancelledError. g_current is the task whose body is running, and g_owned lists tasks by owner so
 * that destroyTasksOf() can end them.
 */
#include "support/task.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkReply>
#include <QThread>

namespace tv {

namespace {

// Tasks, tokens and their callbacks share unsynchronised state; a call from a worker thread
// would race with the event loop. Debug builds stop at the first such call.
void assertMainThread([[maybe_unused]] const char *where)
{
    Q_ASSERT_X(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(), where,
               "tasks and cancel tokens are main-thread only");
}

} // namespace

const char *CancelledError::what() const noexcept
{
    return "Cancelled";
}

// Parent and child refer to each other weakly, so neither keeps the other alive. Ids start at 1,
// leaving 0 for "no subscription"; erasing 0 in the destructor removes nothing.
struct CancelToken::State {
    bool cancelled = false;
    std::map<quint64, std::function<void()>> callbacks;
    quint64 next = 1;
    std::weak_ptr<State> parent;
    quint64 parentSubscription = 0;
    ~State()
    {
        if (auto p = parent.lock())
            p->callbacks.erase(parentSubscription);
    }
};

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}
CancelToken::CancelToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}

bool CancelToken::isCancelled() const
{
    return m_state->cancelled;
}

void CancelToken::cancel() const
{
    assertMainThread("tv::CancelToken::cancel");
    auto keep = m_state;
    if (keep->cancelled)
        return;
    keep->cancelled = true;
    // Moved out first, so a callback that unsubscribes erases from the emptied map and not from
    // the one being walked.
    auto callbacks = std::move(keep->callbacks);
    keep->callbacks.clear();
    for (auto &[id, fn] : callbacks)
        fn();
}

quint64 CancelToken::subscribe(std::function<void()> fn) const
{
    if (m_state->cancelled)
        return 0;
    const quint64 id = m_state->next++;
    m_state->callbacks.emplace(id, std::move(fn));
    return id;
}

void CancelToken::unsubscribe(quint64 id) const
{
    if (id)
        m_state->callbacks.erase(id);
}

CancelToken CancelToken::child() const
{
    auto c = std::make_shared<State>();
    c->parent = m_state;
    // subscribe() registers nothing on a cancelled token, so the child has to take over the flag
    // here or it would stay uncancelled.
    if (m_state->cancelled) {
        c->cancelled = true;
    } else {
        std::weak_ptr<State> weak = c;
        c->parentSubscription = subscribe([weak] {
            if (auto s = weak.lock())
                CancelToken(s).cancel();
        });
    }
    return CancelToken(c);
}

bool CancelToken::isDescendantOf(const CancelToken &other) const
{
    for (auto p = m_state->parent.lock(); p; p = p->parent.lock())
        if (p == other.m_state)
            return true;
    return false;
}

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

namespace detail {

namespace {
TaskStateBase *g_current = nullptr;
std::map<QObject *, std::vector<std::weak_ptr<TaskStateBase>>> g_owned;
} // namespace

TaskStateBase::~TaskStateBase() = default;

// Does not look at `finished`: a waiter added after finish() would not be called, so callers test
// the flag first, as await_ready() and onFinished() do.
quint64 TaskStateBase::addWaiter(std::function<void()> fn)
{
    const quint64 id = nextWaiter++;
    waiters.emplace(id, std::move(fn));
    return id;
}

void TaskStateBase::removeWaiter(quint64 id)
{
    waiters.erase(id);
}

void TaskStateBase::finish()
{
    if (finished)
        return;
    finished = true;
    auto keep = shared_from_this();
    auto list = std::move(waiters);
    waiters.clear();
    // Waiters only schedule work (a wake-up or a posted call), so calling them here is safe.
    for (auto &[id, fn] : list)
        fn();
}

void post(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    Q_ASSERT_X(app, "tv::post", "tasks need a QCoreApplication");
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

TaskStateBase *current()
{
    return g_current;
}

void setCurrent(TaskStateBase *state)
{
    g_current = state;
}

void resume(const std::shared_ptr<TaskStateBase> &state)
{
    assertMainThread("tv::detail::resume");
    if (!state->handle || state->running)
        return;
    // A body that runs a nested event loop can have another task resumed inside it, so the outer
    // task is restored afterwards.
    TaskStateBase *previous = g_current;
    g_current = state.get();
    state->running = true;
    // Makes wake-ups of earlier waits stale: the first run has number 1 and its wait records 1;
    // after the next resume (2), a late wake-up carrying 1 is dropped.
    ++state->suspension;
    std::coroutine_handle<> h = state->handle;
    // The frame may be gone when this returns; only the state, which the caller's shared_ptr
    // holds, is touched afterwards.
    h.resume();
    state->running = false;
    g_current = previous;
}

void launch(const std::shared_ptr<TaskStateBase> &state, QObject *owner)
{
    assertMainThread("tv::Task creation");
    if (TaskStateBase *parent = g_current) {
        state->creator = parent->weak_from_this();
        state->token = parent->token.child();
    }
    if (owner) {
        state->owner = owner;
        auto [it, inserted] = g_owned.try_emplace(owner);
        auto &list = it->second;
        // Keeps a long-lived owner's list from growing with each task: 33 entries of which 30 have
        // expired shrink to 3, then the new one makes 4.
        if (list.size() > 32)
            std::erase_if(list, [](const std::weak_ptr<TaskStateBase> &w) { return w.expired(); });
        list.push_back(state);
        if (inserted)
            QObject::connect(owner, &QObject::destroyed, QCoreApplication::instance(), [owner] { destroyTasksOf(owner); });
    }
    // A weak reference is enough: the promise inside the frame holds the state, so dropping the
    // Task handles does not end it.
    std::weak_ptr<TaskStateBase> weak = state;
    post([weak] {
        auto s = weak.lock();
        if (!s || s->started || !s->handle)
            return;
        s->started = true;
        if (s->token.isCancelled()) {
            // Cancelled before it ran: the body never starts.
            std::coroutine_handle<> h = s->handle;
            s->handle = {};
            // Destroying the frame runs the promise's destructor, where frameGone() finishes the
            // task with CancelledError.
            h.destroy();
            return;
        }
        resume(s);
    });
}

// After a normal end final_suspend() has already finished the task, so this returns early. A frame
// destroyed before that gets CancelledError, and its waiters are told here.
void frameGone(TaskStateBase *state)
{
    state->handle = {};
    if (state->finished)
        return;
    if (!state->error)
        state->error = std::make_exception_ptr(CancelledError());
    state->finish();
}

// The subscribed callback captures this object, so it must not outlast it.
Suspension::~Suspension()
{
    if (m_subscription)
        m_token.unsubscribe(m_subscription);
}

// Records the task and its suspension number, which wake() copies, so it must run before wake().
void Suspension::suspend(TaskStateBase *awaiting, bool followCancel)
{
    m_task = awaiting->weak_from_this();
    m_suspension = awaiting->suspension;
    m_token = awaiting->token;
    if (!followCancel)
        return;
    // Subscribing would register nothing now, so the cancellation is handled directly. wake() only
    // posts, so the coroutine is fully suspended before it is resumed.
    if (m_token.isCancelled()) {
        m_byCancel = true;
        if (onCancel)
            onCancel();
        wake();
        return;
    }
    // The subscription stays until the task resumes: a cancellation after the wake-up but
    // before the resume still counts, so a task does not go on with one more event (one more
    // piece of a download) after it was cancelled or its owner destroyed.
    m_subscription = m_token.subscribe([this] {
        // cancel() has already emptied the callback map, so nothing is left to unsubscribe.
        m_subscription = 0;
        m_byCancel = true;
        if (onCancel)
            onCancel();
        wake();
    });
}

void Suspension::wake()
{
    if (m_woken)
        return;
    m_woken = true;
    // Task and number are copied into the call because this object may be gone when it runs; its
    // members are used only after the checks pass.
    post([this, task = m_task, n = m_suspension] {
        auto s = task.lock();
        if (!s || !s->handle || s->running || s->suspension != n)
            return;
        // The task is still suspended in this wait, so this object is alive.
        m_token.unsubscribe(m_subscription);
        m_subscription = 0;
        resume(s);
    });
}

} // namespace detail

CancelToken currentToken()
{
    if (detail::TaskStateBase *s = detail::current())
        return s->token;
    return CancelToken();
}

void checkCancelled()
{
    if (detail::TaskStateBase *s = detail::current())
        s->token.throwIfCancelled();
}

void destroyTasksOf(QObject *owner)
{
    assertMainThread("tv::destroyTasksOf");
    auto it = detail::g_owned.find(owner);
    if (it == detail::g_owned.end())
        return;
    // Taken out of the map before anything is cancelled, so a nested call for the same owner finds
    // no entry and the walk is not disturbed.
    auto list = std::move(it->second);
    detail::g_owned.erase(it);
    for (auto &weak : list) {
        // Held strongly because destroy() below releases the promise's reference, which may be the
        // last other one.
        auto s = weak.lock();
        if (!s || s->finished)
            continue;
        // Cancel first: the tasks this one started hold child tokens and would otherwise run on
        // (a download kept writing and reporting to its gone owner). The wake-ups the
        // cancellation posts find no frame once it is destroyed below, and are ignored.
        s->token.cancel();
        // The owner is being destroyed from inside one of its own tasks; that task can only be
        // asked to stop.
        if (s->running)
            continue;
        if (s->handle) {
            std::coroutine_handle<> h = s->handle;
            s->handle = {};
            h.destroy();
        }
    }
}

void SleepAwaiter::start(detail::TaskStateBase *me)
{
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { m_suspension.wake(); });
    m_timer->start(m_delay);
    m_suspension.suspend(me);
}

void SleepAwaiter::await_resume()
{
    if (m_suspension.wokenByCancel())
        throw CancelledError();
}

SignalAwaiter::SignalAwaiter(QObject *sender, std::vector<Connector> connectors, std::optional<std::chrono::milliseconds> timeout,
                             std::function<void()> onCancel, std::function<int()> readyIndex)
    : m_sender(sender), m_connectors(std::move(connectors)), m_readyIndex(std::move(readyIndex)), m_timeout(timeout),
      m_onCancel(std::move(onCancel))
{
}

// A frame destroyed during the wait does not reach await_resume(), so the connections, whose slots
// capture this object, are cut here too.
SignalAwaiter::~SignalAwaiter()
{
    for (auto &c : m_connections)
        QObject::disconnect(c);
}

bool SignalAwaiter::await_ready() noexcept
{
    if (!m_readyIndex || !m_sender)
        return false;
    const int index = m_readyIndex();
    if (index < 0)
        return false;
    m_fired = index;
    return true;
}

void SignalAwaiter::start(detail::TaskStateBase *me)
{
    m_suspension->onCancel = m_onCancel;
    if (!m_sender) {
        m_senderGone = true;
        // suspend() comes first because wake() copies what it records; await_resume() then reports
        // the missing sender, unless the task was cancelled.
        m_suspension->suspend(me);
        m_suspension->wake();
        return;
    }
    QObject *sender = m_sender.data();
    for (size_t i = 0; i < m_connectors.size(); ++i) {
        m_connections.push_back(m_connectors[i](sender, [this, i] {
            // The first signal wins: if readyRead (0) and then finished (1) arrive before the task
            // resumes, the result is 0.
            if (m_fired < 0)
                m_fired = int(i);
            m_suspension->wake();
        }));
    }
    m_connections.push_back(QObject::connect(sender, &QObject::destroyed, sender, [this] {
        m_senderGone = true;
        m_suspension->wake();
    }));
    if (m_timeout) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { m_suspension->wake(); });
        m_timer->start(*m_timeout);
    }
    m_suspension->suspend(me);
}

int SignalAwaiter::await_resume()
{
    for (auto &c : m_connections)
        QObject::disconnect(c);
    m_connections.clear();
    m_timer.reset();
    // Tested first because aborting a reply on cancellation makes it emit finished, which sets
    // m_fired. A signal that fired ranks ahead of the sender's destruction, and -1 is left for the
    // timeout.
    if (m_suspension->wokenByCancel())
        throw CancelledError();
    if (m_fired >= 0)
        return m_fired;
    if (m_senderGone)
        throw std::runtime_error("The awaited object was destroyed");
    return -1;
}

namespace {
std::function<void()> aborter(QNetworkReply *reply)
{
    QPointer<QNetworkReply> r(reply);
    return [r] {
        if (r && r->isRunning())
            r->abort();
    };
}
} // namespace

SignalAwaiter finished(QNetworkReply *reply)
{
    QPointer<QNetworkReply> r(reply);
    return SignalAwaiter(reply, {detail::connector(reply, &QNetworkReply::finished)}, std::nullopt, aborter(reply),
                         [r] { return r && r->isFinished() ? 0 : -1; });
}

SignalAwaiter readyReadOrFinished(QNetworkReply *reply, std::optional<std::chrono::milliseconds> timeout)
{
    QPointer<QNetworkReply> r(reply);
    return SignalAwaiter(reply, {detail::connector(reply, &QNetworkReply::readyRead), detail::connector(reply, &QNetworkReply::finished)},
                         timeout, aborter(reply), [r] {
                             if (!r)
                                 return -1;
                             // Unread data comes before the end: a finished reply with 5 bytes
                             // left gives 0, and gives 1 once they are read.
                             if (r->bytesAvailable() > 0)
                                 return 0;
                             return r->isFinished() ? 1 : -1;
                         });
}

void waitUntilFinished(const std::function<bool()> &finished, const std::function<void(QObject *, std::function<void()>)> &subscribe,
                       std::chrono::milliseconds timeout)
{
    if (finished())
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // wait() passes this to onFinished() with the loop as context, so a task that ends after the
    // timeout does not call into a destroyed loop.
    subscribe(&loop, [&loop] { loop.quit(); });
    timer.start(timeout);
    loop.exec();
    // Timer and task both quit the loop; asking again tells which it was.
    if (!finished())
        throw std::runtime_error("tv::wait: the task did not finish in time");
}

} // namespace tv
