#pragma once

// Main-thread tasks: C++20 coroutines driven by the Qt event loop.
//
// COMPILER FAULT TO AVOID (g++ 12): inside a coroutine, a lambda or a brace-initialised
// aggregate (`Foo{a, b}`) that is a temporary within a co_await expression is destroyed twice.
// With captures or members that own something (QString, QByteArray, shared_ptr, ...) that is
// memory corruption. Always bind such a value to a named local first:
//     auto work = [path] { return hash(path); };
//     QByteArray digest = co_await tv::offThread(work);
// Lambdas that capture only by reference or only pointers/integers are harmless either way.
// tv::offThread() takes its function by lvalue reference so the unsafe form does not compile.
//
//   tv::Task<int> Engine::count() { co_await tv::sleep(10ms); co_return 1; }
//
// - Calling a coroutine creates its task and posts its start to the event loop; it never runs
//   inside the caller. A started task runs to its end whether or not anyone keeps its handle:
//   dropping or replacing a stored handle never cancels.
// - Cancellation is cooperative: Task::cancel() cancels the task's token; the operation the task
//   awaits at that moment (a sleep, a signal, a network reply, another task, off-thread work)
//   wakes and throws tv::CancelledError. A sleep or signal wait whose event came but whose task
//   has not resumed yet counts as awaited too: the cancellation wins.
// - A task's parent is whatever task is running when it is created, wherever in the code that
//   happens: it gets a child token of that task's, so cancelling (or destroying, see below) the
//   parent cancels it (a parent that ends normally leaves it running). So a task started from a
//   callback that another task calls (a per-piece callback of a streamed reply, a progress
//   callback, a slot of a signal emitted while a task runs) is that task's child, and stopping
//   the reply stops it too. Create it through tv::independent() when it must outlive a
//   cancellation of its creator.
// - Any number of coroutines may co_await one task, also after it has finished; each gets its
//   value or its exception. A coroutine awaiting a task that it did not create wakes with
//   CancelledError as soon as it is itself cancelled. One awaiting its own child waits for the
//   (then cancelled) child to end, so nothing it started outlives it unnoticed, and then gets
//   whatever the child ended with: a child that finishes its work despite the cancellation
//   hands over its value and the cancelled parent carries on until its next cancellable wait
//   (or its own checkCancelled()).
// - A coroutine belongs to a QObject when its first parameter is one: a member coroutine of a
//   QObject-derived class, and equally a free coroutine whose first parameter is a `QObject &`
//   (or a reference to a subclass; a pointer does not count, and a lambda coroutine's first
//   parameter is the lambda itself, so it belongs to no object). When that object is destroyed
//   (or calls tv::destroyTasksOf(this) first in its destructor, which is safer because the
//   cancellation's callbacks and the frame's destructors then run while the object is still
//   whole), each of its unfinished tasks is cancelled, so what it awaits and the tasks it
//   started stop, and its frame is then destroyed without resuming; the task finishes with
//   CancelledError for its awaiters. A task of the object that is running at that moment (the
//   object is destroyed from inside it) is only cancelled.
// - Task::isFailed() is true for a cancelled task too: test error() for CancelledError to tell
//   a cancellation from a failure.
// - Everything here is main-thread only (debug builds assert it), except the function given to
//   offThread().
// - A coroutine keeps its parameters in its frame, but a lambda coroutine's captures live in the
//   lambda object: never let a capturing lambda that is a coroutine die before its task ends
//   (pass what the body needs as parameters instead).

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

class QNetworkReply;

namespace tv {

// Thrown inside a task whose token was cancelled, and by awaiting a task that ended cancelled.
class CancelledError : public std::exception {
public:
    const char *what() const noexcept override;
};

// A shared cancellation flag with callbacks. Copies share one state.
class CancelToken {
public:
    CancelToken();
    bool isCancelled() const;
    // Sets the flag and runs the subscribed callbacks once (only the first call does anything).
    void cancel() const;
    // Runs `fn` when the token is cancelled; returns an id for unsubscribe(). When the token is
    // already cancelled nothing is registered and 0 is returned (callers check isCancelled()).
    quint64 subscribe(std::function<void()> fn) const;
    void unsubscribe(quint64 id) const;
    // A new token that is cancelled with this one (and can be cancelled on its own).
    CancelToken child() const;
    bool isDescendantOf(const CancelToken &other) const;
    void throwIfCancelled() const;

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

namespace detail {

struct TaskStateBase : std::enable_shared_from_this<TaskStateBase> {
    virtual ~TaskStateBase();
    std::coroutine_handle<> handle;          // null once the frame has ended or been destroyed
    CancelToken token;
    std::weak_ptr<TaskStateBase> creator;    // the task that was running when this one was made
    QPointer<QObject> owner;
    bool started = false;
    bool running = false;
    bool finished = false;
    quint64 suspension = 0;                  // changes on every suspension, so stale wake-ups are ignored
    std::exception_ptr error;
    std::map<quint64, std::function<void()>> waiters;
    quint64 nextWaiter = 1;

    quint64 addWaiter(std::function<void()> fn);
    void removeWaiter(quint64 id);
    // Marks the task finished and tells every waiter (posted to the event loop).
    void finish();
};

template <class T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {
};

// Posts `fn` to the main thread's event loop.
void post(std::function<void()> fn);
// The task whose body is running now, or null.
TaskStateBase *current();
void setCurrent(TaskStateBase *state);
// Resumes a suspended task as the current one.
void resume(const std::shared_ptr<TaskStateBase> &state);
// Called when a task's handle is created: links its token, registers its owner, posts its start.
void launch(const std::shared_ptr<TaskStateBase> &state, QObject *owner);
// Called from a promise's destructor: a frame destroyed before its end finishes cancelled.
void frameGone(TaskStateBase *state);

// Suspends the awaiting task until wake() or until that task's token is cancelled.
class Suspension {
public:
    Suspension() = default;
    Suspension(const Suspension &) = delete;
    Suspension &operator=(const Suspension &) = delete;
    ~Suspension();
    // Call from await_suspend. `followCancel` false keeps waiting through a cancellation.
    void suspend(TaskStateBase *awaiting, bool followCancel = true);
    void wake();
    bool wokenByCancel() const { return m_byCancel; }
    // Called (synchronously) when the token is cancelled, before the task is woken.
    std::function<void()> onCancel;

private:
    std::weak_ptr<TaskStateBase> m_task;
    CancelToken m_token;
    quint64 m_subscription = 0;
    quint64 m_suspension = 0;
    bool m_woken = false;
    bool m_byCancel = false;
};

template <class P>
TaskStateBase *stateOf(std::coroutine_handle<P> h)
{
    return h.promise().state.get();
}

template <class T>
struct PromiseBase {
    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
    QObject *owner = nullptr;

    PromiseBase() = default;
    template <class First, class... Rest>
    explicit PromiseBase(First &first, Rest &...)
    {
        using F = std::remove_cvref_t<First>;
        if constexpr (std::is_base_of_v<QObject, F>)
            owner = const_cast<F *>(&first);
    }
    ~PromiseBase() { frameGone(state.get()); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept
    {
        state->handle = {};
        state->finish();
        return {};
    }
    void unhandled_exception() noexcept { state->error = std::current_exception(); }
};

template <class T>
struct TaskAwaiter;

} // namespace detail

template <class T = void>
class Task {
public:
    struct promise_type : detail::PromiseBase<T> {
        using detail::PromiseBase<T>::PromiseBase;
        Task get_return_object()
        {
            this->state->handle = std::coroutine_handle<promise_type>::from_promise(*this);
            detail::launch(this->state, this->owner);
            return Task(this->state);
        }
        template <class U>
        void return_value(U &&v)
        {
            this->state->value.emplace(std::forward<U>(v));
        }
    };

    Task() = default;
    bool isValid() const { return bool(m_state); }
    bool isFinished() const { return m_state && m_state->finished; }
    // Finished with an exception (cancellation included).
    bool isFailed() const { return m_state && m_state->finished && m_state->error; }
    void cancel() const
    {
        if (m_state)
            m_state->token.cancel();
    }
    bool isCancelled() const { return m_state && m_state->token.isCancelled(); }
    CancelToken token() const { return m_state ? m_state->token : CancelToken(); }
    // Runs `fn` on the main thread once the task has finished (posted, also when it already
    // has); nothing runs if `context` is destroyed first.
    void onFinished(QObject *context, std::function<void()> fn) const;
    // The finished task's value; rethrows its exception.
    T result() const;
    std::exception_ptr error() const { return m_state ? m_state->error : nullptr; }

    detail::TaskAwaiter<T> operator co_await() const;

private:
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : m_state(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> m_state;
    friend struct detail::TaskAwaiter<T>;
};

template <>
struct Task<void>::promise_type : detail::PromiseBase<void> {
    using detail::PromiseBase<void>::PromiseBase;
    Task get_return_object()
    {
        this->state->handle = std::coroutine_handle<promise_type>::from_promise(*this);
        detail::launch(this->state, this->owner);
        return Task(this->state);
    }
    void return_void() {}
};

namespace detail {

template <class T>
struct TaskAwaiter {
    std::shared_ptr<TaskState<T>> target;
    Suspension suspension;
    quint64 waiter = 0;

    bool await_ready() const noexcept { return !target || target->finished; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        TaskStateBase *me = stateOf(h);
        // Our own child gets the cancellation through its token and ends soon; wait for it.
        const bool child = target->creator.lock().get() == me;
        waiter = target->addWaiter([this] { suspension.wake(); });
        suspension.suspend(me, !child);
    }
    T await_resume()
    {
        if (waiter && target) {
            target->removeWaiter(waiter);
            waiter = 0;
        }
        if (!target)
            throw std::logic_error("co_await on an empty task");
        if (!target->finished)
            throw CancelledError();
        if (target->error)
            std::rethrow_exception(target->error);
        if constexpr (!std::is_void_v<T>)
            return *target->value;
    }
    TaskAwaiter(std::shared_ptr<TaskState<T>> t) : target(std::move(t)) {}
    TaskAwaiter(TaskAwaiter &&o) noexcept : target(std::move(o.target)) {}
    ~TaskAwaiter()
    {
        if (waiter && target)
            target->removeWaiter(waiter);
    }
};

} // namespace detail

template <class T>
detail::TaskAwaiter<T> Task<T>::operator co_await() const
{
    return detail::TaskAwaiter<T>(m_state);
}

template <class T>
void Task<T>::onFinished(QObject *context, std::function<void()> fn) const
{
    if (!m_state)
        return;
    QPointer<QObject> ctx(context);
    auto call = [ctx, fn = std::move(fn)] {
        if (ctx)
            fn();
    };
    if (m_state->finished) {
        detail::post(call);
        return;
    }
    // The waiter list is called once and then cleared, so the entry needs no removal.
    m_state->addWaiter([call] { detail::post(call); });
}

template <class T>
T Task<T>::result() const
{
    if (!m_state || !m_state->finished)
        throw std::logic_error("the task has not finished");
    if (m_state->error)
        std::rethrow_exception(m_state->error);
    if constexpr (!std::is_void_v<T>)
        return *m_state->value;
}

// The token of the running task (a fresh, never-cancelled token outside any task).
CancelToken currentToken();
// Throws CancelledError when the running task has been cancelled.
void checkCancelled();

// Calls `make` (which creates a task) as if no task were running, so the new task's token is
// not linked to the caller's: cancelling the caller does not cancel it.
template <class F>
auto independent(F &&make)
{
    struct Restore {
        detail::TaskStateBase *saved = detail::current();
        Restore() { detail::setCurrent(nullptr); }
        ~Restore() { detail::setCurrent(saved); }
    } restore;
    return std::forward<F>(make)();
}

// Cancels the unfinished tasks owned by `owner` and destroys the suspended ones (see above).
// Call first in the owner's destructor. Main thread only.
void destroyTasksOf(QObject *owner);

// ---- awaitable operations -----------------------------------------------------------------

class SleepAwaiter {
public:
    explicit SleepAwaiter(std::chrono::milliseconds d) : m_delay(d) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        start(detail::stateOf(h));
    }
    void await_resume();

private:
    void start(detail::TaskStateBase *me);
    std::chrono::milliseconds m_delay;
    std::unique_ptr<QTimer> m_timer;
    detail::Suspension m_suspension;
};

// Waits `d`; wakes early with CancelledError when cancelled.
inline SleepAwaiter sleep(std::chrono::milliseconds d)
{
    return SleepAwaiter(d);
}

class SignalAwaiter {
public:
    using Connector = std::function<QMetaObject::Connection(QObject *, std::function<void()>)>;
    // `readyIndex`, when given, is asked first: an index >= 0 means that signal's condition
    // already holds and the wait returns it without suspending.
    SignalAwaiter(QObject *sender, std::vector<Connector> connectors, std::optional<std::chrono::milliseconds> timeout,
                  std::function<void()> onCancel, std::function<int()> readyIndex = {});
    SignalAwaiter(SignalAwaiter &&) = default;
    ~SignalAwaiter();
    bool await_ready() noexcept;
    template <class P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        start(detail::stateOf(h));
    }
    // The index of the signal that fired; -1 when the timeout passed first. Throws
    // CancelledError when cancelled, std::runtime_error when the sender was destroyed.
    int await_resume();

private:
    void start(detail::TaskStateBase *me);
    QPointer<QObject> m_sender;
    std::vector<Connector> m_connectors;
    std::function<int()> m_readyIndex;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::vector<QMetaObject::Connection> m_connections;
    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<detail::Suspension> m_suspension = std::make_unique<detail::Suspension>();
    std::function<void()> m_onCancel;
    int m_fired = -1;
    bool m_senderGone = false;
};

namespace detail {
template <class O, class S>
std::function<QMetaObject::Connection(QObject *, std::function<void()>)> connector(O *sender, S signal)
{
    return [sender, signal](QObject *context, std::function<void()> fn) {
        return QObject::connect(sender, signal, context, [fn] { fn(); });
    };
}
} // namespace detail

// Waits until `sender` emits one of `signals`; returns the index of the one that fired.
template <class O, class... S>
SignalAwaiter nextSignal(O *sender, S... sigs)
{
    return SignalAwaiter(sender, {detail::connector(sender, sigs)...}, std::nullopt, {});
}

// As nextSignal, but returns -1 once `timeout` has passed without a signal.
template <class O, class... S>
SignalAwaiter nextSignalFor(std::chrono::milliseconds timeout, O *sender, S... sigs)
{
    return SignalAwaiter(sender, {detail::connector(sender, sigs)...}, timeout, {});
}

// Waits for a network reply to finish. On cancellation the reply is aborted and the wait throws
// CancelledError (never a transport error).
SignalAwaiter finished(QNetworkReply *reply);
// Waits for new data or the end of a reply (0: data, 1: finished); aborts it on cancellation.
// With a `timeout`, returns -1 when neither came within it (the reply is left as it is).
SignalAwaiter readyReadOrFinished(QNetworkReply *reply, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

namespace detail {
template <class R>
struct OffThreadBox {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct OffThreadBox<void> {
    std::exception_ptr error;
};
} // namespace detail

template <class R>
class OffThreadAwaiter {
public:
    explicit OffThreadAwaiter(std::function<R()> fn, bool followCancel = true)
        : m_fn(std::move(fn)), m_followCancel(followCancel) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h)
    {
        auto box = m_box;
        auto fn = std::move(m_fn);
        m_watcher = std::make_unique<QFutureWatcher<void>>();
        QObject::connect(m_watcher.get(), &QFutureWatcher<void>::finished, m_watcher.get(),
                         [this] { m_suspension.wake(); });
        m_watcher->setFuture(QtConcurrent::run([box, fn] {
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    box->value.emplace(fn());
            } catch (...) {
                box->error = std::current_exception();
            }
        }));
        m_suspension.suspend(detail::stateOf(h), m_followCancel);
    }
    R await_resume()
    {
        // A cancelled wait leaves the work running; its result is dropped with the box.
        if (m_suspension.wokenByCancel() && !(m_watcher && m_watcher->isFinished()))
            throw CancelledError();
        if (m_box->error)
            std::rethrow_exception(m_box->error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*m_box->value);
    }

private:
    std::function<R()> m_fn;
    bool m_followCancel = true;
    std::shared_ptr<detail::OffThreadBox<R>> m_box = std::make_shared<detail::OffThreadBox<R>>();
    std::unique_ptr<QFutureWatcher<void>> m_watcher;
    detail::Suspension m_suspension;
};

// Runs `fn` on a worker thread (QtConcurrent) and resumes on the main thread with its result
// or exception. Cancellation wakes the awaiting task at once; the work itself runs to its end
// and its result is dropped, so `fn` must own (or share) everything it touches.
// `fn` is copied; it must be a named value (see the compiler fault described at the top).
template <class F>
auto offThread(F &fn) -> OffThreadAwaiter<std::invoke_result_t<F &>>
{
    return OffThreadAwaiter<std::invoke_result_t<F &>>(std::function<std::invoke_result_t<F &>()>(fn));
}

// As offThread, but a cancellation of the awaiting task does not end the wait: the task resumes
// with the work's result once it is done. For short, bounded work whose outcome the caller
// still needs (it checks for cancellation itself afterwards).
template <class F>
auto offThreadToEnd(F &fn) -> OffThreadAwaiter<std::invoke_result_t<F &>>
{
    return OffThreadAwaiter<std::invoke_result_t<F &>>(std::function<std::invoke_result_t<F &>()>(fn), false);
}

// For tests and program entry points: runs the event loop until `task` finishes, then returns
// its value or rethrows. Throws std::runtime_error after `timeout`.
void waitUntilFinished(const std::function<bool()> &finished, const std::function<void(QObject *, std::function<void()>)> &subscribe,
                       std::chrono::milliseconds timeout);
template <class T>
T wait(const Task<T> &task, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    waitUntilFinished([task] { return task.isFinished(); },
                      [task](QObject *ctx, std::function<void()> fn) { task.onFinished(ctx, std::move(fn)); }, timeout);
    return task.result();
}

} // namespace tv
