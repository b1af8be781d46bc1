#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/player_log.h"
#include "app/utils/stream.h"
#include "platform/audio/audio_player.h"
#include "platform/cache/download_cache.h"
#include "platform/clock/clock.h"
#include "platform/keep_awake/keep_awake.h"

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

// What the engine uses of the platform, besides the gateway.
struct PlayerPlatform {
    Clock &clock;
    audio::AudioPlayerFactory &audio;
    cache::DownloadCache &cache;
    keep_awake::KeepAwake &keepAwake;
    DeviceIdentity &identity;
    LineSink log = standardOutputSink();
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
    bool isRunning() const { return _isRunning; }
    bool isSilent() const { return _isSilent; }
    const std::optional<PlaylistMediaItem> &nowPlaying() const { return _nowPlaying; }
    const std::optional<QString> &error() const { return _error; }
    bool isLoading() const { return _isLoading; }
    PlayerMode mode() const { return _mode; }
    bool isManualPlaying() const { return _isManualPlaying; }
    bool isAnnouncementPlaying() const { return _isAnnouncementPlaying; }
    std::optional<PlaylistMediaItem> manualNowPlaying() const;
    const QList<PlaylistMediaItem> &manualQueue() const { return _manualQueue; }
    std::optional<int> manualIndex() const { return _manualIndex; }

    // Scheduled playback.
    QCoro::Task<void> start(Venue venue, QList<PlaylistSegment> segments, QString planId,
                            QList<ResolvedScheduledAnnouncement> announcements);
    QCoro::Task<void> stop();
    QCoro::Task<void> updateSegments(QList<PlaylistSegment> segments, QString planId);

    // Announcements.
    void updateScheduledAnnouncements(QList<ResolvedScheduledAnnouncement> announcements);

    // Manual playback and mode.
    QCoro::Task<void> setMode(PlayerMode mode);
    QCoro::Task<void> stopPlayback();
    QCoro::Task<void> playManualAt(Venue venue, QList<PlaylistMediaItem> queue, int index);
    QCoro::Task<void> manualPlayPause();
    QCoro::Task<void> manualNext();
    QCoro::Task<void> manualPrevious();
    QCoro::Task<void> manualSeek(Duration position);
    QCoro::Task<void> stopManual();
    void updateManualQueue(QList<PlaylistMediaItem> queue);

    void dispose();

    // The day-timeline rules, pure. The time of day is read from `now`'s clock fields, so a local
    // daylight-saving change never shifts the plan's windows.
    static std::optional<PlaybackPosition> resolvePlaybackPosition(const QDateTime &now,
                                                                   const QList<PlaylistSegment> &segments);
    static std::optional<PlaybackPosition> _locate(const QString &id, const QList<PlaylistSegment> &segments);
    static std::optional<QString> _successorId(const QString &id, const QList<PlaylistSegment> &segments);
    // As _locate, but only in `window` when one is given (and exists).
    static std::optional<PlaybackPosition> _locateInWindow(const QString &id, const QList<PlaylistSegment> &segments,
                                                           std::optional<int> window);
    static bool _sameSchedule(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);
    static bool _sameProgramme(const QList<PlaylistSegment> &a, const QList<PlaylistSegment> &b);

    // Internal services, public for the engine's tests.
    QDateTime _serverNow() const;
    QCoro::Task<void> _syncClock();
    static QString _cacheKey(const PlaylistMediaItem &item);
    QCoro::Task<audio::MediaSource> _resolveSource(QString url, PlaylistMediaItem item);
    QCoro::Task<void> _setWakelock(bool on);
    QCoro::Task<void> _fadeVolume(double from, double to);
    Duration clockOffset() const { return _clockOffset; }
    int announcementTimerCount() const { return int(_announcementTimers.size()); }

    static constexpr Duration watchdogInterval = std::chrono::seconds(300);
    static constexpr Duration stallLimit = std::chrono::seconds(30);
    // How late an armed announcement still plays when a correction of the clock moved its time past.
    static constexpr Duration lateAnnouncementLimit = std::chrono::minutes(5);

signals:
    void changed();

private:
    // Scheduled playback.
    QCoro::Task<void> _resyncToServerTime();
    QCoro::Task<void> _playAt(PlaybackPosition position, int skipped = 0);
    Duration _liveOffsetFor(const PlaybackPosition &position) const;
    QCoro::Task<void> _skipToNextPlayable(PlaybackPosition position, PlaylistMediaItem failedItem, int skipped);
    QCoro::Task<void> _prefetchNext(PlaybackPosition position);
    QCoro::Task<void> _advanceToNextTrack();
    QCoro::Task<void> _goSilentUntilNextSegment(QDateTime now);
    QCoro::Task<void> _endSilence();

    // Watchdog.
    void _startWatchdogTimer();
    QCoro::Task<void> _watchdogTick();

    // Announcements.
    void _rescheduleAnnouncementTimers();
    QCoro::Task<void> _fireAnnouncement(ResolvedScheduledAnnouncement announcement);
    QCoro::Task<void> _duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
    QCoro::Task<void> _stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement);
    QCoro::Task<void> _awaitAnnouncementEnd(audio::AudioPlayer *player, Duration length);

    // Manual playback.
    QCoro::Task<void> _playNextManual();
    void _subscribeManualCompletion();
    void _subscribeTrackCompletion();

    void _log(const QString &message) const { playerLog(_platform.log, message); }
    void _notify() { emit changed(); }
    bool _tokenMoved(int token) const { return token != _playToken; }

    FirebaseAudioSource &_source;
    PlayerPlatform _platform;
    std::unique_ptr<audio::AudioPlayer> _player;
    std::unique_ptr<audio::AudioPlayer> _announcementPlayer;

    Duration _position{0};
    Duration _duration{0};
    QDateTime _lastProgressAt;
    PlayerMode _mode = PlayerMode::scheduled;
    bool _isRunning = false;
    bool _isSilent = false;
    bool _isLoading = false;
    std::optional<QString> _error;
    std::optional<Venue> _venue;
    QList<PlaylistSegment> _segments;
    QString _planId;
    std::optional<PlaylistMediaItem> _nowPlaying;
    std::optional<PlaybackPosition> _currentPosition;
    int _playToken = 0;
    Duration _clockOffset{0};
    bool _clockFromTimeService = false; // _clockOffset came from the time service, not the computer's clock
    std::optional<Subscription> _trackCompleteSubscription;
    std::optional<TimerHandle> _watchdogTimer;
    std::optional<TimerHandle> _silenceTimer;
    QList<PlaylistMediaItem> _manualQueue;
    std::optional<int> _manualIndex;
    bool _isManualPlaying = false;
    std::optional<Subscription> _manualCompleteSubscription;
    QList<ResolvedScheduledAnnouncement> _announcements;
    std::vector<TimerHandle> _announcementTimers;
    // Announcements by day, fire time and id: those whose timers wait, and those that fired (with their day).
    QSet<QString> _armedAnnouncements;
    QHash<QString, QDate> _firedAnnouncements;
    std::optional<TimerHandle> _announcementDayTimer; // arms the list again when the server's day begins
    QList<ResolvedScheduledAnnouncement> _pendingAnnouncements;
    bool _isAnnouncementPlaying = false;
    bool _isDucked = false;
    Subscription _positionSubscription;
    Subscription _durationSubscription;
    bool _disposed = false;
};

} // namespace dalvira
