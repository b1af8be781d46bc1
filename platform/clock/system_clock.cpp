#include "platform/clock/system_clock.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace dalvira {
namespace {

class QtTimerImpl final : public TimerHandle::Impl {
public:
    QtTimerImpl(Duration delay, bool repeat, std::function<void()> callback)
        : _timer(new QTimer), _callback(std::make_shared<std::function<void()>>(std::move(callback))) {
        using namespace std::chrono;
        const auto ms = std::max<qint64>(0, duration_cast<milliseconds>(delay + microseconds(999)).count());
        _timer->setTimerType(Qt::PreciseTimer);
        _timer->setSingleShot(!repeat);
        _timer->setInterval(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
        auto fn = _callback;
        QObject::connect(_timer, &QTimer::timeout, _timer, [fn] {
            // Copy first: the callback may destroy the handle that owns the timer.
            auto local = *fn;
            if (local)
                local();
        });
        _timer->start();
    }
    ~QtTimerImpl() override { cancel(); }

    void cancel() override {
        if (_timer) {
            *_callback = nullptr;
            _timer->stop();
            _timer->deleteLater();
            _timer = nullptr;
        }
    }
    bool isActive() const override { return _timer && _timer->isActive(); }

private:
    QPointer<QTimer> _timer;
    std::shared_ptr<std::function<void()>> _callback;
};

} // namespace

QDateTime SystemClock::now() const {
    return QDateTime::currentDateTime();
}

TimerHandle SystemClock::singleShot(Duration delay, std::function<void()> callback) {
    return TimerHandle(std::make_unique<QtTimerImpl>(delay, false, std::move(callback)));
}

TimerHandle SystemClock::periodic(Duration interval, std::function<void()> callback) {
    return TimerHandle(std::make_unique<QtTimerImpl>(interval, true, std::move(callback)));
}

} // namespace dalvira
