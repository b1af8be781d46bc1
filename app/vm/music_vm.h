#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/stream.h"
#include "platform/clock/clock.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

// The day's schedule of the registered branch as the player screen needs it: segments, announcements,
// the tracks staff switched off and their manual order. Follows the playback-state stream live and moves
// to the next day shortly after midnight.
class MusicVm : public QObject {
    Q_OBJECT

public:
    MusicVm(FirebaseAudioSource &source, Clock &clock);
    ~MusicVm() override;

    bool isLoading() const { return _isLoading; }
    const std::optional<QString> &error() const { return _error; }
    const QDateTime &date() const { return _date; }
    const QList<ResolvedScheduledAnnouncement> &announcements() const { return _announcements; }
    bool canChangePlaylistSongs() const { return _canChangePlaylistSongs; }
    const QString &planId() const { return _planId; }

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
    QDateTime _date;
    bool _canChangePlaylistSongs = false;
    QString _planId;
    bool _disposed = false;
};

} // namespace dalvira
