#include "app/manual_clock.h"

class ManualClock::Registration final : public Clock::Repeating {
public:
    Registration(ManualClock *clock, int id) : m_clock(clock), m_id(id) {}
    ~Registration() override
    {
        if (m_clock)
            m_clock->m_checks.erase(m_id);
    }

private:
    QPointer<ManualClock> m_clock;
    int m_id;
};

ManualClock::ManualClock(QDateTime start) : m_start(std::move(start)) {}

QDateTime ManualClock::now() const
{
    return m_start.addMSecs(m_elapsed.count());
}

std::chrono::milliseconds ManualClock::monotonic() const
{
    return m_elapsed;
}

tv::Task<void> ManualClock::sleep(std::chrono::milliseconds delay)
{
    const auto deadline = m_elapsed + delay;
    ++m_sleepers;
    struct Count {
        int &sleepers;
        ~Count() { --sleepers; }
    } count{m_sleepers};
    while (m_elapsed < deadline)
        co_await tv::nextSignal(this, &ManualClock::advanced);
}

std::unique_ptr<Clock::Repeating> ManualClock::every(std::chrono::milliseconds interval, std::function<void()> check)
{
    const int id = m_nextCheck++;
    m_checks.emplace(id, Check{interval, m_elapsed + interval, std::move(check)});
    return std::make_unique<Registration>(this, id);
}

void ManualClock::advance(std::chrono::milliseconds step)
{
    const auto target = m_elapsed + step;
    for (;;) {
        // The next check due within the step, earliest first.
        auto next = m_checks.end();
        for (auto it = m_checks.begin(); it != m_checks.end(); ++it) {
            if (it->second.due <= target && (next == m_checks.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_checks.end())
            break;
        m_elapsed = next->second.due;
        next->second.due += next->second.interval;
        const std::function<void()> check = next->second.check; // the check may end its registration
        check();
    }
    m_elapsed = target;
    emit advanced();
}
