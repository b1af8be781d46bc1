#include "app/vm/server_clock.h"

#include "app/utils/backend_clock.h"

namespace dalvira {

ServerClock::ServerClock(FirebaseAudioSource &source, Clock &clock) : _source(source), _clock(clock) {}

QDateTime ServerClock::now() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_offset).count();
    return onBackendClock(_clock.now().addMSecs(ms));
}

QCoro::Task<void> ServerClock::sync() {
    auto alive = _liveness.guard();
    const ServerTimeReading reading = co_await _source.readServerTime();
    if (!alive)
        co_return;
    _lastReached = reading.fromTimeService;
    // Taking the computer's clock after the service has answered would move the programme and the
    // announcements by that clock's error for as long as nothing resynchronises.
    if (!reading.fromTimeService && _fromTimeService)
        co_return;
    _offset = std::chrono::milliseconds(_clock.now().msecsTo(reading.time));
    _fromTimeService = reading.fromTimeService;
}

} // namespace dalvira
