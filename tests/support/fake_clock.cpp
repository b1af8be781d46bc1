#include "tests/support/fake_clock.h"

#include <QCoreApplication>

namespace dalvira::test {

class FakeClock::Impl final : public TimerHandle::Impl {
public:
    explicit Impl(std::shared_ptr<Timer> timer) : _timer(std::move(timer)) {}
    void cancel() override {
        if (auto t = _timer.lock()) {
            t->alive = false;
            t->callback = nullptr;
        }
    }
    bool isActive() const override {
        auto t = _timer.lock();
        return t && t->alive;
    }

private:
    std::weak_ptr<Timer> _timer;
};

FakeClock::FakeClock(QDateTime start) : _start(std::move(start)) {}

QDateTime FakeClock::now() const {
    using namespace std::chrono;
    return _start.addMSecs(duration_cast<milliseconds>(_elapsed + _wallShift).count());
}

void FakeClock::setNow(const QDateTime &wall) {
    using namespace std::chrono;
    _wallShift = duration_cast<Duration>(milliseconds(now().msecsTo(wall))) + _wallShift;
}

TimerHandle FakeClock::singleShot(Duration delay, std::function<void()> callback) {
    return add(delay, Duration::zero(), std::move(callback));
}

TimerHandle FakeClock::periodic(Duration interval, std::function<void()> callback) {
    // A periodic timer of zero interval would spin for ever inside advance(); one microsecond is the floor.
    return add(interval, std::max(interval, Duration(1)), std::move(callback));
}

TimerHandle FakeClock::add(Duration delay, Duration interval, std::function<void()> callback) {
    auto timer = std::make_shared<Timer>();
    timer->due = _elapsed + std::max(delay, Duration::zero());
    timer->interval = interval;
    timer->callback = std::move(callback);
    _timers.emplace(_nextSeq++, timer);
    return TimerHandle(std::make_unique<Impl>(timer));
}

int FakeClock::pendingTimers() const {
    int n = 0;
    for (const auto &[seq, t] : _timers)
        n += t->alive ? 1 : 0;
    return n;
}

std::optional<Duration> FakeClock::nextDue() const {
    std::optional<Duration> due;
    for (const auto &[seq, t] : _timers)
        if (t->alive && (!due || t->due < *due))
            due = t->due;
    return due;
}

void FakeClock::advance(Duration d) {
    const Duration target = _elapsed + std::max(d, Duration::zero());
    QCoreApplication::processEvents();
    for (;;) {
        // The earliest live timer due by the target; ties go to the one created first.
        std::erase_if(_timers, [](const auto &p) { return !p.second->alive; });
        std::shared_ptr<Timer> next;
        std::uint64_t nextSeq = 0;
        for (const auto &[seq, t] : _timers) {
            if (t->due <= target && (!next || t->due < next->due)) {
                next = t;
                nextSeq = seq;
            }
        }
        if (!next)
            break;
        _elapsed = std::max(_elapsed, next->due);
        auto callback = next->callback;
        if (next->interval > Duration::zero()) {
            // Re-queue behind timers created since, keeping the time order for equal due times.
            next->due += next->interval;
            _timers.erase(nextSeq);
            _timers.emplace(_nextSeq++, next);
        } else {
            next->alive = false;
        }
        if (callback)
            callback();
        QCoreApplication::processEvents();
    }
    _elapsed = target;
    QCoreApplication::processEvents();
}

} // namespace dalvira::test
