#pragma once

#include "core/ports/audio_player.h"

namespace dalvira::audio {

// How the output evens out the loudness of what it plays. The figures are the build's settings.
struct LevellingSettings {
    bool enabled = true;
    double musicTargetLufs = -16.0;
    // Announcements are set this much above music, so that they carry over it.
    double announcementOffsetLu = 3.0;
    // The furthest a measured file is raised or lowered; a near-silent file is not raised into hiss.
    double maxBoostDb = 24.0;
    double maxCutDb = 24.0;
    // No true peak of the output goes above this.
    double peakCeilingDbtp = -1.0;
};

// What the output does to one source's level.
struct Levelling {
    enum class Mode {
        asRecorded, // levelling is off
        gain,       // the loudness is known: a fixed gain, and a peak limiter when the gain would push peaks over
        realTime,   // not known yet: a gentle real-time normaliser aiming at the target, peaks limited
    };
    Mode mode = Mode::asRecorded;
    double targetLufs = 0;
    double gainDb = 0;  // gain mode: the gain applied
    bool limit = false; // gain mode: whether peaks need limiting
    bool operator==(const Levelling &) const = default;
};

// Files quieter than this (the absolute gate of the measurement) have no loudness to speak of: nothing is raised.
inline constexpr double silenceLufs = -70.0;
// A true peak within this of the ceiling after the gain is limited too: the output's resampling can move peaks a
// little.
inline constexpr double peakMarginDb = 0.5;

double targetLufsFor(MediaSource::Role role, const LevellingSettings &settings);
Levelling levellingFor(const MediaSource &source, const LevellingSettings &settings);

} // namespace dalvira::audio
