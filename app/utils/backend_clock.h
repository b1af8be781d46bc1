#pragma once

// The backend's wall clock: the fixed offset UTC+03:00, whatever the computer's own zone. Server time and every
// time of a plan (windows, fire times, the specific date) are held on it as date-times with that fixed offset,
// so that no daylight-saving gap or overlap of the computer's zone can shift them or make them invalid.

#include <QDate>
#include <QDateTime>

namespace dalvira {

inline constexpr int backendUtcOffsetSeconds = 3 * 3600;

// `instant` as the backend's clock reads it: the same instant, with the fixed offset.
QDateTime onBackendClock(const QDateTime &instant);
// Midnight of `day` on the backend's clock.
QDateTime backendMidnight(QDate day);
// The calendar date the backend's clock shows at `instant`.
QDate backendDate(const QDateTime &instant);

} // namespace dalvira
