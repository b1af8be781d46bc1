#pragma once

#include "app/model/venue_model.h"
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/preferences_store.h"
#include "core/stream.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace dalvira {

// The branch this computer is registered to: registration, the stored registration, and the exclusive
// claim on the branch with its re-claim back-off. Only a take-over blocks (a claim refused because another
// device holds the branch, or the presence record naming another device); a claim that fails for lack of a
// connection is tried again with the back-off, for as long as it takes, while playback goes on.
// Unregistering wins over any claim still in flight. Notifies through changed().
class VenueVm : public QObject {
    Q_OBJECT

public:
    static inline const QString preferenceKey = QStringLiteral("sorvane_client.venue");

    VenueVm(FirebaseAudioSource &source, DeviceIdentity &identity, prefs::PreferencesStore &prefs, Clock &clock);
    ~VenueVm() override;

    const std::optional<Venue> &venue() const { return _venue; }
    bool isRegistered() const { return _venue.has_value(); }
    bool isLoading() const { return _isLoading; }
    const std::optional<QString> &error() const { return _error; }
    bool isBlocked() const { return _isBlocked; }
    const std::optional<QString> &blockedMessage() const { return _blockedMessage; }

    QCoro::Task<void> loadPersisted();
    QCoro::Task<bool> registerVenue(QString code);
    QCoro::Task<void> retryClaim();
    QCoro::Task<void> unregister();
    void dispose();

    // The delay before a re-claim after `attempts` failed ones in a row: 1, 2, 4, 8, 15 s, then 30 s.
    static Duration reclaimDelay(int attempts);

signals:
    void changed();

private:
    QCoro::Task<void> _persist(Venue venue);
    QCoro::Task<void> _claimOrBlock(Venue venue);
    void _watchConnection(const Venue &venue, const QString &deviceId);
    void _scheduleReclaim(const Venue &venue, const QString &deviceId);
    QCoro::Task<void> _reclaim(Venue venue, QString deviceId, quint64 epoch);
    QCoro::Task<void> _dropStaleClaim(QString branchId, QString deviceId, ClaimResult result);
    void _cancelReclaim();
    // Blocks the computer: no watching and no re-claim until staff retry.
    void _block(std::optional<QString> message);

    FirebaseAudioSource &_source;
    DeviceIdentity &_identity;
    prefs::PreferencesStore &_prefs;
    Clock &_clock;

    std::optional<Venue> _venue;
    bool _isLoading = false;
    std::optional<QString> _error;
    bool _isBlocked = false;
    std::optional<QString> _blockedMessage;
    std::optional<Subscription> _connectionSubscription;
    std::optional<TimerHandle> _reclaimTimer;
    int _reclaimAttempts = 0;
    // Moves on when the branch is forgotten (unregister, dispose): a claim started under an older number
    // belongs to a branch this computer has let go of and must not hold it.
    quint64 _claimEpoch = 0;
    quint64 _venueEpoch = 0; // the epoch in which _venue was set
    bool _disposed = false;
    Liveness _liveness; // ends at dispose(); declared last
};

} // namespace dalvira
