#pragma once

#include "app/clock.h"

#include <QObject>
#include <QPointer>

#include <map>

// A clock that moves only when the test moves it. It starts at 2025-03-01T09:15:42Z; sleeps end
// and repeating checks run inside advance().
class ManualClock final : public QObject, public Clock {
    Q_OBJECT
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2025, 3, 1), QTime(9, 15, 42), Qt::UTC));

    QDateTime now() const override;
    std::chrono::milliseconds monotonic() const override;
    tv::Task<void> sleep(std::chrono::milliseconds delay) override;
    std::unique_ptr<Repeating> every(std::chrono::milliseconds interval, std::function<void()> check) override;

    // Moves time on by `step`, running each repeating check as often as it fell due, at its own
    // time. Sleeps that are due wake (they resume once the event loop runs).
    void advance(std::chrono::milliseconds step);
    // Sleeps under way.
    int sleepers() const { return m_sleepers; }

signals:
    void advanced();

private:
    struct Check {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds due;
        std::function<void()> check;
    };
    class Registration;

    QDateTime m_start;
    std::chrono::milliseconds m_elapsed{0};
    std::map<int, Check> m_checks;
    int m_nextCheck = 1;
    int m_sleepers = 0;
};
