#include "core/loudness.h"

#include <algorithm>
#include <cmath>

namespace dalvira::audio {

double targetLufsFor(MediaSource::Role role, const LevellingSettings &settings) {
    return role == MediaSource::Role::announcement ? settings.musicTargetLufs + settings.announcementOffsetLu
                                                   : settings.musicTargetLufs;
}

Levelling levellingFor(const MediaSource &source, const LevellingSettings &settings) {
    if (!settings.enabled)
        return {};
    Levelling levelling;
    levelling.targetLufs = targetLufsFor(source.role, settings);
    if (!source.loudness) {
        levelling.mode = Levelling::Mode::realTime;
        return levelling;
    }
    levelling.mode = Levelling::Mode::gain;
    const double measured = source.loudness->integratedLufs;
    // A figure that is not a number (a damaged index row) or silence leaves the level alone.
    if (std::isfinite(measured) && measured > silenceLufs)
        levelling.gainDb =
            std::clamp(levelling.targetLufs - measured, -std::abs(settings.maxCutDb), std::abs(settings.maxBoostDb));
    const double peak = source.loudness->truePeakDbtp;
    // An unknown peak is limited to be safe.
    levelling.limit = !std::isfinite(peak) || peak + levelling.gainDb > settings.peakCeilingDbtp - peakMarginDb;
    return levelling;
}

} // namespace dalvira::audio
