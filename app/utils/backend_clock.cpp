#include "app/utils/backend_clock.h"

namespace dalvira {

QDateTime onBackendClock(const QDateTime &instant) {
    return instant.toOffsetFromUtc(backendUtcOffsetSeconds);
}

QDateTime backendMidnight(QDate day) {
    return QDateTime(day, QTime(0, 0), Qt::OffsetFromUTC, backendUtcOffsetSeconds);
}

QDate backendDate(const QDateTime &instant) {
    return onBackendClock(instant).date();
}

} // namespace dalvira
