#pragma once

// Helpers shared by the engine's source files.

#include "app/services/audio_source.h"
#include "core/ports/audio_player.h"
#include "core/ports/clock.h"

#include <QDateTime>
#include <QString>

#include <exception>

namespace dalvira::detail {

// The time of day on a date-time's clock fields: a local daylight-saving change never moves a window.
inline Duration timeOfDay(const QDateTime &t) {
    return std::chrono::milliseconds(t.time().msecsSinceStartOfDay());
}

// The words of a failure as people should read them: the backend's sentence or the audio library's reason.
inline QString failureText(const std::exception &e) {
    if (auto *a = dynamic_cast<const AudioSourceException *>(&e))
        return a->message;
    if (auto *p = dynamic_cast<const audio::PlaybackError *>(&e))
        return p->reason();
    return QString::fromUtf8(e.what());
}

} // namespace dalvira::detail
