#pragma once

#include "core/duration.h"
#include "core/stream.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace dalvira::audio {

// Failure to open or play a source; `reason` carries the audio library's own words. `cause` tells whose
// fault it was: the media (a file that cannot be opened or decoded: skip the item), the audio output (no
// device, the sound server gone: nothing is wrong with the item) or neither (superseded, stopped, ...).
class PlaybackError : public std::runtime_error {
public:
    enum class Cause { other, media, output };

    explicit PlaybackError(const QString &reason, Cause cause = Cause::other)
        : std::runtime_error(reason.toStdString()), _reason(reason), _cause(cause) {}
    const QString &reason() const { return _reason; }
    Cause cause() const { return _cause; }

private:
    QString _reason;
    Cause _cause;
};

// How loud a file is, measured over the whole of it (ITU-R BS.1770 / EBU R128).
struct LoudnessFigure {
    double integratedLufs = 0; // integrated loudness, LUFS
    double truePeakDbtp = 0;   // highest true peak, dBTP
    bool operator==(const LoudnessFigure &) const = default;
};

// What to play: a remote link (http, https) or a local file, with what the output needs to bring it to the
// loudness of its kind.
struct MediaSource {
    enum class Kind { url, file };
    // Announcements are set a little louder than music.
    enum class Role { music, announcement };
    Kind kind = Kind::url;
    QString location; // the link, or the file's absolute path
    Role role = Role::music;
    // The media's measured loudness; none while it is not known yet.
    std::optional<LoudnessFigure> loudness = std::nullopt;

    static MediaSource url(const QString &link) { return {Kind::url, link}; }
    static MediaSource file(const QString &path) { return {Kind::file, path}; }
    MediaSource as(Role r) const {
        MediaSource s = *this;
        s.role = r;
        return s;
    }
    MediaSource measured(std::optional<LoudnessFigure> figure) const {
        MediaSource s = *this;
        s.loudness = figure;
        return s;
    }
    bool operator==(const MediaSource &) const = default;
};

enum class PlayerState { stopped, playing, paused, completed, disposed };

// One audio output. Operations run on the main thread; events are delivered there too.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;

    // Opens `source` and starts playing it, from `start` when given. Completes once playback has begun;
    // throws PlaybackError when the source cannot be opened or played (refused scheme, missing file, 404...).
    virtual QCoro::Task<void> play(MediaSource source, std::optional<Duration> start = std::nullopt) = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> pause() = 0;
    virtual QCoro::Task<void> resume() = 0;
    // Completes once playback stands at `position` (the first sound from there), so that a caller aiming at
    // a moving target can tell how long the landing took.
    virtual QCoro::Task<void> seek(Duration position) = 0;
    // Linear volume 0.0–1.0; values outside are clamped.
    virtual QCoro::Task<void> setVolume(double volume) = 0;
    // Stops and releases the output; no event is delivered afterwards.
    virtual void dispose() = 0;

    // Position while playing, about every 200 ms.
    virtual Stream<Duration> positionChanges() const = 0;
    virtual Stream<Duration> durationChanges() const = 0;
    virtual Stream<PlayerState> stateChanges() const = 0;
    // The media played to its end.
    virtual Stream<bool> completions() const = 0;
    // Playback that had begun ended with an error before the media's end (a broken stream, a lost output).
    virtual Stream<PlaybackError> failures() const = 0;
};

// Makes audio players: the engine creates its second player only when a duck-and-play announcement needs it.
class AudioPlayerFactory {
public:
    virtual ~AudioPlayerFactory() = default;
    virtual std::unique_ptr<AudioPlayer> create() = 0;
};

} // namespace dalvira::audio
