#include "app/vm/venue_vm.h"

#include "app/utils/async.h"

#include <QLoggingCategory>
#include <QPointer>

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

constexpr int maxReclaimAttempts = 5;

} // namespace

VenueVm::VenueVm(FirebaseAudioSource &source, DeviceIdentity &identity, prefs::PreferencesStore &prefs, Clock &clock)
    : _source(source), _identity(identity), _prefs(prefs), _clock(clock) {}

VenueVm::~VenueVm() {
    dispose();
}

Duration VenueVm::reclaimDelay(int attempts) {
    using namespace std::chrono_literals;
    static constexpr std::array<Duration, 5> delays{1s, 2s, 4s, 8s, 15s};
    return delays[static_cast<size_t>(std::clamp(attempts, 0, 4))];
}

QCoro::Task<void> VenueVm::loadPersisted() {
    QPointer self(this);
    const auto stored = co_await _prefs.read(preferenceKey);
    if (!self)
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
    emit changed();
    utils::startDetached(_claimOrBlock(*venue), QStringLiteral("claim of the restored branch"));
}

QCoro::Task<bool> VenueVm::registerVenue(QString code) {
    QPointer self(this);
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty()) {
        _error = emptyCode;
        emit changed();
        co_return false;
    }
    _isLoading = true;
    _error.reset();
    emit changed();

    try {
        const auto venue = co_await _source.validateVenueCode(trimmed);
        if (!self)
            co_return false;
        if (!venue) {
            _error = invalidCode;
            _isLoading = false;
            emit changed();
            co_return false;
        }
        const QString deviceId = co_await _identity.getOrCreate();
        if (!self)
            co_return false;
        const ClaimResult result = co_await _source.claimBranch(venue->branchId, deviceId);
        if (!self)
            co_return false;
        if (!result.ok) {
            _error = result.message;
            _isLoading = false;
            emit changed();
            co_return false;
        }
        _venue = venue;
        _isBlocked = false;
        _blockedMessage.reset();
        _watchConnection(*venue, deviceId);
        co_await _persist(*venue);
        if (!self)
            co_return false;
    } catch (const AudioSourceException &e) {
        if (!self)
            co_return false;
        _error = e.message;
        _isLoading = false;
        emit changed();
        co_return false;
    } catch (const std::exception &e) {
        if (!self)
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
    QPointer self(this);
    const QString deviceId = co_await _identity.getOrCreate();
    if (!self || _disposed)
        co_return;
    const ClaimResult result = co_await _source.claimBranch(venue.branchId, deviceId);
    if (!self || _disposed)
        co_return;
    _isBlocked = !result.ok;
    _blockedMessage = result.ok ? std::nullopt : result.message;
    if (result.ok)
        _watchConnection(venue, deviceId);
    emit changed();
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
                                              _cancelReclaim();
                                              _block(connectionEnded);
                                              break;
                                          }
                                      },
                                      [](std::exception_ptr) {
                                          // The state keeps its last value; the listener stays open.
                                      });
}

void VenueVm::_block(const QString &message) {
    // Dropping the subscription from inside its own callback is safe: delivery checks it before every event.
    _connectionSubscription.reset();
    _isBlocked = true;
    _blockedMessage = message;
    emit changed();
}

void VenueVm::_scheduleReclaim(const Venue &venue, const QString &deviceId) {
    if (_reclaimTimer || _disposed)
        return;
    _reclaimTimer = _clock.singleShot(reclaimDelay(_reclaimAttempts), [this, venue, deviceId] {
        utils::startDetached(_reclaim(venue, deviceId), QStringLiteral("re-claim of the branch"));
    });
}

QCoro::Task<void> VenueVm::_reclaim(Venue venue, QString deviceId) {
    QPointer self(this);
    _reclaimTimer.reset();
    const ClaimResult result = co_await _source.claimBranch(venue.branchId, deviceId);
    if (!self || _disposed)
        co_return;
    if (result.ok) {
        _reclaimAttempts = 0;
        co_return;
    }
    _reclaimAttempts += 1;
    if (_reclaimAttempts < maxReclaimAttempts) {
        _scheduleReclaim(venue, deviceId);
        co_return;
    }
    _block(connectionEnded);
}

void VenueVm::_cancelReclaim() {
    _reclaimTimer.reset();
    _reclaimAttempts = 0;
}

QCoro::Task<void> VenueVm::unregister() {
    QPointer self(this);
    _connectionSubscription.reset();
    _cancelReclaim();
    if (_venue) {
        const QString branchId = _venue->branchId;
        const QString deviceId = co_await _identity.getOrCreate();
        if (!self)
            co_return;
        co_await _source.releaseBranch(branchId, deviceId);
        if (!self)
            co_return;
    }
    co_await _prefs.remove(preferenceKey);
    if (!self)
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
    _cancelReclaim();
    _connectionSubscription.reset();
}

} // namespace dalvira
