#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/firebase_audio_source.h"
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/stream.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

// The day's schedule of the registered branch as the player screen needs it: segments, announcements,
// the tracks staff switched off and their manual order. Follows the playback-state stream live and moves
// to the next day shortly after midnight on the backend's clock (UTC+03:00), whatever the computer's zone.
class MusicVm : public QObject {
    Q_OBJECT

public:
    MusicVm(FirebaseAudioSource &source, Clock &clock);
    ~MusicVm() override;

    bool isLoading() const { return _isLoading; }
    const std::optional<QString> &error() const { return _error; }
    // Documents of the day that cannot be read while the rest of the day plays (their last readable
    // version, or nothing in their windows), in Turkish sentences; none when every document reads.
    // Unlike `error`, it never means that the day is empty.
    const std::optional<QString> &warning() const { return _warning; }
    // Midnight of the schedule's day on the backend's clock (before `watch`: the backend's present moment).
    const QDateTime &date() const { return _date; }
    const QList<ResolvedScheduledAnnouncement> &announcements() const { return _announcements; }
    bool canChangePlaylistSongs() const { return _canChangePlaylistSongs; }
    const QString &planId() const { return _planId; }
    // The schedule comes from the copies kept on this computer while the backend cannot be reached: the
    // last known plan plays.
    bool isFromCache() const { return _fromCache; }

    QString dayName() const;
    QList<PlaylistMediaItem> dayTracks() const;
    QList<PlaylistMediaItem> manualTracks() const;
    QList<PlaylistSegment> activeSegments() const;

    QCoro::Task<void> watch(Venue venue);
    bool isActive(const PlaylistMediaItem &item) const { return _activeIds.contains(item.id); }
    void toggle(const PlaylistMediaItem &item);
    // Moves one row of the manual list; `newIndex` counts positions before the row is taken out.
    void reorderManual(int oldIndex, int newIndex);
    void dispose();

    static constexpr Duration rolloverInterval = std::chrono::seconds(60);

signals:
    void changed();

private:
    void _onUpdate(const PlaybackStateUpdate &update);
    void _onError(std::exception_ptr error);
    void _reconcileManualState(const QList<PlaylistSegment> &next);
    void _armDayRolloverTimer();

    FirebaseAudioSource &_source;
    Clock &_clock;
    std::optional<Venue> _venue;
    std::optional<Subscription> _stateSubscription;
    std::optional<TimerHandle> _dayRolloverTimer;
    QList<PlaylistSegment> _segments;
    QList<ResolvedScheduledAnnouncement> _announcements;
    QSet<QString> _activeIds;
    QStringList _manualOrder;
    bool _isLoading = false;
    std::optional<QString> _error;
    std::optional<QString> _warning;
    QDateTime _date;
    // How far the backend's time ran ahead of the computer's clock at the last `watch`: the day check reads
    // the backend's date from the computer's clock without asking the time service every minute.
    Duration _serverClockOffset{0};
    bool _canChangePlaylistSongs = false;
    QString _planId;
    bool _fromCache = false;
    bool _disposed = false;
    Liveness _liveness; // ends at dispose(); declared last
};

} // namespace dalvira
