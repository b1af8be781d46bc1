#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/player_log.h"
#include "app/vm/announcement_schedule.h"
#include "app/vm/media_resolver.h"
#include "app/vm/play_record.h"
#include "app/vm/server_clock.h"
#include "core/liveness.h"
#include "core/ports/audio_player.h"
#include "core/ports/clock.h"
#include "core/ports/download_cache.h"
#include "core/ports/keep_awake.h"
#include "core/ports/play_log.h"
#include "core/stream.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace dalvira {

// A place in a day timeline: which window, which item of it, and how far into that item.
struct PlaybackPosition {
    int segmentIndex = 0;
    int itemIndex = 0;
    Duration offset{0};

    bool operator==(const PlaybackPosition &) const = default;
};

enum class PlayerMode { scheduled, manual };

// What scheduled playback is doing. `idle`: not started (or stopped); `playing`: music of the plan is on the
// main player, or an item is on its way to it; `silent`: the plan calls for no music now (between windows,
// an empty day); `waiting`: the plan calls for music but none plays (a link or the output failed) and the
// engine tries again every few seconds.
enum class ScheduledState { idle, playing, silent, waiting };

// Who the main player belongs to: nobody, the music (scheduled or manual), or a stop-and-resume
// announcement, which keeps it until it ends; music that wants it meanwhile waits for it.
enum class MainOwner { none, music, announcement };

// What the engine uses of the platform, besides the gateway.
struct PlayerPlatform {
    Clock &clock;
    audio::AudioPlayerFactory &audio;
    cache::DownloadCache &cache;
    keep_awake::KeepAwake &keepAwake;
    DeviceIdentity &identity;
    LineSink log = standardOutputSink();
    // Where every item that sounds is recorded; none: nothing is.
    play_log::PlayLog *playLog = nullptr;
};

// The playback engine: plays the day timeline in step with server time (scheduled mode) or a queue chosen
// by staff (manual mode), and scheduled announcements over either. Notifies through changed().
class PlayerVm : public QObject {
    Q_OBJECT

public:
    PlayerVm(FirebaseAudioSource &source, PlayerPlatform platform);
    ~PlayerVm() override;

    // What the screens read.
    Duration position() const { return _position; }
    Duration duration() const { return _duration; }
    bool isRunning() const { return _state != ScheduledState::idle; }
    bool isSilent() const { return _state == ScheduledState::silent; }
    ScheduledState state() const { return _state; }
    MainOwner mainOwner() const { return _owner; }
    // When the next window of the day begins (server time of day), while silent between windows.
    std::optional<Duration> nextWindowStart() const;
    const std::optional<PlaylistMediaItem> &nowPlaying() const { return _nowPlaying; }
    const std::optional<QString> &error() const { return _error; }
    bool isLoading() const { return _isLoading; }
    PlayerMode mode() const { return _mode; }
    bool isManualPlaying() const { return _isManualPlaying; }
    bool isAnnouncementPlaying() const { return _isAnnouncementPlaying; }
    const std::optional<Venue> &venue() const { return _venue; }
    std::optional<PlaylistMediaItem> manualNowPlaying() const;
    const QList<PlaylistMediaItem> &manualQueue() const { return _manualQueue; }
    std::optional<int> manualIndex() const { return _manualIndex; }

    // Scheduled playback.
    QCoro::Task<void> start(Venue venue, QList<PlaylistSegment> segments, QString planId,
                            QList<ResolvedScheduledAnnouncement> announcements);
    // `ending`: how what sounds is recorded as ending (staff, or the program's end or a take-over).
    QCoro::Task<void> stop(play_log::Ending ending = play_log::Ending::stopped);
    QCoro::Task<void> updateSegments(QList<PlaylistSegment> segments, QString planId);

    // The branch whose media plays: announcements play in manual mode before any track was chosen.
    void setVenue(Venue venue) { _venue = std::move(venue); }

    // Announcements.
    void updateScheduledAnnouncements(QList<ResolvedScheduledAnnouncement> announcements);

    // Manual playback and mode.
    QCoro::Task<void> setMode(PlayerMode mode);
    QCoro::Task<void> stopPlayback(play_log::Ending ending = play_log::Ending::stopped);
    QCoro::Task<void> playManualAt(Venue venue, QList<PlaylistMediaItem> queue, int index);
    QCoro::Task<void> manualPlayPause();
    QCoro::Task<void> manualNext();
    QCoro::Task<void> manualPrevious();
    QCoro::Task<void> manualSeek(Duration position);
    QCoro::Task<void> stopManual(play_log::Ending ending = play_log::Ending::stopped);
    void updateManualQueue(QList<PlaylistMediaItem> queue);

    void dispose();

    // The day-timeline rules, pure. The time of day is read from `now`'s clock fields, so a local
    // daylight-saving change never shifts the plan's windows.
    static std::optional<PlaybackPosition> resolvePlaybackPosition(const QDateTime &now,
                                                                   const QList<PlaylistSegment> &segments);

    // Claim, clock and a long stall: every five minutes.
    static constexpr Duration watchdogInterval = std::chrono::seconds(300);
    // While on air and silent although the plan calls for music, the engine tries again this often.
    static constexpr Duration retryInterval = std::chrono::seconds(5);
    // A player that should be playing but whose position has not moved for longer counts as failed.
    static constexpr Duration stallLimit = std::chrono::seconds(10);
    // How far the music may stand from the plan (a track that ends a little late, a clock correction)
    // before the engine moves it back into place.
    static constexpr Duration planTolerance = std::chrono::milliseconds(1500);
    static constexpr Duration lateAnnouncementLimit = AnnouncementSchedule::lateLimit;

    static inline const QString outputUnavailableText = QStringLiteral("Ses çıkışı kullanılamıyor.");

signals:
    void changed();
    // The watchdog's claim was refused: another computer holds the branch, and the engine stopped.
    void claimRefused(const QString &message);

private:
    // The tests' way to the rules and services below (tests/support/player_vm_test_peer.h).
    friend class PlayerVmTestPeer;

    // Timeline rules, pure.
    static std::optional<PlaybackPosition> _locate(const QString &id, const QList<PlaylistSegment> &segments);
    static std::optional<QString> _successorId(const QString &id, const QList<PlaylistSegment> &segments);
    // As _locate, but only in `window` when one is given (and exists).
    static std::optional<PlaybackPosition> _locateInWindow(const QString &id, const QList<PlaylistSegment> &segments,
                                                           std::optional<int> window);
    static bool _sameSchedule(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);
    static bool _sameProgramme(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);

    // Internal services.
    QDateTime _serverNow() const { return _clock.now(); }
    QCoro::Task<void> _syncClock() { return _clock.sync(); }
    static QString _cacheKey(const PlaylistMediaItem &item) { return MediaResolver::cacheKey(item); }
    QCoro::Task<audio::MediaSource> _resolveSource(QString url, PlaylistMediaItem item) {
        return _media.resolveLink(std::move(url), std::move(item));
    }
    QCoro::Task<void> _setWakelock(bool on);
    QCoro::Task<void> _fadeVolume(double from, double to);
    Duration _clockOffset() const { return _clock.offset(); }
    int _announcementTimerCount() const { return _schedule.timerCount(); }

    // Scheduled playback.
    QCoro::Task<void> _resyncToServerTime();
    // `skipped`: items of the window passed over as unplayable before this one. `caughtUp`: the join was made
    // again once already because the plan moved on to another item while the link came.
    QCoro::Task<void> _playAt(PlaybackPosition position, int skipped = 0, bool caughtUp = false);
    void _retryTick();
    bool _planCallsForMusic() const;
    Duration _liveOffsetFor(const PlaybackPosition &position) const;
    // Where the plan places the item at `position` that began `startedAt` into it now: the occurrence nearest to
    // its real start; none for an item played out of the plan's timing in another's place.
    QDateTime _plannedStart(const PlaybackPosition &position, Duration startedAt) const;
    // Today's time of a scheduled announcement on the backend's clock.
    QDateTime _announcementDue(const ResolvedScheduledAnnouncement &announcement) const;
    // An announcement that broke off, or could not begin.
    void _recordAnnouncementFailure(const ResolvedScheduledAnnouncement &announcement, const QString &error);
    // At the end of a track: whether its successor, from its beginning, is what the plan plays now.
    bool _successorFollowsThePlan(const PlaybackPosition &ended, int next) const;
    QCoro::Task<void> _skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failedItem, int skipped);
    // The backend does not answer for `missing` and no copy of it is at hand: the next saved item of its window
    // plays from its beginning in its place. False when the window has none.
    QCoro::Task<bool> _standIn(PlaybackPosition position, PlaylistMediaItem missing, int skipped);
    // The plan is rejoined once the missing item's slot is over, or once the backend answers for it again.
    QCoro::Task<void> _rejoinAfterStandIn();
    QCoro::Task<void> _probeStandIn();
    void _clearStandIn();
    QCoro::Task<void> _prefetchNext(PlaybackPosition position);
    QCoro::Task<void> _advanceToNextTrack();
    QCoro::Task<void> _goSilentUntilNextSegment(QDateTime now);
    QCoro::Task<void> _endSilence();

    // Server clock: a sync that moves the offset re-arms the announcements and puts the music back in place.
    QCoro::Task<void> _syncClockAndFollow();
    // A correction of the computer's clock shows as a retry tick whose wall-clock distance from the last one
    // is not the tick's period.
    void _watchWallClock();

    // Watchdog.
    void _startWatchdogTimer();
    void _startRetryTimer();
    QCoro::Task<void> _watchdogTick();

    // Announcements play while scheduled playback runs, and in manual mode unless it was stopped (a block).
    bool _announcementsWanted() const;
    void _rescheduleAnnouncementTimers();
    QCoro::Task<void> _fireAnnouncement(ResolvedScheduledAnnouncement announcement);
    QCoro::Task<void> _duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
    QCoro::Task<void> _stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
    // Records how the announcement ended (completed, broken off, timed out) unless a stop recorded it.
    QCoro::Task<void> _awaitAnnouncementEnd(audio::AudioPlayer *player, Duration length, Liveness::Guard turn);
    // The main player goes back to the music after a stop-and-resume announcement, or at a stop.
    QCoro::Task<void> _afterAnnouncement(bool manualCase, std::optional<PlaylistMediaItem> resumeItem,
                                         Duration resumeAt);

    // The music of the mode being left stops; an announcement that plays goes on to its end.
    QCoro::Task<void> _stopMusic();

    // Manual playback.
    QCoro::Task<void> _playNextManual();
    void _subscribeManualCompletion();
    void _subscribeTrackCompletion();

    // Every failure of an engine step lands here: the message for the screens, and nothing is reported as
    // playing that does not play.
    void _fail(const QString &message);
    // A failure of the audio player: the media's fault skips the item, the output's is nobody's.
    QString _playbackFailureText(const std::exception &e) const;
    // Starts an engine step without waiting for it; a failure nobody waits for reaches _fail.
    void _detach(QCoro::Task<void> &&task, QString what);
    QCoro::Task<void> _guarded(QCoro::Task<void> task, QString what);
    QCoro::Task<void> _stopPlayers();

    void _log(const QString &message) const { playerLog(_platform.log, message); }
    void _notify() { emit changed(); }

    FirebaseAudioSource &_source;
    PlayerPlatform _platform;
    ServerClock _clock;
    MediaResolver _media;
    AnnouncementSchedule _schedule;
    PlayRecord _record;
    std::unique_ptr<audio::AudioPlayer> _player;
    std::unique_ptr<audio::AudioPlayer> _announcementPlayer;

    Duration _position{0};
    Duration _duration{0};
    QDateTime _lastProgressAt;
    PlayerMode _mode = PlayerMode::scheduled;
    ScheduledState _state = ScheduledState::idle;
    MainOwner _owner = MainOwner::none;
    bool _isLoading = false;
    std::optional<QString> _error;
    std::optional<Venue> _venue;
    QList<PlaylistSegment> _segments;
    QString _planId;
    std::optional<PlaylistMediaItem> _nowPlaying;
    std::optional<PlaybackPosition> _currentPosition;
    // The request for the main player that is current: a newer play, a stop, a mode switch or an announcement
    // taking the player renews it, and a request whose turn has passed neither starts its item nor reports.
    Liveness _playTurn;
    // A resynchronisation in progress (the retry tick leaves it alone).
    int _joining = 0;
    // The server clock's offset when the music was last placed on the plan.
    Duration _placedOffset{0};
    // The music left the plan's timing on purpose (an item skipped, a track kept at its new place in an edited
    // list); the item whose skip caused it, if any. The plan's timing is rejoined at the end of a track.
    bool _offPlan = false;
    std::optional<QString> _skippedId;
    // An item of the plan that could not be had (the backend unreachable, no copy saved) while a saved one
    // stands in for it; the end of its slot; a look whether the backend answers for it again.
    std::optional<PlaylistMediaItem> _standInFor;
    std::optional<TimerHandle> _standInTimer;
    bool _probing = false;
    // The clock must be read again (the computer's clock moved, or the time service did not answer); the
    // retry ticks do it.
    bool _clockOwed = false;
    bool _clockSyncing = false;
    QDateTime _lastTickWall;
    std::optional<Subscription> _trackCompleteSubscription;
    std::optional<Subscription> _failureSubscription;
    std::optional<TimerHandle> _watchdogTimer;
    std::optional<TimerHandle> _retryTimer;
    std::optional<TimerHandle> _silenceTimer;
    QList<PlaylistMediaItem> _manualQueue;
    std::optional<int> _manualIndex;
    bool _isManualPlaying = false;
    // Manual mode was stopped (the branch taken over): nothing, announcements included, plays until staff
    // choose a track or the mode again.
    bool _manualStopped = false;
    std::optional<Subscription> _manualCompleteSubscription;
    bool _isAnnouncementPlaying = false;
    bool _isDucked = false;
    // Renewed by every announcement and every stop: an announcement's continuation and time-out act only while
    // theirs is the latest turn.
    Liveness _announcementTurn;
    // Music that wanted the main player while a stop-and-resume announcement held it: the plan is rejoined,
    // or the staff's pick played, once the announcement ends.
    bool _resyncAfterAnnouncement = false;
    std::optional<int> _pickAfterAnnouncement;
    // Ends the wait for the announcement that plays now (a stop does not wait for its end).
    std::function<void()> _endAnnouncementWait;
    void _endAnnouncement() {
        if (auto end = std::exchange(_endAnnouncementWait, nullptr))
            end();
    }
    Subscription _positionSubscription;
    Subscription _durationSubscription;
    bool _disposed = false;
    // Ends at dispose(): a disposed engine is never touched again by its coroutines. Declared last, so that it
    // ends before any other member goes.
    Liveness _liveness;
};

} // namespace dalvira
