#include "app/vm/venue_vm.h"

#include "core/async.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>

Q_LOGGING_CATEGORY(lcVenue, "dalvira.venue", QtWarningMsg)

namespace dalvira {
namespace {

const QString emptyCode = QStringLiteral("Lütfen şube kodunu girin.");
const QString invalidCode = QStringLiteral("Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.");
const QString connectionError = QStringLiteral("Bağlantı hatası. İnternet bağlantınızı kontrol edin.");
const QString connectionEnded =
    QStringLiteral("Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir.");

} // namespace

VenueVm::VenueVm(FirebaseAudioSource &source, DeviceIdentity &identity, prefs::PreferencesStore &prefs, Clock &clock)
    : _source(source), _identity(identity), _prefs(prefs), _clock(clock) {}

VenueVm::~VenueVm() {
    dispose();
}

Duration VenueVm::reclaimDelay(int attempts) {
    using namespace std::chrono_literals;
    static constexpr std::array<Duration, 6> delays{1s, 2s, 4s, 8s, 15s, 30s};
    return delays[static_cast<size_t>(std::clamp(attempts, 0, int(delays.size()) - 1))];
}

QCoro::Task<void> VenueVm::loadPersisted() {
    auto alive = _liveness.guard();
    const auto stored = co_await _prefs.read(preferenceKey);
    if (!alive)
        co_return;
    if (!stored || stored->isEmpty())
        co_return;
    std::optional<Venue> venue;
    try {
        venue = Venue::fromStoredText(*stored);
    } catch (const std::exception &e) {
        qCWarning(lcVenue) << "stored registration unreadable, removing it:" << e.what();
    }
    if (!venue) {
        // A registration that cannot be read is forgotten: the computer starts unregistered.
        co_await _prefs.remove(preferenceKey);
        co_return;
    }
    _venue = venue;
    _venueEpoch = _claimEpoch;
    emit changed();
    utils::startDetached(_claimOrBlock(*venue), QStringLiteral("claim of the restored branch"));
}

QCoro::Task<bool> VenueVm::registerVenue(QString code) {
    auto alive = _liveness.guard();
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty()) {
        _error = emptyCode;
        emit changed();
        co_return false;
    }
    _isLoading = true;
    _error.reset();
    emit changed();
    const quint64 epoch = _claimEpoch;

    try {
        const auto venue = co_await _source.validateVenueCode(trimmed);
        if (!alive)
            co_return false;
        if (!venue) {
            _error = invalidCode;
            _isLoading = false;
            emit changed();
            co_return false;
        }
        const QString deviceId = co_await _identity.getOrCreate();
        if (!alive)
            co_return false;
        const ClaimResult result = co_await _source.claimBranch(venue->branchId, deviceId);
        if (!alive)
            co_return false;
        if (epoch != _claimEpoch) {
            // Forgotten while the claim ran: the registration does not happen.
            _isLoading = false;
            emit changed();
            co_await _dropStaleClaim(venue->branchId, deviceId, result);
            co_return false;
        }
        if (!result.ok) {
            _error = result.message;
            _isLoading = false;
            emit changed();
            co_return false;
        }
        _venue = venue;
        _venueEpoch = _claimEpoch;
        _isBlocked = false;
        _blockedMessage.reset();
        _watchConnection(*venue, deviceId);
        co_await _persist(*venue);
        if (!alive)
            co_return false;
    } catch (const AudioSourceException &e) {
        if (!alive)
            co_return false;
        _error = e.message;
        _isLoading = false;
        emit changed();
        co_return false;
    } catch (const std::exception &e) {
        if (!alive)
            co_return false;
        qCWarning(lcVenue) << "registration failed:" << e.what();
        _error = connectionError;
        _isLoading = false;
        emit changed();
        co_return false;
    }
    _isLoading = false;
    emit changed();
    co_return true;
}

QCoro::Task<void> VenueVm::retryClaim() {
    if (!_venue)
        co_return;
    co_await _claimOrBlock(*_venue);
}

QCoro::Task<void> VenueVm::_persist(Venue venue) {
    co_await _prefs.write(preferenceKey, venue.toStoredText());
}

QCoro::Task<void> VenueVm::_claimOrBlock(Venue venue) {
    auto alive = _liveness.guard();
    const quint64 epoch = _claimEpoch;
    const QString deviceId = co_await _identity.getOrCreate();
    if (!alive || epoch != _claimEpoch)
        co_return;
    const ClaimResult result = co_await _source.claimBranch(venue.branchId, deviceId);
    if (!alive)
        co_return;
    if (epoch != _claimEpoch) {
        co_await _dropStaleClaim(venue.branchId, deviceId, result);
        co_return;
    }
    if (result.ok) {
        _isBlocked = false;
        _blockedMessage.reset();
        _watchConnection(venue, deviceId);
    } else if (!result.connectionFailed) {
        _block(result.message); // refused: another device holds the branch
        co_return;
    } else if (_isBlocked) {
        // Staff retried a branch taken over elsewhere, without a connection: it stays blocked and says why.
        _blockedMessage = result.message;
    } else {
        // No connection (at start-up): not a take-over, so the computer goes on playing and claims again with
        // the back-off until the claim gets through.
        _scheduleReclaim(venue, deviceId);
    }
    emit changed();
}

QCoro::Task<void> VenueVm::_dropStaleClaim(QString branchId, QString deviceId, ClaimResult result) {
    // A claim that got through after its branch was forgotten holds it for nobody. A registration of the
    // same branch made since then owns the claim and keeps it.
    const bool registeredAgain = _venue && _venue->branchId == branchId && _venueEpoch == _claimEpoch;
    if (!result.ok || registeredAgain)
        co_return;
    co_await _source.releaseBranch(branchId, deviceId);
}

void VenueVm::_watchConnection(const Venue &venue, const QString &deviceId) {
    _connectionSubscription.reset();
    _cancelReclaim();
    if (_disposed)
        return;
    _connectionSubscription = _source.watchConnection(venue.branchId, deviceId)
                                  .listen(
                                      [this, venue, deviceId](const ConnectionStatus &status) {
                                          switch (status) {
                                          case ConnectionStatus::owned:
                                              _cancelReclaim();
                                              if (_isBlocked) {
                                                  _isBlocked = false;
                                                  _blockedMessage.reset();
                                                  emit changed();
                                              }
                                              break;
                                          case ConnectionStatus::released:
                                              _scheduleReclaim(venue, deviceId);
                                              break;
                                          case ConnectionStatus::takenOver:
                                              _block(connectionEnded);
                                              break;
                                          }
                                      },
                                      [](std::exception_ptr) {
                                          // The state keeps its last value; the listener stays open.
                                      });
}

void VenueVm::_block(std::optional<QString> message) {
    // Dropping the subscription from inside its own callback is safe: delivery checks it before every event.
    _cancelReclaim();
    _connectionSubscription.reset();
    _isBlocked = true;
    _blockedMessage = message;
    emit changed();
}

void VenueVm::_scheduleReclaim(const Venue &venue, const QString &deviceId) {
    // A blocked branch is claimed again only when staff retry.
    if (_reclaimTimer || _disposed || _isBlocked)
        return;
    const quint64 epoch = _claimEpoch;
    _reclaimTimer = _clock.singleShot(reclaimDelay(_reclaimAttempts), [this, venue, deviceId, epoch] {
        utils::startDetached(_reclaim(venue, deviceId, epoch), QStringLiteral("re-claim of the branch"));
    });
}

QCoro::Task<void> VenueVm::_reclaim(Venue venue, QString deviceId, quint64 epoch) {
    auto alive = _liveness.guard();
    _reclaimTimer.reset();
    const ClaimResult result = co_await _source.claimBranch(venue.branchId, deviceId);
    if (!alive)
        co_return;
    if (epoch != _claimEpoch) {
        co_await _dropStaleClaim(venue.branchId, deviceId, result);
        co_return;
    }
    if (_isBlocked)
        co_return; // taken over while the claim ran
    if (result.ok) {
        _reclaimAttempts = 0;
        // After a start without a connection nothing watches the branch yet; otherwise the stream reports
        // "owned" once the presence record shows this device again.
        if (!_connectionSubscription)
            _watchConnection(venue, deviceId);
        co_return;
    }
    if (!result.connectionFailed) {
        _block(result.message);
        co_return;
    }
    // A lost connection never blocks: try again, at most every 30 s.
    _reclaimAttempts += 1;
    _scheduleReclaim(venue, deviceId);
}

void VenueVm::_cancelReclaim() {
    _reclaimTimer.reset();
    _reclaimAttempts = 0;
}

QCoro::Task<void> VenueVm::unregister() {
    auto alive = _liveness.guard();
    ++_claimEpoch; // claims still in flight let go of what they get
    _connectionSubscription.reset();
    _cancelReclaim();
    if (_venue) {
        const QString branchId = _venue->branchId;
        const QString deviceId = co_await _identity.getOrCreate();
        if (!alive)
            co_return;
        co_await _source.releaseBranch(branchId, deviceId);
        if (!alive)
            co_return;
    }
    co_await _prefs.remove(preferenceKey);
    if (!alive)
        co_return;
    _venue.reset();
    _error.reset();
    _isBlocked = false;
    _blockedMessage.reset();
    emit changed();
}

void VenueVm::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _liveness.end();
    ++_claimEpoch;
    _cancelReclaim();
    _connectionSubscription.reset();
}

} // namespace dalvira
