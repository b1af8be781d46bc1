#include "app/headless/headless_player.h"

#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"

namespace dalvira {

namespace {

const QString notRegisteredText =
    QStringLiteral("Bu bilgisayar bir şubeye kayıtlı değil. Kayıt için --code ŞUBE_KODU ile başlatın.");
const QString blockedDefaultText = QStringLiteral("Bu şube başka bir cihazda aktif.");

bool pending(const std::optional<TimerHandle> &timer) {
    return timer && timer->isActive();
}

} // namespace

void dalviraEvent(const LineSink &sink, const QString &event, const QString &details) {
    if (!sink)
        return;
    sink(details.isEmpty() ? QStringLiteral("[Dalvira] ") + event
                           : QStringLiteral("[Dalvira] ") + event + QStringLiteral(": ") + details);
}

HeadlessPlayer::HeadlessPlayer(FirebaseAudioSource &source, VenueVm &venueVm, MaintenanceVm &maintenanceVm,
                               PlayerPlatform platform, HeadlessOptions options, LineSink events)
    : _source(source), _venueVm(venueVm), _maintenanceVm(maintenanceVm), _platform(std::move(platform)),
      _options(std::move(options)), _events(std::move(events)) {
    connect(&_venueVm, &VenueVm::changed, this, &HeadlessPlayer::_reevaluate);
    connect(&_maintenanceVm, &MaintenanceVm::changed, this, &HeadlessPlayer::_reevaluate);
    _reevaluate();
}

HeadlessPlayer::~HeadlessPlayer() {
    _liveness.end();
    _shutDown = true;
    disconnect(&_venueVm, nullptr, this, nullptr);
    disconnect(&_maintenanceVm, nullptr, this, nullptr);
    _registerRetry.reset();
    _claimRetry.reset();
    _session.reset();
}

PlayerVm *HeadlessPlayer::playerVm() const {
    return _session ? &_session->player() : nullptr;
}

MusicVm *HeadlessPlayer::musicVm() const {
    return _session ? &_session->music() : nullptr;
}

QCoro::Task<void> HeadlessPlayer::shutdown() {
    auto alive = _liveness.guard();
    _shutDown = true;
    _registerRetry.reset();
    _claimRetry.reset();
    if (_session) {
        try {
            co_await _session->shutdown(play_log::Ending::interrupted);
        } catch (const std::exception &) {
            // The engine is disposed below whatever the player said.
        }
        if (!alive)
            co_return;
    }
    _closeSession();
}

void HeadlessPlayer::_reevaluate() {
    if (_shutDown)
        return;
    // Maintenance keeps unregistered computers from registering; a registered one plays on through it.
    const auto &venue = _venueVm.venue();
    if (!venue) {
        _closeSession();
        _claimRetry.reset();
        if (_options.code && !_registering && !pending(_registerRetry) && !_venueVm.isLoading() &&
            !_maintenanceVm.isUnderMaintenance())
            utils::startDetached(_register(*_options.code), QStringLiteral("headless registration"));
        _report();
        return;
    }
    _registerRetry.reset();
    if (!_session || _session->venue().branchId != venue->branchId) {
        _closeSession();
        _openSession(*venue);
    }
    if (_venueVm.isBlocked()) {
        if (!_claimRetry) {
            // Nobody is there to press "Tekrar Dene": claim again until the branch is free.
            _claimRetry = _platform.clock.periodic(retryInterval, [this] {
                utils::startDetached(_venueVm.retryClaim(), QStringLiteral("headless claim retry"));
            });
        }
    } else {
        _claimRetry.reset();
        // --autostart presses "Başlat" at start, and again once a claim succeeds after a take-over.
        if (_options.autostart && !_session->isOnAir())
            _session->goOnAir();
    }
    _report();
}

void HeadlessPlayer::_openSession(const Venue &venue) {
    _session = std::make_unique<PlayerSession>(_source, _venueVm, _platform, venue);
    connect(_session.get(), &PlayerSession::changed, this, &HeadlessPlayer::_report);
    connect(_session.get(), &PlayerSession::takenOver, this, [this] {
        // The watchdog found the branch held elsewhere: claim until it is free, then play again.
        if (_options.autostart && !_claimRetry)
            _claimRetry = _platform.clock.periodic(retryInterval, [this] {
                utils::startDetached(_venueVm.retryClaim(), QStringLiteral("headless claim retry"));
            });
    });
}

void HeadlessPlayer::_closeSession() {
    if (!_session)
        return;
    disconnect(_session.get(), nullptr, this, nullptr);
    _session.reset();
    if (_heard == Heard::playing || _heard == Heard::silent) {
        _heard = Heard::stopped;
        _heardItemId.clear();
        dalviraEvent(_events, QStringLiteral("stopped"));
    }
    _scheduleError.reset();
    _playerError.reset();
}

QCoro::Task<void> HeadlessPlayer::_register(QString code) {
    auto alive = _liveness.guard();
    _registering = true;
    bool ok = false;
    try {
        ok = co_await _venueVm.registerVenue(code);
    } catch (const std::exception &) {
        // The view model reports its own failures; anything else counts as a failed attempt.
    }
    if (!alive || _shutDown)
        co_return;
    _registering = false;
    if (!ok) {
        // A refused or failed registration is tried again until it succeeds.
        _registerRetry = _platform.clock.singleShot(retryInterval, [this] { _reevaluate(); });
    }
    _reevaluate();
}

void HeadlessPlayer::_reportError(std::optional<QString> &last, const std::optional<QString> &current) {
    if (current && current != last)
        dalviraEvent(_events, QStringLiteral("error"), *current);
    last = current;
}

void HeadlessPlayer::_report() {
    const bool maintenance = _maintenanceVm.isUnderMaintenance();
    if (_reportedMaintenance != maintenance) {
        if (maintenance || _reportedMaintenance)
            dalviraEvent(_events, QStringLiteral("maintenance"),
                         maintenance ? QStringLiteral("on") : QStringLiteral("off"));
        _reportedMaintenance = maintenance;
    }

    const auto &venue = _venueVm.venue();
    if (venue) {
        if (_reportedBranch != venue->branchId) {
            dalviraEvent(_events, QStringLiteral("registered"),
                         venue->branchName.isEmpty() ? venue->branchId : venue->branchName);
            _reportedBranch = venue->branchId;
        }
    } else {
        if (_reportedBranch)
            dalviraEvent(_events, QStringLiteral("unregistered"));
        _reportedBranch.reset();
        if (!_options.code && !_reportedUnregistered) {
            dalviraEvent(_events, QStringLiteral("error"), notRegisteredText);
            _reportedUnregistered = true;
        }
    }
    // A registration attempt clears the message while it runs; only a settled message counts.
    if (!_venueVm.isLoading())
        _reportError(_venueError, _venueVm.error());

    const bool blocked = venue && _venueVm.isBlocked();
    if (blocked != _reportedBlocked) {
        if (blocked)
            dalviraEvent(_events, QStringLiteral("blocked"), _venueVm.blockedMessage().value_or(blockedDefaultText));
        else
            dalviraEvent(_events, QStringLiteral("unblocked"));
        _reportedBlocked = blocked;
    }

    if (!_session)
        return;
    const MusicVm &music = _session->music();
    if (!music.isLoading())
        _reportError(_scheduleError, music.error());
    // A document of the day that cannot be read: the rest plays on, and whoever reads the output learns which.
    if (music.warning() != _scheduleWarning) {
        if (music.warning())
            dalviraEvent(_events, QStringLiteral("warning"), *music.warning());
        _scheduleWarning = music.warning();
    }
    // The backend cannot be reached and the plan kept on this computer is in force, or it answers again.
    if (!music.isLoading()) {
        const bool offline = music.isFromCache();
        if (_reportedOffline != offline) {
            if (offline || _reportedOffline)
                dalviraEvent(_events, offline ? QStringLiteral("offline") : QStringLiteral("online"));
            _reportedOffline = offline;
        }
    }
    const PlayerVm &player = _session->player();
    if (!player.isLoading())
        _reportError(_playerError, player.error());

    // "playing" names what is on the main player now; "silent" says why nothing is while on air.
    const bool active = _session->isOnAir() || player.isRunning() || player.isManualPlaying();
    if (active && player.nowPlaying()) {
        const PlaylistMediaItem &item = *player.nowPlaying();
        if (_heard != Heard::playing || _heardItemId != item.id) {
            _heard = Heard::playing;
            _heardItemId = item.id;
            dalviraEvent(_events, QStringLiteral("playing"), item.id + QLatin1Char(' ') + item.title);
        }
    } else if (active && (player.isRunning() || _session->isOnAir())) {
        // Settled states only: a start or a join under way, or a day still loading, is not silence yet.
        const auto why = _session->silenceReason();
        const bool settled = player.state() == ScheduledState::silent || player.state() == ScheduledState::waiting;
        if (!why || !settled || player.isLoading() || music.isLoading())
            return;
        const QString reason = *why;
        if (_heard != Heard::silent || reason != _silenceReason) {
            _heard = Heard::silent;
            _heardItemId.clear();
            _silenceReason = reason;
            dalviraEvent(_events, QStringLiteral("silent"), reason);
        }
    } else if (!active && (_heard == Heard::playing || _heard == Heard::silent)) {
        _heard = Heard::stopped;
        _heardItemId.clear();
        dalviraEvent(_events, QStringLiteral("stopped"));
    }
}

} // namespace dalvira
