#pragma once

#include "app/model/plan_model.h"
#include "core/ports/clock.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <optional>
#include <vector>

namespace dalvira {

// When the day's announcements fall due: one timer per announcement still due today on the backend's clock,
// a record of what fired (so that a clock correction never plays one twice) and the queue of those that fell
// due while another one played. It plays nothing itself: a due announcement is handed to `fire`.
class AnnouncementSchedule {
public:
    using Fire = std::function<void(const ResolvedScheduledAnnouncement &)>;

    // How late an armed announcement still plays when a correction of the clock moved its time past.
    static constexpr Duration lateLimit = std::chrono::minutes(5);

    AnnouncementSchedule(Clock &clock, std::function<QDateTime()> serverNow, Fire fire);

    void setAnnouncements(QList<ResolvedScheduledAnnouncement> announcements) {
        _announcements = std::move(announcements);
    }
    const QList<ResolvedScheduledAnnouncement> &announcements() const { return _announcements; }

    // Cancels the timers and arms one for every announcement still due today.
    void arm();
    enum class Queue { drop, keep };
    // Cancels every timer and, unless told to keep it, empties the queue; the record of what fired stays.
    void disarm(Queue queue = Queue::drop);
    int timerCount() const { return int(_timers.size()); }

    void enqueue(const ResolvedScheduledAnnouncement &announcement) { _queue.append(announcement); }
    std::optional<ResolvedScheduledAnnouncement> takeNext();
    int queued() const { return int(_queue.size()); }

private:
    Clock &_clock;
    std::function<QDateTime()> _serverNow;
    Fire _fire;
    QList<ResolvedScheduledAnnouncement> _announcements;
    std::vector<TimerHandle> _timers;
    // By day, fire time and id: those whose timers wait, and those that fired (with their day).
    QSet<QString> _armed;
    QHash<QString, QDate> _fired;
    std::optional<TimerHandle> _dayTimer; // arms the list again when the server's day begins
    QList<ResolvedScheduledAnnouncement> _queue;
};

} // namespace dalvira
