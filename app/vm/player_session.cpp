#include "app/vm/player_session.h"

#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/offline_horizon.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"

namespace dalvira {

PlayerSession::PlayerSession(FirebaseAudioSource &source, VenueVm &venueVm, PlayerPlatform platform, Venue venue)
    : _source(source), _venueVm(venueVm), _platform(std::move(platform)), _venue(std::move(venue)),
      _music(std::make_unique<MusicVm>(source, _platform.clock)), _announcements(std::make_unique<AnnouncementVm>()),
      _player(std::make_unique<PlayerVm>(source, _platform)),
      _horizon(std::make_unique<OfflineHorizon>(source, *_music, *_player, _platform.clock, _platform.cache, _venue)) {
    // Announcements play in manual mode before any track has been chosen.
    _player->setVenue(_venue);
    connect(_music.get(), &MusicVm::changed, this, &PlayerSession::_onScheduleChanged);
    connect(&_venueVm, &VenueVm::changed, this, &PlayerSession::_onVenueChanged);
    connect(_player.get(), &PlayerVm::changed, this, [this] {
        _keepOnAir();
        emit changed();
    });
    connect(_player.get(), &PlayerVm::claimRefused, this, [this] {
        if (!_onAir)
            return;
        _onAir = false;
        emit takenOver();
        emit changed();
    });
    utils::startDetached(_watchSchedule(), QStringLiteral("day schedule"));
}

PlayerSession::~PlayerSession() {
    dispose();
}

void PlayerSession::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _liveness.end();
    _onAir = false;
    _watchRetry.reset();
    disconnect(&_venueVm, nullptr, this, nullptr);
    disconnect(_music.get(), nullptr, this, nullptr);
    disconnect(_player.get(), nullptr, this, nullptr);
    _horizon->dispose();
    _player->dispose();
    _music->dispose();
}

bool PlayerSession::canStart() const {
    return !_onAir && !_starting && !_venueVm.isBlocked() && _player->mode() == PlayerMode::scheduled;
}

bool PlayerSession::canStop() const {
    return (_onAir || _player->isRunning()) && !_starting;
}

std::optional<QString> PlayerSession::silenceReason() const {
    if (!_onAir || _player->mode() != PlayerMode::scheduled)
        return std::nullopt;
    const PlayerVm &p = *_player;
    if (p.nowPlaying())
        return std::nullopt;
    if (_music->error())
        return _music->error();
    if (_scheduleFailure)
        return _scheduleFailure;
    if (p.error())
        return p.error();
    if (!_scheduleOpen || _music->isLoading())
        return waitingForScheduleText;
    if (p.state() == ScheduledState::silent) {
        if (const auto next = p.nextWindowStart()) {
            const QTime at =
                QTime(0, 0).addMSecs(int(std::chrono::duration_cast<std::chrono::milliseconds>(*next).count()));
            return QStringLiteral("Sıradaki yayın %1'de başlayacak.").arg(at.toString(QStringLiteral("HH:mm")));
        }
        // Tracks in the day, every one switched off by staff: a different thing from an empty day.
        return _music->dayTracks().isEmpty() ? nothingPlannedText : nothingSwitchedOnText;
    }
    return std::nullopt;
}

void PlayerSession::goOnAir() {
    if (_disposed || _venueVm.isBlocked())
        return;
    _onAir = true;
    _keepOnAir();
    emit changed();
}

QCoro::Task<void> PlayerSession::goOffAir() {
    auto alive = _liveness.guard();
    _onAir = false;
    emit changed();
    co_await _player->stop();
    if (!alive)
        co_return;
    emit changed();
}

QCoro::Task<void> PlayerSession::setMode(PlayerMode mode) {
    auto alive = _liveness.guard();
    // The engine stops the mode it leaves first: that stop must not start scheduled playback again.
    ++_switchingMode;
    co_await _player->setMode(mode);
    if (!alive)
        co_return;
    --_switchingMode;
    _keepOnAir();
    emit changed();
}

QCoro::Task<void> PlayerSession::playManualAt(int index) {
    co_await _player->playManualAt(_venue, _music->manualTracks(), index);
}

QCoro::Task<void> PlayerSession::shutdown(play_log::Ending ending) {
    auto alive = _liveness.guard();
    _onAir = false;
    _watchRetry.reset();
    co_await _player->stopPlayback(ending);
    if (!alive)
        co_return;
    emit changed();
}

void PlayerSession::_onScheduleChanged() {
    if (_disposed)
        return;
    PlayerVm &p = *_player;
    p.updateScheduledAnnouncements(_music->announcements());
    if (p.mode() == PlayerMode::manual) {
        if (_music->canChangePlaylistSongs())
            p.updateManualQueue(_music->manualTracks());
        else
            // The branch lost the right to choose tracks: back to the plan (rejoined at once while on air).
            utils::startDetached(setMode(PlayerMode::scheduled), QStringLiteral("leave manual mode"));
    } else if (p.isRunning()) {
        utils::startDetached(p.updateSegments(_music->activeSegments(), _music->planId()),
                             QStringLiteral("update segments"));
    }
    _keepOnAir();
    emit changed();
}

void PlayerSession::_onVenueChanged() {
    if (_disposed)
        return;
    if (_venueVm.isBlocked()) {
        // Another computer holds the branch: this one falls silent at once, and stays off air until staff
        // (or the headless player's retries) start it again.
        _onAir = false;
        utils::startDetached(_player->stopPlayback(play_log::Ending::interrupted), QStringLiteral("stop on block"));
    }
    emit changed();
}

void PlayerSession::_keepOnAir() {
    if (_disposed || !_onAir || _starting || _switchingMode > 0 || _venueVm.isBlocked())
        return;
    if (_player->mode() != PlayerMode::scheduled || _player->isRunning() || _player->isLoading())
        return;
    utils::startDetached(_start(), QStringLiteral("start"));
}

QCoro::Task<void> PlayerSession::_start() {
    auto alive = _liveness.guard();
    _starting = true;
    emit changed();
    // The engine stays on air over an empty or not yet loaded day: it joins the plan as soon as the schedule
    // delivers windows.
    co_await _player->start(_venue, _music->activeSegments(), _music->planId(), _music->announcements());
    if (!alive)
        co_return;
    _starting = false;
    if (!_onAir && _player->isRunning())
        co_await _player->stop(); // "Durdur" came while starting
    if (!alive)
        co_return;
    emit changed();
}

QCoro::Task<void> PlayerSession::_watchSchedule() {
    auto alive = _liveness.guard();
    try {
        co_await _music->watch(_venue);
        if (!alive)
            co_return;
        _scheduleOpen = true;
        _scheduleFailure.reset();
    } catch (const std::exception &e) {
        if (!alive)
            co_return;
        // The schedule could not be opened (no server time, say): try again shortly.
        _scheduleFailure = QString::fromUtf8(e.what());
        _watchRetry = _platform.clock.singleShot(
            retryInterval, [this] { utils::startDetached(_watchSchedule(), QStringLiteral("day schedule")); });
    }
    emit changed();
}

} // namespace dalvira
