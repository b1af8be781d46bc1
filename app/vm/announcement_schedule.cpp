#include "app/vm/announcement_schedule.h"

namespace dalvira {

AnnouncementSchedule::AnnouncementSchedule(Clock &clock, std::function<QDateTime()> serverNow, Fire fire)
    : _clock(clock), _serverNow(std::move(serverNow)), _fire(std::move(fire)) {}

void AnnouncementSchedule::disarm(Queue queue) {
    _timers.clear();
    _armed.clear();
    _dayTimer.reset();
    if (queue == Queue::drop)
        _queue.clear();
}

std::optional<ResolvedScheduledAnnouncement> AnnouncementSchedule::takeNext() {
    if (_queue.isEmpty())
        return std::nullopt;
    return _queue.takeFirst();
}

void AnnouncementSchedule::arm() {
    using namespace std::chrono_literals;
    // What the previous arming still waited for: a clock correction may have moved it just past.
    const QSet<QString> stillArmed = std::exchange(_armed, {});
    _timers.clear();
    _dayTimer.reset();
    if (_announcements.isEmpty())
        return;
    const QDateTime serverNow = _serverNow();
    const Duration now = std::chrono::milliseconds(serverNow.time().msecsSinceStartOfDay());
    // Forget what fired before yesterday, so that the record does not grow from day to day.
    for (auto it = _fired.begin(); it != _fired.end();)
        it = it.value() < serverNow.date().addDays(-1) ? _fired.erase(it) : std::next(it);
    // The list can be the coming day's while the server clock, not yet corrected, still reads the day before:
    // the wait below then takes the afternoon's announcements for past. Arming again when the server's own
    // day begins places them on the right day.
    _dayTimer = _clock.singleShot(Duration(24h) - now + 1s, [this] { arm(); });
    for (const auto &announcement : _announcements) {
        Duration wait = announcement.fireTime - now;
        QDate day = serverNow.date();
        // The day's list can arrive just after the computer's midnight while server time is still on the day
        // before (the computer's clock runs ahead): its announcements are tomorrow's for server time, not past.
        if (wait < -Duration(24h) / 2) {
            wait += 24h;
            day = day.addDays(1);
        }
        const QString key =
            day.toString(Qt::ISODate) + QLatin1Char(' ') +
            QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(announcement.fireTime).count()) +
            QLatin1Char(' ') + announcement.item.id;
        if (_fired.contains(key))
            continue;
        if (wait < Duration::zero()) {
            // Its time has passed today; it is not played late, unless it was armed and a correction of the
            // clock moved its time past before its timer fired: then it plays now instead of never.
            if (!stillArmed.contains(key) || wait < -lateLimit)
                continue;
            wait = Duration::zero();
        }
        _armed.insert(key);
        _timers.push_back(_clock.singleShot(wait, [this, announcement, key, day] {
            _armed.remove(key);
            _fired.insert(key, day);
            _fire(announcement);
        }));
    }
}

} // namespace dalvira
