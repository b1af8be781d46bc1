#pragma once

#include "core/ports/clock.h"

#include <QDateTime>

#include <map>
#include <memory>
#include <optional>

namespace dalvira::test {

// Virtual time for tests. Timers run on elapsed (monotonic) time like real timers; the wall clock that
// now() reads can also be jumped without firing anything, as when the computer's clock is corrected.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 12, 16), QTime(12, 0)));

    QDateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration interval, std::function<void()> callback) override;

    // Moves virtual time forward, firing every due timer in time order (timers due at the same moment in
    // the order they were created) and letting queued events and resumed coroutines run after each.
    void advance(Duration d);
    // Runs what is due now (zero-delay timers included) without moving time.
    void flush() { advance(Duration::zero()); }
    // Jumps the wall clock only; timers keep their elapsed-time schedule.
    void jumpWallClock(Duration d) { _wallShift += d; }
    void setNow(const QDateTime &wall);

    Duration elapsed() const { return _elapsed; }
    int pendingTimers() const;
    // When the earliest live timer is due (elapsed time), so that a driver can step on it.
    std::optional<Duration> nextDue() const;

private:
    struct Timer {
        Duration due;
        Duration interval; // zero for one-shot
        std::function<void()> callback;
        bool alive = true;
    };
    class Impl;

    QDateTime _start;
    Duration _elapsed{0};
    Duration _wallShift{0};
    std::uint64_t _nextSeq = 0;
    std::map<std::uint64_t, std::shared_ptr<Timer>> _timers; // by creation order

    TimerHandle add(Duration delay, Duration interval, std::function<void()> callback);
};

} // namespace dalvira::test
