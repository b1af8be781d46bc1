#pragma once

#include <QString>

namespace dalvira {

// Compares dotted versions part by part; a part that is not a number counts as 0, a missing part as 0.
// −1 when a is lower, 1 when higher, 0 when equal (1.2 equals 1.2.0).
int compareVersions(const QString &a, const QString &b);

} // namespace dalvira
