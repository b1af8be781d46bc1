// Scheduled announcements: one timer per announcement still due today; each either plays over the
// lowered music on a second player or stops the music and resumes it afterwards.
#include "app/vm/player_vm.h"

#include "app/utils/async.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm_internal.h"

#include <QPointer>

namespace dalvira {
void PlayerVm::updateScheduledAnnouncements(QList<ResolvedScheduledAnnouncement> announcements) {
    _announcements = std::move(announcements);
    _rescheduleAnnouncementTimers();
}

void PlayerVm::_rescheduleAnnouncementTimers() {
    using namespace std::chrono_literals;
    // What the previous arming still waited for: a clock correction may have moved it just past.
    const QSet<QString> stillArmed = std::exchange(_armedAnnouncements, {});
    _announcementTimers.clear();
    _announcementDayTimer.reset();
    if (_disposed || !(_isRunning || _mode == PlayerMode::manual))
        return;
    if (_announcements.isEmpty())
        return;
    const QDateTime serverNow = _serverNow();
    const Duration now = detail::timeOfDay(serverNow);
    // Forget what fired before yesterday, so that the record does not grow from day to day.
    for (auto it = _firedAnnouncements.begin(); it != _firedAnnouncements.end();)
        it = it.value() < serverNow.date().addDays(-1) ? _firedAnnouncements.erase(it) : std::next(it);
    // The list can be the coming day's while this engine's server clock, not yet corrected, still reads the
    // day before: the wait below then takes the afternoon's announcements for past. Arming again when the
    // engine's own day begins places them on the right day.
    _announcementDayTimer =
        _platform.clock.singleShot(Duration(24h) - now + 1s, [this] { _rescheduleAnnouncementTimers(); });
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
        // A correction of the clock must not play an announcement a second time.
        if (_firedAnnouncements.contains(key))
            continue;
        if (wait < Duration::zero()) {
            // Its time has passed today; it is not played late, unless it was armed and a correction of the
            // clock moved its time past before its timer fired: then it plays now instead of never.
            if (!stillArmed.contains(key) || wait < -lateAnnouncementLimit)
                continue;
            wait = Duration::zero();
        }
        _armedAnnouncements.insert(key);
        _announcementTimers.push_back(_platform.clock.singleShot(wait, [this, announcement, key, day] {
            _armedAnnouncements.remove(key);
            _firedAnnouncements.insert(key, day);
            utils::startDetached(_fireAnnouncement(announcement), QStringLiteral("announcement"));
        }));
    }
}

QCoro::Task<void> PlayerVm::_fireAnnouncement(ResolvedScheduledAnnouncement announcement) {
    QPointer self(this);
    if (_disposed || !(_isRunning || _mode == PlayerMode::manual))
        co_return;
    if (_isAnnouncementPlaying) {
        _pendingAnnouncements.append(announcement);
        co_return;
    }
    _isAnnouncementPlaying = true;
    try {
        if (announcement.mode == AnnouncementInterruptMode::duckAndPlay)
            co_await _duckAndPlayAnnouncement(announcement);
        else
            co_await _stopAndPlayAnnouncement(announcement);
    } catch (const std::exception &) {
    }
    if (!self || _disposed)
        co_return;
    _isAnnouncementPlaying = false;
    if (!_pendingAnnouncements.isEmpty())
        utils::startDetached(_fireAnnouncement(_pendingAnnouncements.takeFirst()), QStringLiteral("announcement"));
}

QCoro::Task<void> PlayerVm::_duckAndPlayAnnouncement(ResolvedScheduledAnnouncement announcement) {
    QPointer self(this);
    if (!_venue)
        co_return;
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
        const QString link = co_await _source.getStreamUrl(*_venue, announcement.item);
        if (!self || _disposed)
            co_return;
        const audio::MediaSource source = co_await _resolveSource(link, announcement.item);
        if (!self || _disposed)
            co_return;
        co_await _announcementPlayer->play(source);
        if (!self || _disposed)
            co_return;
        co_await _awaitAnnouncementEnd(_announcementPlayer.get(),
                                       PlaylistTimeUtils::parseDuration(announcement.item.duration));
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
    const std::optional<PlaylistMediaItem> resumeItem = manualCase ? manualNowPlaying() : std::nullopt;
    const Duration resumeAt = _position;
    const int token = ++_playToken;

    // The interruption must not count as the end of a track.
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    try {
        co_await _player->stop();
    } catch (const std::exception &) {
    }
    if (!self || _tokenMoved(token))
        co_return;

    try {
        const QString link = co_await _source.getStreamUrl(*_venue, announcement.item);
        if (!self || _tokenMoved(token))
            co_return;
        const audio::MediaSource source = co_await _resolveSource(link, announcement.item);
        if (!self || _tokenMoved(token))
            co_return;
        co_await _player->setVolume(1.0);
        co_await _player->play(source);
        if (!self || _tokenMoved(token))
            co_return;
        _nowPlaying = announcement.item;
        _currentPosition.reset();
        _notify();
        co_await _awaitAnnouncementEnd(_player.get(), PlaylistTimeUtils::parseDuration(announcement.item.duration));
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("sabit anons çalınamadı: ") + detail::failureText(e));
    }
    if (!self || _tokenMoved(token) || !(_isRunning || _mode == PlayerMode::manual))
        co_return;

    if (!manualCase) {
        // Scheduled music rejoins the timeline at the live position, as if it had played on.
        co_await _resyncToServerTime();
        co_return;
    }
    if (!resumeItem || !_venue)
        co_return;
    try {
        const QString link = co_await _source.getStreamUrl(*_venue, *resumeItem);
        if (!self || _tokenMoved(token))
            co_return;
        const audio::MediaSource source = co_await _resolveSource(link, *resumeItem);
        if (!self || _tokenMoved(token))
            co_return;
        co_await _player->setVolume(1.0);
        co_await _player->play(source, resumeAt);
        if (!self || _tokenMoved(token))
            co_return;
        _nowPlaying = resumeItem;
        _isManualPlaying = true;
        _subscribeManualCompletion();
        _notify();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _error = QStringLiteral("Çalma hatası: ") + detail::failureText(e);
        _isManualPlaying = false;
        _notify();
    }
}

QCoro::Task<void> PlayerVm::_awaitAnnouncementEnd(audio::AudioPlayer *player, Duration length) {
    using namespace std::chrono_literals;
    QPointer self(this);
    auto ended = std::make_shared<detail::OneShot>();
    auto timedOut = std::make_shared<bool>(false);
    Subscription completion = player->completions().listen([ended](const bool &) { ended->complete(); });
    const LineSink log = _platform.log;
    TimerHandle limit = _platform.clock.singleShot(length + 20s, [ended, timedOut, log] {
        if (ended->isDone())
            return;
        *timedOut = true;
        playerLog(log, QStringLiteral("sabit anons zamanında bitmedi, devam ediliyor"));
        ended->complete();
    });
    auto untilEnded = detail::waitFor(ended);
    co_await untilEnded;
    limit.cancel();
    completion.cancel();
    if (!self || _disposed)
        co_return;
    if (*timedOut) {
        try {
            co_await player->stop();
        } catch (const std::exception &) {
        }
    }
}

} // namespace dalvira
