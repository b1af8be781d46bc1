#pragma once

#include "app/services/firebase_audio_source.h"
#include "core/liveness.h"
#include "core/ports/clock.h"

#include <QDateTime>
#include <QObject>

#include <qcoro/qcorotask.h>

namespace dalvira {

// The backend's wall clock as the engine keeps it: the computer's clock corrected by the offset the time
// service last gave. Times come out on the fixed offset UTC+03:00, so their calendar fields read the plan's
// clock whatever the computer's zone, and no daylight-saving gap can make them invalid.
class ServerClock : public QObject {
    Q_OBJECT

public:
    ServerClock(FirebaseAudioSource &source, Clock &clock);

    QDateTime now() const;
    // Asks the time service. Until it has answered once, the computer's own clock stands in for it; once it
    // has, a later answer from the computer's clock (the service unreachable) leaves the offset alone.
    QCoro::Task<void> sync();

    Duration offset() const { return _offset; }
    // The offset came from the time service at least once.
    bool fromTimeService() const { return _fromTimeService; }
    // The last sync reached the time service: the offset is current, not one kept from before.
    bool lastSyncReachedService() const { return _lastReached; }

private:
    FirebaseAudioSource &_source;
    Clock &_clock;
    Duration _offset{0};
    bool _fromTimeService = false;
    bool _lastReached = false;
    Liveness _liveness; // declared last
};

} // namespace dalvira
