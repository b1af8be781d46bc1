// Scheduled announcements: each either plays over the lowered music on a second player or takes the main
// player, stopping the music, and gives it back afterwards. When they fall due is AnnouncementSchedule's.
#include "app/vm/player_vm.h"

#include "app/vm/player_vm_internal.h"
#include "core/async.h"
#include "core/duration.h"

#include <QPointer>

namespace dalvira {

void PlayerVm::updateScheduledAnnouncements(QList<ResolvedScheduledAnnouncement> announcements) {
    _schedule.setAnnouncements(std::move(announcements));
    _rescheduleAnnouncementTimers();
}

bool PlayerVm::_announcementsWanted() const {
    return !_disposed && (_state != ScheduledState::idle || (_mode == PlayerMode::manual && !_manualStopped));
}

void PlayerVm::_rescheduleAnnouncementTimers() {
    if (_announcementsWanted())
        _schedule.arm();
    else
        _schedule.disarm();
}

QCoro::Task<void> PlayerVm::_fireAnnouncement(ResolvedScheduledAnnouncement announcement) {
    QPointer self(this);
    if (!_announcementsWanted())
        co_return;
    if (_isAnnouncementPlaying) {
        _schedule.enqueue(announcement);
        co_return;
    }
    _isAnnouncementPlaying = true;
    try {
        if (announcement.mode == AnnouncementInterruptMode::duckAndPlay)
            co_await _duckAndPlayAnnouncement(announcement);
        else
            co_await _stopAndPlayAnnouncement(announcement);
    } catch (const std::exception &e) {
        if (self)
            _log(QStringLiteral("sabit anons çalınamadı: ") + detail::failureText(e));
    }
    if (!self || _disposed)
        co_return;
    _isAnnouncementPlaying = false;
    if (const auto next = _schedule.takeNext())
        _detach(_fireAnnouncement(*next), QStringLiteral("announcement"));
}

QCoro::Task<void> PlayerVm::_duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
    QPointer self(this);
    if (!_venue)
        co_return;
    const int turn = ++_announcementTurn;
    _isDucked = true;
    try {
        co_await _fadeVolume(1.0, 0.25);
        if (!self || _disposed)
            co_return;
        if (!_announcementPlayer)
            _announcementPlayer = _platform.audio.create();
        co_await _announcementPlayer->setVolume(1.0);
        if (!self || _disposed)
            co_return;
        const audio::MediaSource source = co_await _media.resolve(*_venue, announcement.item);
        if (!self || _disposed || turn != _announcementTurn)
            co_return;
        co_await _announcementPlayer->play(source);
        if (!self || _disposed)
            co_return;
        co_await _awaitAnnouncementEnd(_announcementPlayer.get(),
                                       PlaylistTimeUtils::parseDuration(announcement.item.duration), turn);
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("sabit anons (sesi kıs) çalınamadı: ") + detail::failureText(e));
    }
    if (!self || _disposed)
        co_return;
    _isDucked = false;
    co_await _fadeVolume(0.25, 1.0);
}

QCoro::Task<void> PlayerVm::_stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
    QPointer self(this);
    if (!_venue)
        co_return;
    const bool manualCase = _mode == PlayerMode::manual;
    // A paused manual track plays again after it too.
    const std::optional<PlaylistMediaItem> resumeItem = manualCase ? manualNowPlaying() : std::nullopt;
    const Duration resumeAt = _position;
    const int turn = ++_announcementTurn;
    // From here the announcement owns the main player: music that wants it waits for the end. A request
    // still on its way loses its turn.
    _owner = MainOwner::announcement;
    ++_playToken;
    _resyncAfterAnnouncement = false;
    _pickAfterAnnouncement.reset();

    // The interruption must not count as the end of a track.
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!self || turn != _announcementTurn)
        co_return;

    try {
        const audio::MediaSource source = co_await _media.resolve(*_venue, announcement.item);
        if (!self || turn != _announcementTurn)
            co_return;
        co_await _player->setVolume(1.0);
        co_await _player->play(source);
        if (!self || turn != _announcementTurn)
            co_return;
        _nowPlaying = announcement.item;
        _currentPosition.reset();
        _lastProgressAt = _platform.clock.now();
        _notify();
        co_await _awaitAnnouncementEnd(_player.get(), PlaylistTimeUtils::parseDuration(announcement.item.duration),
                                       turn);
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("sabit anons çalınamadı: ") + detail::failureText(e));
    }
    if (!self || _disposed || turn != _announcementTurn)
        co_return;
    _owner = MainOwner::none;
    if (_nowPlaying && _nowPlaying->id == announcement.item.id && _nowPlaying->type == announcement.item.type) {
        _nowPlaying.reset();
        _notify();
    }
    co_await _afterAnnouncement(manualCase, resumeItem, resumeAt);
}

QCoro::Task<void> PlayerVm::_afterAnnouncement(bool manualCase, std::optional<PlaylistMediaItem> resumeItem,
                                               Duration resumeAt) {
    QPointer self(this);
    const std::optional<int> pick = std::exchange(_pickAfterAnnouncement, std::nullopt);
    _resyncAfterAnnouncement = false;
    if (_mode == PlayerMode::manual) {
        if (pick && _venue) {
            // A track staff chose during the announcement plays now.
            co_await playManualAt(*_venue, _manualQueue, *pick);
            co_return;
        }
        if (!manualCase || !resumeItem || !_venue)
            co_return;
        // The manual track resumes where the announcement cut it.
        const int token = ++_playToken;
        try {
            const audio::MediaSource source = co_await _media.resolve(*_venue, *resumeItem);
            if (!self || _tokenMoved(token))
                co_return;
            co_await _player->setVolume(1.0);
            co_await _player->play(source, resumeAt);
            if (!self || _tokenMoved(token))
                co_return;
            _owner = MainOwner::music;
            _nowPlaying = resumeItem;
            _isManualPlaying = true;
            _subscribeManualCompletion();
            _notify();
        } catch (const std::exception &e) {
            if (!self || _tokenMoved(token))
                co_return;
            _fail(_playbackFailureText(e));
        }
        co_return;
    }
    if (_state == ScheduledState::idle) {
        _notify();
        co_return;
    }
    // Scheduled music rejoins the timeline at the live position, as if it had played on.
    co_await _resyncToServerTime();
}

QCoro::Task<void> PlayerVm::_awaitAnnouncementEnd(audio::AudioPlayer *player, Duration length, int turn) {
    using namespace std::chrono_literals;
    QPointer self(this);
    auto ended = std::make_shared<detail::OneShot>();
    auto timedOut = std::make_shared<bool>(false);
    Subscription completion = player->completions().listen([ended](const bool &) { ended->complete(); });
    // Broken off mid-way, it is over too.
    Subscription failure = player->failures().listen([ended](const audio::PlaybackError &) { ended->complete(); });
    const LineSink log = _platform.log;
    TimerHandle limit = _platform.clock.singleShot(length + 20s, [ended, timedOut, log] {
        if (ended->isDone())
            return;
        *timedOut = true;
        playerLog(log, QStringLiteral("sabit anons zamanında bitmedi, devam ediliyor"));
        ended->complete();
    });
    // A stop (Durdur, unregistering) ends the wait at once.
    _endAnnouncementWait = [ended] { ended->complete(); };
    auto untilEnded = detail::waitFor(ended);
    co_await untilEnded;
    limit.cancel();
    if (self && turn == _announcementTurn)
        _endAnnouncementWait = nullptr;
    completion.cancel();
    failure.cancel();
    if (!self || _disposed)
        co_return;
    // The time-out stops only this announcement's own playback, never music that has started since.
    if (*timedOut && turn == _announcementTurn) {
        try {
            co_await player->stop();
        } catch (const std::exception &) {
        }
    }
}

} // namespace dalvira
