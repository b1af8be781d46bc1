#pragma once

#include "platform/clock/clock.h"

#include <QString>

#include <functional>

namespace dalvira {

// Where the engine's diagnostic lines go. The real sink writes to standard output; tests record the lines.
using LineSink = std::function<void(const QString &line)>;

LineSink standardOutputSink();

// Writes "[Player] " followed by the message as one line.
void playerLog(const LineSink &sink, const QString &message);

// A duration as hours:minutes:seconds.microseconds, as in 0:02:00.000000 (negative: -0:00:01.500000).
QString formatDiagnosticDuration(Duration d);

} // namespace dalvira
