#pragma once

#include "core/ports/audio_player.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace dalvira::audio {

// A file whose loudness cannot be measured (missing, not audio, no audio stream).
class MeasurementError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Measures how loud a media file is, away from the main thread and from playback. Called on the main thread;
// the answer comes back there.
class LoudnessMeter {
public:
    virtual ~LoudnessMeter() = default;
    // The integrated loudness and true peak of the whole file at `path`; throws MeasurementError.
    virtual QCoro::Task<LoudnessFigure> measure(QString path) = 0;
};

} // namespace dalvira::audio
