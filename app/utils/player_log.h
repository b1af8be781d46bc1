#pragma once

#include "core/duration.h"

#include <QString>

#include <functional>

namespace dalvira {

// Where the engine's diagnostic lines go. The real sink writes to standard output; tests record the lines.
using LineSink = std::function<void(const QString &line)>;

LineSink standardOutputSink();

// Writes "[Player] " followed by the message as one line.
void playerLog(const LineSink &sink, const QString &message);

} // namespace dalvira
