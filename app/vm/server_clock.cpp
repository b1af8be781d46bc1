#include "app/vm/server_clock.h"

#include <QPointer>

namespace dalvira {

ServerClock::ServerClock(FirebaseAudioSource &source, Clock &clock) : _source(source), _clock(clock) {}

QDateTime ServerClock::onWallClock(const QDateTime &reading) {
    return QDateTime(reading.date(), reading.time(), Qt::OffsetFromUTC, wallClockOffsetSeconds);
}

QDateTime ServerClock::now() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_offset).count();
    return _clock.now().addMSecs(ms).toOffsetFromUtc(wallClockOffsetSeconds);
}

QCoro::Task<void> ServerClock::sync() {
    QPointer self(this);
    const ServerTimeReading reading = co_await _source.readServerTime();
    if (!self)
        co_return;
    // Taking the computer's clock after the service has answered would move the programme and the
    // announcements by that clock's error for as long as nothing resynchronises.
    if (!reading.fromTimeService && _fromTimeService)
        co_return;
    _offset = std::chrono::milliseconds(_clock.now().msecsTo(onWallClock(reading.time)));
    _fromTimeService = reading.fromTimeService;
}

} // namespace dalvira
