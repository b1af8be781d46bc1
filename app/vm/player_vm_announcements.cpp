// Scheduled announcements: each either plays over the lowered music on a second player or takes the main
// player, stopping the music, and gives it back afterwards. When they fall due is AnnouncementSchedule's.
#include "app/vm/player_vm.h"

#include "app/vm/player_vm_internal.h"
#include "core/async.h"
#include "core/duration.h"
#include "core/one_shot.h"

#include <memory>
#include <utility>

namespace dalvira {

// Arms or disarms the timers for the new list at once, depending on whether announcements are
// wanted now.
void PlayerVm::updateScheduledAnnouncements(QList<ResolvedScheduledAnnouncement> announcements) {
    _schedule.setAnnouncements(std::move(announcements));
    _rescheduleAnnouncementTimers();
}

// The due time is now shifted by the difference between `fireTime` and now's time of day: at
// 14:00:10 with a fire time of 14:00:00, that is 14:00:00 today.
QDateTime PlayerVm::_announcementDue(const ResolvedScheduledAnnouncement &announcement) const {
    const QDateTime now = _serverNow();
    return now.addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(announcement.fireTime - detail::timeOfDay(now)).count());
}

void PlayerVm::_recordAnnouncementFailure(const ResolvedScheduledAnnouncement &announcement, const QString &error) {
    // An entry that already began is closed as failed; otherwise a could-not-begin entry is
    // written with the due time.
    if (_record.isOpen(PlayRecord::Slot::announcement))
        _record.ended(PlayRecord::Slot::announcement, play_log::Ending::failed, error);
    else
        _record.couldNotBegin(PlayRecord::Slot::announcement, _venue, announcement.item, play_log::Mode::scheduled,
                              _announcementDue(announcement), error);
}

bool PlayerVm::_announcementsWanted() const {
    // Wanted while scheduled playback runs, or in manual mode unless manual was stopped; never
    // after dispose.
    return !_disposed && (_state != ScheduledState::idle || (_mode == PlayerMode::manual && !_manualStopped));
}

void PlayerVm::_rescheduleAnnouncementTimers() {
    if (_announcementsWanted())
        _schedule.arm();
    else
        _schedule.disarm();
}

QCoro::Task<void> PlayerVm::_fireAnnouncement(ResolvedScheduledAnnouncement announcement) {
    auto alive = _liveness.guard();
    if (!_announcementsWanted())
        co_return;
    // Only one announcement plays at a time; one that falls due meanwhile is queued and started
    // when this one is over.
    if (_isAnnouncementPlaying) {
        _schedule.enqueue(announcement);
        co_return;
    }
    // Set before the first await, so an announcement that falls due during the resolve or the fade
    // is queued.
    _isAnnouncementPlaying = true;
    try {
        if (announcement.mode == AnnouncementInterruptMode::duckAndPlay)
            co_await _duckAndPlayAnnouncement(announcement);
        else
            co_await _stopAndPlayAnnouncement(announcement);
    } catch (const std::exception &e) {
        // A failure is only logged; the queue still moves on below.
        if (alive)
            _log(QStringLiteral("sabit anons çalınamadı: ") + detail::failureText(e));
    }
    // After dispose, the flag and the queue are left as they are.
    if (!alive)
        co_return;
    _isAnnouncementPlaying = false;
    if (const auto next = _schedule.takeNext())
        _detach(_fireAnnouncement(*next), QStringLiteral("announcement"));
}

QCoro::Task<void> PlayerVm::_duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
    auto alive = _liveness.guard();
    // Without a branch there is nothing to resolve the media against, so nothing plays.
    if (!_venue)
        co_return;
    // A new turn: a stop or a later announcement renews it, and this one's continuation then stops
    // recording.
    _announcementTurn.renew();
    const auto turn = _announcementTurn.guard();
    _isDucked = true;
    try {
        // The music is faded to a quarter of its volume and keeps playing underneath.
        co_await _fadeVolume(1.0, 0.25);
        if (!alive)
            co_return;
        // The second player is created on the first duck announcement and reused afterwards.
        if (!_announcementPlayer)
            _announcementPlayer = _platform.audio.create();
        co_await _announcementPlayer->setVolume(1.0);
        if (!alive)
            co_return;
        const audio::MediaSource source = co_await _media.resolve(*_venue, announcement.item);
        // A stop that came during the resolve ended this turn, so the announcement never starts.
        if (!turn)
            co_return;
        co_await _announcementPlayer->play(source);
        if (!alive)
            co_return;
        // A stop that came while it was being started has ended its turn: it is not recorded as sounding on.
        if (turn)
            _record.began(PlayRecord::Slot::announcement, _venue, announcement.item, play_log::Mode::scheduled,
                          _announcementDue(announcement), Duration::zero());
        // The wait ends on completion, failure, a stop, or the announced duration plus 20 seconds.
        co_await _awaitAnnouncementEnd(_announcementPlayer.get(),
                                       PlaylistTimeUtils::parseDuration(announcement.item.duration), turn);
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        _log(QStringLiteral("sabit anons (sesi kıs) çalınamadı: ") + detail::failureText(e));
        // If a stop took the turn, it has closed the entry already.
        if (turn)
            _recordAnnouncementFailure(announcement, detail::failureText(e));
    }
    if (!alive)
        co_return;
    // The music is faded back up even after a failure or a stop during the announcement.
    _isDucked = false;
    co_await _fadeVolume(0.25, 1.0);
}

QCoro::Task<void> PlayerVm::_stopAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
    auto alive = _liveness.guard();
    if (!_venue)
        co_return;
    // The mode, the manual track and the position are taken before the stop, which resets them.
    const bool manualCase = _mode == PlayerMode::manual;
    // A paused manual track plays again after it too.
    const std::optional<PlaylistMediaItem> resumeItem = manualCase ? manualNowPlaying() : std::nullopt;
    const Duration resumeAt = _position;
    _announcementTurn.renew();
    const auto turn = _announcementTurn.guard();
    // From here the announcement owns the main player: music that wants it waits for the end. A request
    // still on its way loses its turn.
    _owner = MainOwner::announcement;
    // Any play request still under way for the main player loses its turn and will not start its
    // item.
    _playTurn.renew();
    // A resync or pick wanted before this announcement is dropped; only what is asked for while it
    // holds the player is kept.
    _resyncAfterAnnouncement = false;
    _pickAfterAnnouncement.reset();

    // The interruption must not count as the end of a track.
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    _record.ended(PlayRecord::Slot::music, play_log::Ending::cut);
    try {
        // A failure to stop is ignored; the announcement is tried anyway.
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    // A stop or a later announcement took the turn meanwhile; this one returns without giving the
    // player back.
    if (!turn)
        co_return;

    try {
        const audio::MediaSource source = co_await _media.resolve(*_venue, announcement.item);
        if (!turn)
            co_return;
        co_await _player->setVolume(1.0);
        if (!turn)
            co_return;
        co_await _player->play(source);
        if (!turn)
            co_return;
        // The screens show the announcement as playing; it has no place on the timeline.
        _nowPlaying = announcement.item;
        _currentPosition.reset();
        // Progress time restarts from the announcement's start.
        _lastProgressAt = _platform.clock.now();
        _record.began(PlayRecord::Slot::announcement, _venue, announcement.item, play_log::Mode::scheduled,
                      _announcementDue(announcement), Duration::zero());
        _notify();
        co_await _awaitAnnouncementEnd(_player.get(), PlaylistTimeUtils::parseDuration(announcement.item.duration),
                                       turn);
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        _log(QStringLiteral("sabit anons çalınamadı: ") + detail::failureText(e));
        if (turn)
            _recordAnnouncementFailure(announcement, detail::failureText(e));
    }
    // After a stop or a newer announcement, the player's hand-back is left to them.
    if (!turn)
        co_return;
    _owner = MainOwner::none;
    // Cleared only if it still shows this announcement, matched by id and type.
    if (_nowPlaying && _nowPlaying->id == announcement.item.id && _nowPlaying->type == announcement.item.type) {
        _nowPlaying.reset();
        _notify();
    }
    co_await _afterAnnouncement(manualCase, resumeItem, resumeAt);
}

QCoro::Task<void> PlayerVm::_afterAnnouncement(bool manualCase, std::optional<PlaylistMediaItem> resumeItem,
                                               Duration resumeAt) {
    // The pick is taken once and cleared, and the resync flag is cleared in either mode.
    const std::optional<int> pick = std::exchange(_pickAfterAnnouncement, std::nullopt);
    _resyncAfterAnnouncement = false;
    // The current mode decides, which may differ from `manualCase` if the mode was switched during
    // the announcement.
    if (_mode == PlayerMode::manual) {
        if (pick && _venue) {
            // A track staff chose during the announcement plays now.
            co_await playManualAt(*_venue, _manualQueue, *pick);
            co_return;
        }
        // Resumes only when the announcement began in manual mode with a track at hand.
        if (!manualCase || !resumeItem || !_venue)
            co_return;
        // The manual track resumes where the announcement cut it.
        _playTurn.renew();
        // A fresh turn for the resume, so a newer request during the resolve or play wins.
        const auto turn = _playTurn.guard();
        try {
            const audio::MediaSource source = co_await _media.resolve(*_venue, *resumeItem);
            if (!turn)
                co_return;
            co_await _player->setVolume(1.0);
            if (!turn)
                co_return;
            co_await _player->play(source, resumeAt);
            if (!turn)
                co_return;
            _owner = MainOwner::music;
            _nowPlaying = resumeItem;
            _isManualPlaying = true;
            // The resumed track is logged as manual with no planned start, beginning at the cut
            // point.
            _record.began(PlayRecord::Slot::music, _venue, *resumeItem, play_log::Mode::manual, QDateTime(), resumeAt);
            _subscribeManualCompletion();
            _notify();
        } catch (const std::exception &e) {
            if (!turn)
                co_return;
            _fail(_playbackFailureText(e));
        }
        co_return;
    }
    // Scheduled playback was stopped meanwhile: nothing resumes, only the screens are told.
    if (_state == ScheduledState::idle) {
        _notify();
        co_return;
    }
    // Scheduled music rejoins the timeline at the live position, as if it had played on.
    co_await _resyncToServerTime();
}

QCoro::Task<void> PlayerVm::_awaitAnnouncementEnd(audio::AudioPlayer *player, Duration length, Liveness::Guard turn) {
    using namespace std::chrono_literals;
    auto alive = _liveness.guard();
    // `ended` is shared by the listeners, the stop handle and the timed wait; `how` is shared too,
    // and only the first report of how it ended is kept.
    OneShot<> ended;
    // How it ended, when the player said so.
    auto how = std::make_shared<std::optional<std::pair<play_log::Ending, QString>>>();
    Subscription completion = player->completions().listen([ended, how](const bool &) mutable {
        if (!*how)
            *how = std::pair{play_log::Ending::completed, QString()};
        ended.fire();
    });
    // Broken off mid-way, it is over too.
    Subscription failure = player->failures().listen([ended, how](const audio::PlaybackError &e) mutable {
        if (!*how)
            *how = std::pair{play_log::Ending::failed, e.reason()};
        ended.fire();
    });
    // A stop (Durdur, unregistering) ends the wait at once.
    _endAnnouncementWait = [ended]() mutable { ended.fire(); };
    // Copied before the wait so the time-out message can still be written if the engine goes
    // during the wait.
    const LineSink log = _platform.log;
    // Waits at most the announced length plus 20 seconds: a 30-second announcement is given up
    // after 50 seconds.
    const bool inTime = co_await ended.wait(_platform.clock, length + 20s);
    if (!inTime)
        playerLog(log, QStringLiteral("sabit anons zamanında bitmedi, devam ediliyor"));
    // Only its own handle is cleared; after a newer turn, the handle may belong to the next
    // announcement.
    if (turn)
        _endAnnouncementWait = nullptr;
    completion.cancel();
    failure.cancel();
    if (!alive)
        co_return;
    // A stop ended its entry already, and renewed the turn.
    if (turn) {
        // Completed or failed as the player reported; with no report, a time-out closes the entry
        // as failed.
        if (*how)
            _record.ended(PlayRecord::Slot::announcement, (*how)->first, (*how)->second);
        else if (!inTime)
            _record.ended(PlayRecord::Slot::announcement, play_log::Ending::failed,
                          QStringLiteral("Anons zamanında bitmedi."));
    }
    // The time-out stops only this announcement's own playback, never music that has started since.
    if (!inTime && turn) {
        try {
            // Stops only the player this announcement used; a failure to stop is ignored.
            co_await player->stop();
        } catch (const std::exception &) {
        }
    }
}

} // namespace dalvira
