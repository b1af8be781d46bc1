#include "platform/audio/mpv_audio_player.h"

#include "core/one_shot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>

#include <mpv/client.h>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcMpv, "dalvira.audio.mpv", QtWarningMsg)

namespace dalvira::audio {

namespace {

using namespace std::chrono_literals;

// Positions are reported no more often than this while playing.
constexpr auto positionInterval = 200ms;
// A play is given this long on top of mpv's own network time-out before it is abandoned.
constexpr auto openingGrace = 5s;
// The longest a seek waits for playback to restart at its target.
constexpr auto seekLandingLimit = 2s;
// Error lines of mpv kept to explain a failed play.
constexpr int maxReasonLines = 3;

// Runs `fn` on the main thread's event loop on a later turn, in the order of posting.
void post(std::function<void()> fn) {
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// One outstanding answer from mpv: a command reply or the beginning of a playback.
using Completion = OneShot<>;

// Settles a completion; the first answer counts. A coroutine already waiting resumes on a later turn of the
// event loop, never inside mpv's event handling or inside the call that settled it; when nobody waits yet the
// answer is simply kept for the wait that follows.
void settle(Completion c, std::optional<QString> failure, PlaybackError::Cause cause = PlaybackError::Cause::other) {
    auto answer = [c, failure = std::move(failure), cause]() mutable {
        if (failure)
            c.fail(PlaybackError(*failure, cause));
        else
            c.fire();
    };
    if (c.hasWaiters())
        post(std::move(answer));
    else
        answer();
}

// Whose fault an error of mpv's is: the output's (no device, no sound server), the media's (the file cannot
// be opened or decoded) or neither.
PlaybackError::Cause causeOf(int mpvError) {
    switch (mpvError) {
    case MPV_ERROR_AO_INIT_FAILED:
        return PlaybackError::Cause::output;
    case MPV_ERROR_LOADING_FAILED:
    case MPV_ERROR_UNKNOWN_FORMAT:
    case MPV_ERROR_NOTHING_TO_PLAY:
        return PlaybackError::Cause::media;
    default:
        return PlaybackError::Cause::other;
    }
}

double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

Duration fromSeconds(double s) {
    return Duration(std::llround(s * 1e6));
}

QByteArray secondsText(Duration d) {
    return QByteArray::number(seconds(d), 'f', 6);
}

// What mpv is given for a source, and how it may be shown in messages (a link without its query, which
// may carry a signature).
struct Target {
    QByteArray location;
    QString shown;
    QString secret; // part of the link that must never appear in a message
};

Target localFileTarget(const QString &path) {
    if (path.isEmpty())
        throw PlaybackError(QStringLiteral("no file given"), PlaybackError::Cause::media);
    const QFileInfo info(path);
    if (!info.exists())
        throw PlaybackError(QStringLiteral("file not found: %1").arg(path), PlaybackError::Cause::media);
    if (!info.isFile())
        throw PlaybackError(QStringLiteral("not a regular file: %1").arg(path), PlaybackError::Cause::media);
    if (!info.isReadable())
        throw PlaybackError(QStringLiteral("file not readable: %1").arg(path), PlaybackError::Cause::media);
    // An absolute path always starts with '/', so mpv never reads it as an option, "-" or a protocol.
    const QString absolute = info.absoluteFilePath();
    return {QFile::encodeName(absolute), absolute, {}};
}

Target targetFor(const MediaSource &source) {
    if (source.kind == MediaSource::Kind::file)
        return localFileTarget(source.location);
    const QUrl url(source.location, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || scheme.isEmpty())
        throw PlaybackError(QStringLiteral("not a playable link (only http, https and file links are played)"),
                            PlaybackError::Cause::media);
    if (scheme == QLatin1String("file")) {
        if (!url.host().isEmpty() && url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            throw PlaybackError(QStringLiteral("file links to another host are not played"),
                                PlaybackError::Cause::media);
        return localFileTarget(url.toLocalFile());
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw PlaybackError(
            QStringLiteral("refused link scheme \"%1\" (only http, https and file links are played)").arg(scheme),
            PlaybackError::Cause::media);
    if (url.host().isEmpty())
        throw PlaybackError(QStringLiteral("link without a host"), PlaybackError::Cause::media);
    const QString shown =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    return {url.toString(QUrl::FullyEncoded).toUtf8(), shown, url.query(QUrl::FullyEncoded)};
}

// mpv node trees for the command API: arguments go to mpv as separate strings, never parsed as options.
class NodeArray {
public:
    explicit NodeArray(QList<QByteArray> args) : _args(std::move(args)), _items(_args.size()) {
        for (qsizetype i = 0; i < _args.size(); ++i) {
            _items[i].format = MPV_FORMAT_STRING;
            _items[i].u.string = _args[i].data();
        }
        _list.num = int(_items.size());
        _list.values = _items.data();
        _list.keys = nullptr;
        _root.format = MPV_FORMAT_NODE_ARRAY;
        _root.u.list = &_list;
    }
    NodeArray(const NodeArray &) = delete;
    NodeArray &operator=(const NodeArray &) = delete;
    mpv_node *node() { return &_root; }

private:
    QList<QByteArray> _args;
    std::vector<mpv_node> _items;
    mpv_node_list _list{};
    mpv_node _root{};
};

class NodeMap {
public:
    void add(QByteArray key, QByteArray value) {
        _keys.push_back(std::move(key));
        _strings.push_back(std::move(value));
        _sub.push_back(nullptr);
    }
    void add(QByteArray key, NodeMap *map) {
        _keys.push_back(std::move(key));
        _strings.push_back({});
        _sub.push_back(map);
    }
    mpv_node *node() {
        _keyPtrs.clear();
        _values.assign(_keys.size(), mpv_node{});
        for (std::size_t i = 0; i < _keys.size(); ++i) {
            _keyPtrs.push_back(_keys[i].data());
            if (_sub[i]) {
                _values[i] = *_sub[i]->node();
            } else {
                _values[i].format = MPV_FORMAT_STRING;
                _values[i].u.string = _strings[i].data();
            }
        }
        _list.num = int(_keys.size());
        _list.values = _values.data();
        _list.keys = _keyPtrs.data();
        _root.format = MPV_FORMAT_NODE_MAP;
        _root.u.list = &_list;
        return &_root;
    }

private:
    std::vector<QByteArray> _keys;
    std::vector<QByteArray> _strings;
    std::vector<NodeMap *> _sub;
    std::vector<char *> _keyPtrs;
    std::vector<mpv_node> _values;
    mpv_node_list _list{};
    mpv_node _root{};
};

} // namespace

namespace detail {

// The mpv handle and everything that follows one player's media. Shared with the player's coroutines, so a
// player destroyed while a call waits leaves them a live (disposed) session to finish against.
class MpvSession final : public std::enable_shared_from_this<MpvSession> {
public:
    Broadcaster<Duration> positions;
    Broadcaster<Duration> durations;
    Broadcaster<PlayerState> states;
    Broadcaster<bool> completions;
    Broadcaster<PlaybackError> failures;

    static std::shared_ptr<MpvSession> create(const MpvAudioOptions &options) {
        auto session = std::shared_ptr<MpvSession>(new MpvSession(options));
        session->start(options);
        return session;
    }

    ~MpvSession() { dispose(); }

    static QCoro::Task<void> play(std::shared_ptr<MpvSession> self, MediaSource source, std::optional<Duration> start) {
        if (self->_disposed)
            throw PlaybackError(QStringLiteral("player disposed"));
        const Completion done = self->beginPlay(targetFor(source), start, levellingFor(source, self->_levelling));
        co_await done.wait();
    }

    static QCoro::Task<void> stop(std::shared_ptr<MpvSession> self) {
        if (self->_disposed)
            co_return;
        self->newGeneration(QStringLiteral("stopped before playback began"));
        self->setState(PlayerState::stopped);
        const Completion done = self->command({"stop"});
        co_await done.wait();
    }

    static QCoro::Task<void> setPaused(std::shared_ptr<MpvSession> self, bool paused) {
        if (self->_disposed)
            co_return;
        int flag = paused ? 1 : 0;
        const Completion done = self->setProperty("pause", MPV_FORMAT_FLAG, &flag);
        co_await done.wait();
    }

    static QCoro::Task<void> seek(std::shared_ptr<MpvSession> self, Duration position) {
        if (self->_disposed)
            co_return;
        position = std::max(position, Duration::zero());
        // mpv answers the command at once; the sound stands at the new position only when playback restarts
        // there, after the demuxer and the filters (a normaliser's look-ahead) are filled again. The seek ends
        // then, so that a caller who aims at a moving target sees how long the landing took.
        const Completion landed = self->awaitLanding();
        const Completion done = self->command({"seek", secondsText(position), "absolute"});
        // The position after the seek is reported as soon as playback restarts there.
        self->_positionClock.invalidate();
        self->_seekTarget = position;
        co_await done.wait();
        co_await landed.wait();
    }

    static QCoro::Task<void> setVolume(std::shared_ptr<MpvSession> self, double volume) {
        if (self->_disposed)
            co_return;
        double mpvVolume = MpvAudioPlayer::mpvVolumeFor(volume);
        const Completion done = self->setProperty("volume", MPV_FORMAT_DOUBLE, &mpvVolume);
        co_await done.wait();
    }

    void dispose() {
        if (_disposed)
            return;
        _disposed = true;
        newGeneration(QStringLiteral("player disposed"));
        _state = PlayerState::disposed;
        for (auto &[id, reply] : std::exchange(_replies, {}))
            if (reply.done)
                settle(*reply.done, QStringLiteral("player disposed"));
        if (_mpv) {
            // Stopping first keeps the destruction short: a playing handle takes about half a second to close.
            const char *stopCommand[] = {"stop", nullptr};
            mpv_command(_mpv, stopCommand);
            mpv_set_wakeup_callback(_mpv, nullptr, nullptr);
            mpv_terminate_destroy(std::exchange(_mpv, nullptr));
        }
    }

private:
    enum class Phase {
        idle,
        requested, // loadfile sent, mpv has not answered it yet
        accepted,  // mpv took the loadfile; its next start-file is ours
        opening,   // start-file seen
        loaded,    // file-loaded seen; playback begins with the next playback-restart
        playing,   // playback began (playing or paused)
    };

    // An answer awaited from mpv: either a caller's completion or an internal step.
    struct Reply {
        std::optional<Completion> done;
        std::function<void(int error)> onReply;
    };

    struct WakeTarget {
        std::weak_ptr<MpvSession> session;
        std::atomic<bool> posted{false};
    };

    explicit MpvSession(const MpvAudioOptions &options)
        : _networkTimeout(options.networkTimeout), _levelling(options.levelling) {
        _landingLimit.setSingleShot(true);
        QObject::connect(&_landingLimit, &QTimer::timeout, [this] { settleLanding(); });
    }

    static void onWakeup(void *context) {
        // Runs on one of mpv's threads: only hand over to the main thread.
        auto *target = static_cast<WakeTarget *>(context);
        if (target->posted.exchange(true))
            return;
        if (auto *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [session = target->session] {
                    if (auto s = session.lock())
                        s->drain();
                },
                Qt::QueuedConnection);
        }
    }

    void start(const MpvAudioOptions &options) {
        // mpv parses numbers with the C library; a locale with a decimal comma (Turkish) makes it fail.
        std::setlocale(LC_NUMERIC, "C");
        _mpv = mpv_create();
        if (!_mpv)
            throw PlaybackError(QStringLiteral("mpv could not be created"), PlaybackError::Cause::output);
        const QByteArray timeout = QByteArray::number(qint64(options.networkTimeout.count()));
        QList<std::pair<QByteArray, QByteArray>> settings = {
            {"config", "no"},
            {"load-scripts", "no"},
            {"ytdl", "no"},
            {"osc", "no"},
            {"input-default-bindings", "no"},
            {"terminal", "no"},
            {"video", "no"},
            {"vo", "null"},
            {"idle", "yes"},
            {"network-timeout", timeout},
            {"access-references", "no"},
            {"hr-seek", "yes"},
            {"stream-lavf-o", "protocol_whitelist=[file,http,https,tcp,tls,crypto]"},
            {"audio-client-name", "Dalvira"},
        };
        if (!options.audioOutput.isEmpty())
            settings.append({"ao", options.audioOutput.toUtf8()});
        if (options.audioOutput == QLatin1String("pcm") && !options.audioFile.isEmpty())
            settings.append({"ao-pcm-file", QFile::encodeName(options.audioFile)});
        for (const auto &[name, value] : settings) {
            const int r = mpv_set_option_string(_mpv, name.constData(), value.constData());
            if (r < 0)
                fail(QStringLiteral("mpv option %1=%2: %3")
                         .arg(QString::fromUtf8(name), QString::fromUtf8(value),
                              QString::fromUtf8(mpv_error_string(r))));
        }
        // libmpv's built-in Lua scripts (statistics overlay, console, conditional profiles) serve a screen and a
        // keyboard this player has not; each would hold a Lua interpreter and an OSD renderer on a thread of its own.
        // Only memory is saved, so a libmpv that does not know one of these switches plays all the same.
        for (const char *script : {"load-stats-overlay", "load-osd-console", "load-auto-profiles"}) {
            const int r = mpv_set_option_string(_mpv, script, "no");
            if (r < 0 && r != MPV_ERROR_OPTION_NOT_FOUND)
                fail(QStringLiteral("mpv option %1=no: %2")
                         .arg(QString::fromUtf8(script), QString::fromUtf8(mpv_error_string(r))));
        }
        if (const int r = mpv_initialize(_mpv); r < 0)
            fail(QStringLiteral("mpv could not start: %1").arg(QString::fromUtf8(mpv_error_string(r))));
        mpv_request_log_messages(_mpv, "warn");
        mpv_observe_property(_mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);
        mpv_observe_property(_mpv, 0, "duration", MPV_FORMAT_DOUBLE);
        mpv_observe_property(_mpv, 0, "pause", MPV_FORMAT_FLAG);
        _wake = std::make_unique<WakeTarget>();
        _wake->session = weak_from_this();
        mpv_set_wakeup_callback(_mpv, &MpvSession::onWakeup, _wake.get());
    }

    [[noreturn]] void fail(const QString &reason) {
        mpv_terminate_destroy(std::exchange(_mpv, nullptr));
        throw PlaybackError(reason, PlaybackError::Cause::output);
    }

    // The completion of the seek under way: settled when playback restarts, by a newer seek, play or stop, or
    // after seekLandingLimit whatever mpv does (a paused or ending file may never restart).
    Completion awaitLanding() {
        settleLanding();
        const Completion landed;
        _landing = landed;
        _landingLimit.start(seekLandingLimit);
        return landed;
    }

    void settleLanding() {
        if (auto landing = std::exchange(_landing, std::nullopt))
            settle(*landing, std::nullopt);
        _landingLimit.stop();
    }

    // A play or stop begins a new generation: an older play that has not begun fails with `reason`, and
    // events of the older media are no longer delivered.
    void newGeneration(const QString &reason) {
        ++_generation;
        if (auto pending = std::exchange(_pendingPlay, std::nullopt))
            settle(*pending, reason);
        _deadline.reset();
        _phase = Phase::idle;
        _reasonLines.clear();
        _positionClock.invalidate();
        _lastDuration.reset();
        _failureAfterDrain.reset();
        _seeking = false;
        _seekTarget.reset();
        settleLanding();
    }

    Completion beginPlay(Target target, std::optional<Duration> start, const Levelling &levelling) {
        newGeneration(QStringLiteral("superseded by a newer play request"));
        if (_state == PlayerState::playing || _state == PlayerState::paused)
            setState(PlayerState::stopped);
        const Completion done;
        _pendingPlay = done;
        _target = std::move(target);
        _phase = Phase::requested;

        int unpaused = 0;
        mpv_set_property_async(_mpv, 0, "pause", MPV_FORMAT_FLAG, &unpaused);

        NodeMap fileOptions;
        if (start && *start > Duration::zero())
            fileOptions.add("start", secondsText(*start));
        // The levelling belongs to this file only: mpv restores the player's (empty) filters when it ends.
        if (const QByteArray filter = MpvAudioPlayer::audioFilterFor(levelling, _levelling); !filter.isEmpty()) {
            if (MpvAudioPlayer::hasFilters(filter))
                fileOptions.add("af", filter);
            else
                qCWarning(lcMpv).noquote() << "audio filter not available, playing as recorded:" << filter;
        }
        NodeMap loadfile;
        loadfile.add("name", "loadfile");
        loadfile.add("url", _target.location);
        loadfile.add("flags", "replace");
        loadfile.add("options", &fileOptions);
        const auto generation = _generation;
        const auto id = _nextReplyId++;
        _replies[id] = Reply{std::nullopt, [this, generation](int error) {
                                 if (generation != _generation || _phase != Phase::requested)
                                     return;
                                 if (error < 0)
                                     failPlay(QString::fromUtf8(mpv_error_string(error)), causeOf(error));
                                 else
                                     _phase = Phase::accepted;
                             }};
        if (const int r = mpv_command_node_async(_mpv, id, loadfile.node()); r < 0) {
            _replies.erase(id);
            failPlay(QString::fromUtf8(mpv_error_string(r)), causeOf(r));
            return done;
        }

        // mpv's network time-out bounds every read; this bounds the whole opening, whatever stalls.
        _deadline = std::make_unique<QTimer>();
        _deadline->setSingleShot(true);
        QObject::connect(_deadline.get(), &QTimer::timeout, [this, generation] {
            if (generation != _generation || !_pendingPlay)
                return;
            const auto limit = std::chrono::duration_cast<std::chrono::seconds>(_networkTimeout + openingGrace);
            failPlay(QStringLiteral("%1 did not start playing within %2 s").arg(_target.shown).arg(limit.count()));
            const char *stopCommand[] = {"stop", nullptr};
            mpv_command_async(_mpv, 0, stopCommand);
        });
        _deadline->start(_networkTimeout + openingGrace);
        return done;
    }

    void failPlay(const QString &reason, PlaybackError::Cause cause = PlaybackError::Cause::other) {
        QString full = reason;
        if (!_reasonLines.isEmpty())
            full += QStringLiteral(" (%1)").arg(_reasonLines.join(QStringLiteral("; ")));
        if (auto pending = std::exchange(_pendingPlay, std::nullopt))
            settle(*pending, full, cause);
        _deadline.reset();
        _phase = Phase::idle;
    }

    Completion command(QList<QByteArray> args) {
        NodeArray node(std::move(args));
        const Completion done;
        const auto id = _nextReplyId++;
        _replies[id] = Reply{done, {}};
        if (const int r = mpv_command_node_async(_mpv, id, node.node()); r < 0) {
            _replies.erase(id);
            settle(done, QString::fromUtf8(mpv_error_string(r)));
        }
        return done;
    }

    Completion setProperty(const char *name, mpv_format format, void *value) {
        const Completion done;
        const auto id = _nextReplyId++;
        _replies[id] = Reply{done, {}};
        if (const int r = mpv_set_property_async(_mpv, id, name, format, value); r < 0) {
            _replies.erase(id);
            settle(done, QString::fromUtf8(mpv_error_string(r)));
        }
        return done;
    }

    void setState(PlayerState state) {
        if (state == _state)
            return;
        _state = state;
        post([weak = weak_from_this(), state] {
            auto s = weak.lock();
            if (s && !s->_disposed)
                s->states.add(state);
        });
    }

    // Delivers on a later turn, unless the media has been replaced or stopped by then.
    template <typename T> void deliver(Broadcaster<T> MpvSession::*target, T value) {
        post([weak = weak_from_this(), generation = _generation, target, value] {
            auto s = weak.lock();
            if (s && !s->_disposed && s->_generation == generation)
                ((*s).*target).add(value);
        });
    }

    void reportPosition(double secondsIn) {
        _positionClock.start();
        deliver(&MpvSession::positions, fromSeconds(secondsIn));
    }

    QString scrub(QString text) const {
        if (!_target.location.isEmpty())
            text.replace(QString::fromUtf8(_target.location), _target.shown);
        if (!_target.secret.isEmpty())
            text.replace(_target.secret, QStringLiteral("…"));
        return text;
    }

    void drain() {
        if (_wake)
            _wake->posted = false;
        auto keep = shared_from_this();
        while (_mpv && !_disposed) {
            mpv_event *event = mpv_wait_event(_mpv, 0);
            if (event->event_id == MPV_EVENT_NONE)
                break;
            handle(*event);
        }
        if (auto reason = std::exchange(_failureAfterDrain, std::nullopt))
            failPlay(reason->first, reason->second);
    }

    void handle(const mpv_event &event) {
        switch (event.event_id) {
        case MPV_EVENT_COMMAND_REPLY:
        case MPV_EVENT_SET_PROPERTY_REPLY:
            if (auto it = _replies.find(event.reply_userdata); it != _replies.end()) {
                auto reply = std::move(it->second);
                _replies.erase(it);
                if (reply.onReply)
                    reply.onReply(event.error);
                else if (event.error < 0)
                    settle(*reply.done, QString::fromUtf8(mpv_error_string(event.error)));
                else
                    settle(*reply.done, std::nullopt);
            }
            break;
        case MPV_EVENT_START_FILE:
            if (_phase == Phase::accepted) {
                _entryId = static_cast<const mpv_event_start_file *>(event.data)->playlist_entry_id;
                _phase = Phase::opening;
            }
            break;
        case MPV_EVENT_FILE_LOADED:
            if (_phase == Phase::opening)
                _phase = Phase::loaded;
            break;
        case MPV_EVENT_SEEK:
            // Until playback restarts, time-pos shows where decoding resumes, a little before the target.
            _seeking = true;
            break;
        case MPV_EVENT_PLAYBACK_RESTART:
            _seeking = false;
            settleLanding();
            if (_phase == Phase::loaded) {
                _phase = Phase::playing;
                _deadline.reset();
                if (auto pending = std::exchange(_pendingPlay, std::nullopt))
                    settle(*pending, std::nullopt);
                setState(_paused ? PlayerState::paused : PlayerState::playing);
            } else if (_phase == Phase::playing) {
                _positionClock.invalidate();
            }
            if (_phase == Phase::playing) {
                // After an exact seek time-pos may still show where decoding resumed; the target is where
                // playback stands.
                double position = 0;
                if (auto target = std::exchange(_seekTarget, std::nullopt))
                    reportPosition(seconds(*target));
                else if (mpv_get_property(_mpv, "time-pos", MPV_FORMAT_DOUBLE, &position) >= 0)
                    reportPosition(position);
            }
            break;
        case MPV_EVENT_END_FILE:
            endFile(*static_cast<const mpv_event_end_file *>(event.data));
            break;
        case MPV_EVENT_PROPERTY_CHANGE:
            propertyChanged(*static_cast<const mpv_event_property *>(event.data));
            break;
        case MPV_EVENT_LOG_MESSAGE: {
            const auto *message = static_cast<const mpv_event_log_message *>(event.data);
            const QString line = scrub(QString::fromUtf8(message->prefix) + QStringLiteral(": ") +
                                       QString::fromUtf8(message->text).trimmed());
            qCDebug(lcMpv).noquote() << line;
            if (_pendingPlay && message->log_level <= MPV_LOG_LEVEL_WARN && _reasonLines.size() < maxReasonLines)
                _reasonLines.append(line);
            break;
        }
        case MPV_EVENT_SHUTDOWN:
            qCWarning(lcMpv) << "mpv shut down unexpectedly";
            dispose();
            break;
        default:
            break;
        }
    }

    void endFile(const mpv_event_end_file &end) {
        const bool ours = end.playlist_entry_id == _entryId && _phase >= Phase::opening;
        if (!ours)
            return;
        const bool begun = _phase == Phase::playing;
        _phase = Phase::idle;
        _entryId = -1;
        switch (end.reason) {
        case MPV_END_FILE_REASON_EOF:
            if (auto pending = std::exchange(_pendingPlay, std::nullopt))
                settle(*pending, std::nullopt); // it was over before it began: it begins and completes at once
            _deadline.reset();
            setState(PlayerState::completed);
            deliver(&MpvSession::completions, true);
            break;
        case MPV_END_FILE_REASON_ERROR: {
            const QString reason = QString::fromUtf8(mpv_error_string(end.error));
            if (begun) {
                qCWarning(lcMpv).noquote() << "playback of" << _target.shown << "failed:" << reason;
                // Delivered before the state moves on, and with the media's generation still current.
                deliver(&MpvSession::failures, PlaybackError(scrub(reason), causeOf(end.error)));
                setState(PlayerState::stopped);
            } else {
                // mpv hands out log lines after the events of the same moment: the lines that explain this
                // failure are read by the end of this drain.
                _failureAfterDrain = std::make_pair(reason, causeOf(end.error));
            }
            break;
        }
        case MPV_END_FILE_REASON_REDIRECT: {
            // A playlist or a reference to other media: only the media we were given is played.
            failPlay(QStringLiteral("%1 is a playlist, not a media file").arg(_target.shown),
                     PlaybackError::Cause::media);
            const char *stopCommand[] = {"stop", nullptr};
            mpv_command_async(_mpv, 0, stopCommand);
            break;
        }
        default:
            failPlay(QStringLiteral("playback was stopped"));
            setState(PlayerState::stopped);
            break;
        }
    }

    void propertyChanged(const mpv_event_property &property) {
        const QByteArray name(property.name);
        if (name == "pause" && property.format == MPV_FORMAT_FLAG) {
            _paused = *static_cast<int *>(property.data) != 0;
            if (_phase == Phase::playing)
                setState(_paused ? PlayerState::paused : PlayerState::playing);
        } else if (name == "time-pos" && property.format == MPV_FORMAT_DOUBLE) {
            if (_phase != Phase::playing || _seeking)
                return;
            if (!_positionClock.isValid() || _positionClock.elapsed() >= positionInterval.count())
                reportPosition(*static_cast<double *>(property.data));
        } else if (name == "duration" && property.format == MPV_FORMAT_DOUBLE) {
            if (_phase < Phase::opening)
                return;
            const Duration duration = fromSeconds(*static_cast<double *>(property.data));
            if (duration > Duration::zero() && duration != _lastDuration) {
                _lastDuration = duration;
                deliver(&MpvSession::durations, duration);
            }
        }
    }

    mpv_handle *_mpv = nullptr;
    std::unique_ptr<WakeTarget> _wake;
    std::chrono::seconds _networkTimeout;
    LevellingSettings _levelling;
    bool _disposed = false;
    PlayerState _state = PlayerState::stopped;
    bool _paused = false;
    bool _seeking = false;
    std::optional<Duration> _seekTarget;
    std::optional<Completion> _landing;
    QTimer _landingLimit; // stopped, never deleted, from its own time-out

    std::uint64_t _generation = 0;
    Phase _phase = Phase::idle;
    std::int64_t _entryId = -1;
    Target _target;
    std::optional<Completion> _pendingPlay;
    std::unique_ptr<QTimer> _deadline;
    QStringList _reasonLines;
    std::optional<std::pair<QString, PlaybackError::Cause>> _failureAfterDrain;
    QElapsedTimer _positionClock;
    std::optional<Duration> _lastDuration;

    std::uint64_t _nextReplyId = 1;
    std::unordered_map<std::uint64_t, Reply> _replies;
};

} // namespace detail

MpvAudioOptions MpvAudioOptions::fromEnvironment() {
    MpvAudioOptions options;
    options.audioOutput = qEnvironmentVariable("DALVIRA_AUDIO_OUTPUT").trimmed();
    options.audioFile = qEnvironmentVariable("DALVIRA_AUDIO_FILE");
    return options;
}

double MpvAudioPlayer::mpvVolumeFor(double linear) {
    if (!(linear > 0.0)) // also catches NaN
        return 0.0;
    return std::clamp(100.0 * std::cbrt(linear), 0.0, 100.0);
}

QByteArray MpvAudioPlayer::audioFilterFor(const Levelling &levelling, const LevellingSettings &settings) {
    // The limiter holds sample peaks 1 dB under the true-peak ceiling: peaks between samples rise a little above
    // the samples around them. It never raises the level (level=disabled: no make-up gain).
    const double sampleLimit = std::pow(10.0, (settings.peakCeilingDbtp - 1.0) / 20.0);
    const QByteArray limiter = "alimiter=limit=" + QByteArray::number(std::clamp(sampleLimit, 0.0625, 1.0), 'f', 4) +
                               ":attack=5:release=100:level=disabled";
    switch (levelling.mode) {
    case Levelling::Mode::asRecorded:
        return {};
    case Levelling::Mode::gain: {
        QByteArray graph = "volume=volume=" + QByteArray::number(levelling.gainDb, 'f', 2) + "dB:precision=float";
        if (levelling.limit)
            graph += "," + limiter;
        return "lavfi=[" + graph + "]";
    }
    case Levelling::Mode::realTime: {
        // dynaudnorm: gain from frames of 250 ms smoothed over 15 of them (under two seconds of look-ahead), aiming
        // the frames' RMS at about the target loudness, at most 20 dB of gain, peaks held at the limiter's level.
        const double rms = std::clamp(std::pow(10.0, (levelling.targetLufs - 2.0) / 20.0), 0.0, 1.0);
        const double maxGain = std::clamp(std::pow(10.0, settings.maxBoostDb / 20.0), 1.0, 10.0);
        const QByteArray normaliser = "dynaudnorm=f=250:g=15:p=" + QByteArray::number(sampleLimit, 'f', 4) +
                                      ":m=" + QByteArray::number(maxGain, 'f', 2) +
                                      ":r=" + QByteArray::number(rms, 'f', 4);
        return "lavfi=[" + normaliser + "," + limiter + "]";
    }
    }
    return {};
}

bool MpvAudioPlayer::hasFilters(const QByteArray &audioFilter) {
    QByteArray chain = audioFilter;
    if (chain.startsWith("lavfi=[") && chain.endsWith(']'))
        chain = chain.mid(7, chain.size() - 8);
    if (chain.isEmpty())
        return false;
    for (const QByteArray &filter : chain.split(',')) {
        const QByteArray name = filter.left(filter.indexOf('=')).trimmed();
        if (name.isEmpty() || avfilter_get_by_name(name.constData()) == nullptr)
            return false;
    }
    return true;
}

MpvAudioPlayer::MpvAudioPlayer(const MpvAudioOptions &options) : _session(detail::MpvSession::create(options)) {}

MpvAudioPlayer::~MpvAudioPlayer() {
    _session->dispose();
}

QCoro::Task<void> MpvAudioPlayer::play(MediaSource source, std::optional<Duration> start) {
    return detail::MpvSession::play(_session, std::move(source), start);
}

QCoro::Task<void> MpvAudioPlayer::stop() {
    return detail::MpvSession::stop(_session);
}

QCoro::Task<void> MpvAudioPlayer::pause() {
    return detail::MpvSession::setPaused(_session, true);
}

QCoro::Task<void> MpvAudioPlayer::resume() {
    return detail::MpvSession::setPaused(_session, false);
}

QCoro::Task<void> MpvAudioPlayer::seek(Duration position) {
    return detail::MpvSession::seek(_session, position);
}

QCoro::Task<void> MpvAudioPlayer::setVolume(double volume) {
    return detail::MpvSession::setVolume(_session, volume);
}

void MpvAudioPlayer::dispose() {
    _session->dispose();
}

Stream<Duration> MpvAudioPlayer::positionChanges() const {
    return _session->positions.stream();
}

Stream<Duration> MpvAudioPlayer::durationChanges() const {
    return _session->durations.stream();
}

Stream<PlayerState> MpvAudioPlayer::stateChanges() const {
    return _session->states.stream();
}

Stream<bool> MpvAudioPlayer::completions() const {
    return _session->completions.stream();
}

Stream<PlaybackError> MpvAudioPlayer::failures() const {
    return _session->failures.stream();
}

MpvAudioPlayerFactory::MpvAudioPlayerFactory(MpvAudioOptions options) : _options(std::move(options)) {}

std::unique_ptr<AudioPlayer> MpvAudioPlayerFactory::create() {
    return std::make_unique<MpvAudioPlayer>(_options);
}

} // namespace dalvira::audio
