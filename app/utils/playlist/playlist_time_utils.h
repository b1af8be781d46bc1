#pragma once

#include "platform/clock/clock.h"

#include <QString>

#include <optional>

namespace dalvira {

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
    static QString _two(qint64 n);
};

} // namespace dalvira
