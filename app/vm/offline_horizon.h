#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/firebase_audio_source.h"
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/download_cache.h"
#include "core/stream.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

class MusicVm;
class PlayerVm;

// Keeps the media of the branch's near future in the download cache, so that a day without internet still
// sounds as planned: every song and announcement of today's remaining windows and fire times and of
// tomorrow's plan, saved in the background, soonest due first, one download at a time. It tells the cache that
// order (what plays now first), so that space runs out for what is due last. The item playing now is left to
// the engine, which saves it while it streams. Failures are quiet: when the backend does not answer it looks
// again after a pause, and what could not be saved is tried again later.
class OfflineHorizon : public QObject {
    Q_OBJECT

public:
    // After the backend did not answer for a link.
    static constexpr Duration offlinePause = std::chrono::seconds(60);
    // After a pass that left items it could not save (refused links, failed transfers, a full cache).
    static constexpr Duration restPause = std::chrono::minutes(10);

    OfflineHorizon(FirebaseAudioSource &source, MusicVm &music, PlayerVm &player, Clock &clock,
                   cache::DownloadCache &cache, Venue venue);
    ~OfflineHorizon() override;

    // One media item of the horizon and when it is first due, counted from midnight of today (the schedule's
    // day) on the backend's clock; tomorrow's come 24 hours later.
    struct Due {
        Duration at{0};
        PlaylistMediaItem item;
        bool operator==(const Due &) const = default;
    };
    // What is due from `timeOfDay` on, today and tomorrow, soonest first, each media file (cache key) once.
    // Pure: a window that runs now is entered where the plan stands, and its items follow in the order they
    // come up, wrapping to its first.
    static QList<Due> dueOrder(Duration timeOfDay, const QList<PlaylistSegment> &today,
                               const QList<ResolvedScheduledAnnouncement> &todayAnnouncements,
                               const QList<PlaylistSegment> &tomorrow,
                               const QList<ResolvedScheduledAnnouncement> &tomorrowAnnouncements);

    // The keys in the order last handed to the cache.
    const QStringList &priorities() const { return _priorities; }
    bool isDownloading() const { return _running; }

    void dispose();

private:
    void _onScheduleChanged();
    void _onPlayerChanged();
    void _watchTomorrow();
    // Recomputes the order; a change of the schedule also forgets what was found saved or failing.
    void _refresh(bool scheduleChanged);
    void _wake();
    QCoro::Task<void> _run();
    std::optional<PlaylistMediaItem> _next() const;

    FirebaseAudioSource &_source;
    MusicVm &_music;
    PlayerVm &_player;
    Clock &_clock;
    cache::DownloadCache &_cache;
    Venue _venue;

    QDateTime _tomorrowDate;
    std::optional<Subscription> _tomorrowSubscription;
    QList<PlaylistSegment> _tomorrowSegments;
    QList<ResolvedScheduledAnnouncement> _tomorrowAnnouncements;

    QList<PlaylistMediaItem> _order; // soonest due first
    QStringList _priorities;
    QString _playingKey;
    bool _engineRuns = false;
    QStringList _engineKeys; // left to the engine: what plays now, and the plan's item now while on air
    QSet<QString> _saved;    // known to be in the cache since the last refresh
    QSet<QString> _failed;   // could not be saved in this pass
    bool _running = false;
    bool _full = false; // the cache had no room: nothing more until the order changes
    std::optional<TimerHandle> _pause;
    bool _disposed = false;
    Liveness _liveness; // ends at dispose(); declared last
};

} // namespace dalvira
