#pragma once

// Durations and their text forms. A duration is a signed count of microseconds everywhere: media lengths,
// offsets into a track, timers. Text is how lengths travel through documents (3:07, 1:02:05) and how the
// engine's diagnostic lines show them (0:02:00.000000).

#include <QString>

#include <chrono>
#include <optional>

namespace dalvira {

using Duration = std::chrono::microseconds;

// Duration text: how media lengths travel through the system (3:07, 1:02:05).
class PlaylistTimeUtils {
public:
    // Reads duration text leniently and never fails: one field is seconds, two are minutes and seconds,
    // three are hours, minutes and seconds; a field that is not integer text counts as 0; fields are not
    // limited to a range (1:75 is 135 s); four or more fields, or no text, give zero.
    static Duration parseDuration(const std::optional<QString> &text);
    static Duration parseDuration(const QString &text) { return parseDuration(std::optional<QString>(text)); }

    // Writes duration text: whole seconds, truncated; minutes:ss under an hour, else h:mm:ss.
    static QString formatLength(Duration length);

    // Decimal text padded on the left with "0" to at least two characters.
    static QString twoDigits(qint64 n);
};

// A duration as hours:minutes:seconds.microseconds, as in 0:02:00.000000 (negative: -0:00:01.500000).
QString formatDiagnosticDuration(Duration d);

} // namespace dalvira
