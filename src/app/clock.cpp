#include "app/clock.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <system_error>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

class TimerCheck final : public Clock::Repeating {
public:
    TimerCheck(std::chrono::milliseconds interval, std::function<void()> check)
    {
        m_timer.setInterval(interval);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [check = std::move(check)] { check(); });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

} // namespace

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

std::chrono::milliseconds SystemClock::monotonic() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

tv::Task<void> SystemClock::sleep(std::chrono::milliseconds delay)
{
    const FileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer.get() < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    // A zero expiry would disarm the timer, so the shortest wait is one nanosecond.
    const auto total = std::max<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds(1));
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    spec.it_value.tv_nsec = long((total % std::chrono::seconds(1)).count());
    if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    QSocketNotifier notifier(timer.get(), QSocketNotifier::Read);
    co_await tv::nextSignal(&notifier, &QSocketNotifier::activated);
}

std::unique_ptr<Clock::Repeating> SystemClock::every(std::chrono::milliseconds interval, std::function<void()> check)
{
    return std::make_unique<TimerCheck>(interval, std::move(check));
}
