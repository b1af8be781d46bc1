// A simulated week of an unattended branch: the real engine, day schedule, branch view model and gateway
// over the in-memory backend, scripted players and virtual time, with faults injected at seeded moments.
// The computer runs in the backend's zone (TZ=Europe/Istanbul).
//
// The players behave like real ones: a begun play reports a position every five seconds and completes when
// the item's length has elapsed on the virtual clock, unless a stall freezes it.
//
// What is checked, continuously (after every step of the driver):
//
// 1. The programme. While staff want scheduled playback and nothing blocks it (branch not taken over, the
//    network up), the main player plays what the plan calls for at server time:
//    - inside a window: a track of that window, and its place in the window's loop differs from the pure
//      loop (PlayerVm::resolvePlaybackPosition at server time) by at most `phaseTolerance` plus the clock
//      corrections made since the window began. Tracks follow each other back to back, so a correction of
//      the computer's clock (noticed by the watchdog's time sync but not acted on while the music
//      progresses) legitimately shifts the rest of the window by the correction; a skipped track (its media
//      missing) or a reordered playlist legitimately shifts the rest of the window by an unknown amount, so
//      after either only the window membership is checked until the window ends;
//    - a track that started inside a window may run past the window's end (it plays to its end);
//    - outside every window nothing plays, except such an overrunning track;
//    - a stop-and-resume announcement may hold the main player meanwhile.
//    A deviation must be over within `recoveryBound` after it began or after the last blocking condition
//    ended, whichever is later. The bound is the watchdog's period (300 s) plus its stall limit (30 s) plus
//    ten seconds of slack: a stalled player is noticed at the first tick that sees no progress for 30 s,
//    which comes at most 330 s after the stall began, and a player left silent by a network failure is
//    noticed by the first tick after the network returns (at most 300 s). The watchdog skips a tick that
//    falls inside an announcement; one played over the lowered music leaves the main player as it was, so
//    each of those during a deviation adds one more period to the bound.
// 2. Nothing plays on either player while the branch is blocked or staff have stopped playback.
// 3. Every announcement due while the engine runs (scheduled or manual) fires exactly once; none fires twice
//    ever. Announcements due while the branch is blocked, or after a block until staff start again (nothing
//    restarts by itself when a block ends), are not required. Announcements due while the network is down, within a
//    minute of a start, stop or mode change, or near a clock correction (whose timers legitimately move with the
//    correction) are not required.
// 4. At most two players exist (music and announcements); music never plays on the announcement player.
// 5. What the process holds does not grow from day to day: timers pending on the clock, open listeners of
//    the backend, subscriptions on the main player and armed announcement timers are the same at each
//    morning of days two to seven within a small slack. Resident memory is printed.
//
// A failing seed prints how to replay it: DALVIRA_SIM_SEED=<seed> runs only that seed.
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "core/duration.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_secure_random.h"

#include <QFile>
#include <QtTest>

#include <map>
#include <random>
#include <set>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

constexpr Duration positionInterval = 5s;
// A chain of work started by a timer (the end of a silence, an announcement) runs its later turns when the
// virtual clock next fires a timer; a join that waits for the player's "playing" state can therefore reach
// its seek only at the engine's three-second limit and land 3.25 s off. Four seconds covers that.
constexpr Duration phaseTolerance = 4s;
constexpr Duration recoveryBound = PlayerVm::watchdogInterval + PlayerVm::stallLimit + 10s;
// An announcement that began up to this long before a deviation was noticed may still hold the tick that
// would have noticed it (an announcement lasts at most its length plus the engine's 20 s limit).
constexpr Duration stallLimitSlack = 2min;
constexpr qint64 hourMs = 3600000;

// ---- the plan -------------------------------------------------------------------------------------------

struct Song {
    std::string id;
    int seconds;
};

std::vector<Song> playlistSongs(const std::string &prefix, int count, int salt) {
    std::vector<Song> out;
    for (int i = 0; i < count; ++i)
        out.push_back({prefix + std::to_string(i), 120 + ((i * 37 + salt * 53) % 211)}); // 2:00 … 5:30
    return out;
}

QString lengthText(int seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

Json playlistDoc(const std::string &id, const std::vector<Song> &songs) {
    Json entries = Json::array();
    for (const auto &s : songs)
        entries.push_back(
            Json{{"item", {{"id", s.id}, {"title", s.id}, {"duration", lengthText(s.seconds).toStdString()}}},
                 {"startTimeMs", 0}});
    return Json{{"id", id}, {"entries", entries}};
}

Json window(const std::string &playlist, double startHour, double hours) {
    return Json{{"playlist", {{"playlistId", playlist}}},
                {"startTimeMs", qint64(startHour * hourMs)},
                {"durationMs", qint64(hours * hourMs)}};
}

Json announcement(const std::string &id, qint64 fireMs, int seconds, bool duck) {
    return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", id}}},
                {"fireTimeMs", fireMs},
                {"lengthMs", seconds * 1000},
                {"mode", duck ? "duckAndPlay" : "stopAndResume"}};
}

// ---- the players ----------------------------------------------------------------------------------------

// What a player is doing, as a real one would: the item, where it was at `since`, and whether it moves.
struct Playing {
    QString id;
    bool isAnnouncement = false;
    Duration length{0};
    Duration base{0};
    Duration since{0}; // clock elapsed when `base` held
    bool stalled = false;
    Duration startedAtServer{0};  // server time of day when it began
    bool startedInWindow = false; // it began while a window ran
};

struct PlayerWatch {
    FakeAudioPlayer *player = nullptr;
    std::optional<Playing> now;
    int seenCalls = 0;
    Duration lastPositionAt{0};
    std::vector<Subscription> subscriptions;
};

// Hands out fake players and follows each one from its creation.
class WatchedFactory final : public audio::AudioPlayerFactory {
public:
    std::function<void(FakeAudioPlayer *)> onCreate;
    FakeAudioPlayerFactory inner;
    std::unique_ptr<audio::AudioPlayer> create() override {
        auto player = inner.create();
        onCreate(inner.last());
        return player;
    }
};

const Venue noVenue{};

// ---- the simulation -------------------------------------------------------------------------------------

enum class Fault { networkDown, linkNotFound, stall, takeOver, planOrder, planWindow, clockJump, manual, staffStop };

struct Event {
    Duration at;
    Fault fault;
};

class Simulation {
public:
    explicit Simulation(quint64 seed) : _seed(seed), _rng(seed), clock(QDateTime(QDate(2026, 12, 14), QTime(7, 50))) {
        factory.inner.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        factory.onCreate = [this](FakeAudioPlayer *p) { watch(p); };
        ntp.setOffset(-40s);
        _ntpOffset = -40s;
        buildBackend();
        player = std::make_unique<PlayerVm>(
            source, PlayerPlatform{clock, factory, cache, keepAwake, identity, [this](const QString &line) {
                                       if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
                                           qInfo().noquote() << "ENGINE" << line;
                                       if (line.contains(QStringLiteral("atlanıyor")))
                                           _phaseWaived = true;
                                   }});
        QObject::connect(&music, &MusicVm::changed, [this] { onMusicChanged(); });
        QObject::connect(&venueVm, &VenueVm::changed, [this] { onVenueChanged(); });
        planFaults();
    }

    ~Simulation() {
        player->dispose();
        music.dispose();
        venueVm.dispose();
    }

    QStringList failures;
    QStringList report;

    void run() {
        QVERIFY(runTask(venueVm.registerVenue(QStringLiteral("KOD-1")), 5s, [this] { settle(); }));
        settle();
        runTask(music.watch(*venueVm.venue()), 5s, [this] { settle(); });
        settle();
        _nextStart = 10min; // staff press start at 08:00
        const Duration end = 7 * 24h;
        Duration nextTick = positionInterval;
        std::size_t eventIndex = 0;
        while (clock.elapsed() < end && failures.size() < 5) {
            Duration next = std::min(nextTick, end);
            if (eventIndex < _events.size())
                next = std::min(next, _events[eventIndex].at);
            for (const auto &p : _pendingActions)
                next = std::min(next, p.first);
            if (_nextStart)
                next = std::min(next, *_nextStart);
            for (auto &w : _watches)
                if (auto due = completionDue(*w))
                    next = std::min(next, *due);
            if (next > clock.elapsed())
                clock.advance(next - clock.elapsed());
            settle();
            const bool tick = clock.elapsed() >= nextTick;
            if (tick)
                nextTick += positionInterval;
            drivePlayers(tick);
            while (eventIndex < _events.size() && _events[eventIndex].at <= clock.elapsed())
                inject(_events[eventIndex++].fault);
            runPendingActions();
            if (_nextStart && *_nextStart <= clock.elapsed())
                staffStart();
            settle();
            drivePlayers(false);
            check();
        }
        reportGrowth();
    }

private:
    quint64 _seed;
    std::mt19937_64 _rng;

public:
    FakeClock clock;
    FakeCloud cloud{clock};
    FakeNtpClient ntp{clock};
    FirebaseAudioSource source{cloud, ntp, clock};
    WatchedFactory factory;
    InMemoryDownloadCache cache;
    RecordingKeepAwake keepAwake;
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random{11};
    DeviceIdentity identity{prefs, random};
    VenueVm venueVm{source, identity, prefs, clock};
    MusicVm music{source, clock};
    std::unique_ptr<PlayerVm> player;

private:
    Duration _ntpOffset{0};
    std::vector<Event> _events;
    std::vector<std::pair<Duration, std::function<void()>>> _pendingActions;
    std::optional<Duration> _nextStart;
    std::map<std::string, Song> _songs;
    std::map<QString, int> _announcementLengths;
    std::vector<std::unique_ptr<PlayerWatch>> _watches;
    bool _networkDown = false;
    QSet<QString> _missing;
    bool _staffWantsScheduled = false;
    bool _manualSession = false;
    Duration _unblockedSince{0}; // elapsed time when the last blocking condition ended
    std::optional<Duration> _deviationSince;
    std::vector<Duration> _duckStarts; // when announcements began over the lowered music
    // The branch was blocked while staff wanted playback: the engine stopped, and it stays stopped after the
    // block ends until staff start again (press start, or choose a manual track).
    bool _stoppedByBlock = false;
    QString _deviation;
    bool _phaseWaived = false;
    std::optional<Duration> _phaseWindowStart;
    Duration _phaseAllowance = phaseTolerance;
    std::vector<std::pair<Duration, Duration>> _jumps; // elapsed time, size
    std::vector<std::pair<Duration, Duration>> _networkOutages;
    std::vector<Duration> _engineChanges;      // starts, stops, mode changes
    std::map<QString, int> _announcementPlays; // "date id" → plays
    std::set<QString> _announcementsChecked;
    std::vector<std::pair<Duration, QString>> _announcementVerdicts; // when to check, key
    std::map<QString, bool> _announcementExpected;
    std::map<QString, Duration> _announcementFireAt;
    QDate _lastDay;
    Json _plan;
    struct Sample {
        int timers, listeners, valueListeners, positionListeners, completionListeners, announcementTimers;
        long rssKb;
    };
    std::vector<Sample> _samples;

    // ---- set-up ------------------------------------------------------------------------------------------

    void buildBackend() {
        cloud.setFunctionHandler("validateBranchCode", [](const Json &) {
            return Json{{"userId", "u1"}, {"branchId", "b1"}, {"branchName", "Şube"}};
        });
        auto link = [this](const char *key) {
            return [this, key](const Json &request) -> Json {
                if (_networkDown)
                    throw std::runtime_error("network unreachable");
                const QString id = QString::fromStdString(request.value(key, ""));
                if (_missing.contains(id))
                    throw cloud::FunctionsError("not-found", std::nullopt);
                return Json{{"url", "https://cdn/" + id.toStdString()}};
            };
        };
        cloud.setFunctionHandler("getSignedSongUrl", link("songId"));
        cloud.setFunctionHandler("getSignedAnnouncementUrl", link("announcementId"));
        cloud.setDocument("users/u1/branches/b1", Json{{"planId", "p1"}, {"canChangePlaylistSongs", true}});

        const std::vector<std::pair<std::string, int>> lists{{"m", 1}, {"a", 2}, {"e", 3},
                                                             {"w", 4}, {"x", 5}, {"s", 6}};
        for (const auto &[name, salt] : lists) {
            const auto songs = playlistSongs(name, 8, salt);
            for (const auto &s : songs) {
                _songs[s.id] = s;
                cloud.setDocument(QStringLiteral("songs/") + QString::fromStdString(s.id), Json::object());
            }
            cloud.setDocument(QStringLiteral("users/u1/playlists/") + QString::fromStdString(name),
                              playlistDoc(name, songs));
        }

        Json all = Json::array();
        for (int i = 0; i < 24; ++i) { // every half hour from 09:15, both modes
            const std::string id = "an" + std::to_string(i);
            const int seconds = 15 + (i * 7) % 31;
            all.push_back(announcement(id, qint64((9.25 + 0.5 * i) * hourMs), seconds, i % 2 == 0));
            addAnnouncementDoc(id, seconds);
        }
        Json saturday = Json::array();
        for (int i = 0; i < 3; ++i) {
            const std::string id = "sat" + std::to_string(i);
            saturday.push_back(announcement(id, qint64((11.1 + 2 * i) * hourMs), 20, i % 2 == 1));
            addAnnouncementDoc(id, 20);
        }
        Json special = Json::array();
        special.push_back(announcement("sp0", qint64(8.5 * hourMs), 30, false));
        addAnnouncementDoc("sp0", 30);
        // Two announcements due together.
        special.push_back(announcement("sp1", qint64(15.25 * hourMs), 10, true));
        addAnnouncementDoc("sp1", 10);

        _plan =
            Json{{"id", "p1"},
                 {"name", "Hafta"},
                 {"allDaysPlaylists", Json::array({window("m", 9, 3), window("a", 12.5, 4.5), window("e", 17.5, 6)})},
                 {"weekDaysPlaylists",
                  {{"6", Json::array({window("w", 10, 4), window("x", 14, 8)})},
                   {"7", Json::array({window("w", 10, 4), window("x", 14, 8)})}}},
                 {"specificDate", QDateTime(QDate(2026, 12, 16), QTime(0, 0)).toMSecsSinceEpoch()},
                 {"specificDatePlaylists", Json::array({window("s", 8, 3), window("a", 11, 12.5)})},
                 {"allDaysAnnouncements", all},
                 {"weekDaysAnnouncements", {{"6", saturday}}},
                 {"specificDateAnnouncements", special}};
        cloud.setDocument("users/u1/plans/p1", _plan);
    }

    void addAnnouncementDoc(const std::string &id, int seconds) {
        cloud.setDocument(QStringLiteral("users/u1/announcements/") + QString::fromStdString(id),
                          Json{{"duration", lengthText(seconds).toStdString()}});
        _announcementLengths[QString::fromStdString(id)] = seconds;
    }

    Duration at(int day, QTime time) const {
        return std::chrono::milliseconds(
            QDateTime(QDate(2026, 12, 14), QTime(7, 50)).msecsTo(QDateTime(QDate(2026, 12, 14).addDays(day), time)));
    }

    Duration randomBetween(Duration lo, Duration hi) {
        const auto span = std::chrono::duration_cast<std::chrono::seconds>(hi - lo).count();
        return lo + std::chrono::seconds(std::uniform_int_distribution<qint64>(0, span)(_rng));
    }

    // Seven to nine faults a day at seeded moments between 08:30 and 23:30, every kind at least once a week.
    void planFaults() {
        const Fault kinds[] = {Fault::networkDown, Fault::linkNotFound, Fault::stall,
                               Fault::takeOver,    Fault::planOrder,    Fault::planWindow,
                               Fault::clockJump,   Fault::manual,       Fault::staffStop};
        for (int day = 0; day < 7; ++day) {
            const int count = 7 + int(_rng() % 3);
            for (int i = 0; i < count; ++i) {
                const Fault f = kinds[_rng() % 9];
                _events.push_back({randomBetween(at(day, QTime(8, 30)), at(day, QTime(23, 30))), f});
            }
            // A clock correction close to midnight, so that the rollover meets a shifted clock now and then.
            if (_rng() % 3 == 0)
                _events.push_back({randomBetween(at(day, QTime(23, 50)), at(day + 1, QTime(0, 5))), Fault::clockJump});
        }
        for (int i = 0; i < 9; ++i) // every kind at least once
            _events.push_back({randomBetween(at(1, QTime(9, 0)), at(6, QTime(22, 0))), kinds[i]});
        std::sort(_events.begin(), _events.end(), [](const Event &a, const Event &b) { return a.at < b.at; });
    }

    // ---- the screen's coordination -----------------------------------------------------------------------

    void onMusicChanged() {
        player->updateScheduledAnnouncements(music.announcements());
        if (player->mode() == PlayerMode::manual) {
            if (music.canChangePlaylistSongs())
                player->updateManualQueue(music.manualTracks());
            else
                utils::startDetached(player->setMode(PlayerMode::scheduled), QStringLiteral("mode"));
        } else if (player->isRunning()) {
            utils::startDetached(player->updateSegments(music.activeSegments(), music.planId()),
                                 QStringLiteral("segments"));
        }
    }

    void onVenueChanged() {
        if (venueVm.isBlocked()) {
            if (_staffWantsScheduled || _manualSession)
                _stoppedByBlock = true;
            utils::startDetached(player->stopPlayback(), QStringLiteral("blocked"));
        }
    }

    // ---- staff -------------------------------------------------------------------------------------------

    void staffStart() {
        _nextStart.reset();
        if (_networkDown || venueVm.isBlocked() || _manualSession) {
            _nextStart = clock.elapsed() + 1min; // they try again a minute later
            return;
        }
        _engineChanges.push_back(clock.elapsed());
        _staffWantsScheduled = true;
        _stoppedByBlock = false;
        _unblockedSince = clock.elapsed();
        _deviationSince.reset();
        utils::startDetached(
            player->start(*venueVm.venue(), music.activeSegments(), music.planId(), music.announcements()),
            QStringLiteral("start"));
    }

    // After a block in manual mode staff choose a track again; nothing restarts by itself.
    void staffResumeManual() {
        if (!_manualSession || !_stoppedByBlock || venueVm.isBlocked() || music.manualTracks().isEmpty())
            return;
        _stoppedByBlock = false;
        _engineChanges.push_back(clock.elapsed());
        const auto tracks = music.manualTracks();
        runTask(player->playManualAt(*venueVm.venue(), tracks, int(clock.elapsed() / 1s) % int(tracks.size())), 5s,
                [this] { settle(); });
    }

    void later(Duration delay, std::function<void()> action) {
        _pendingActions.push_back({clock.elapsed() + delay, std::move(action)});
    }

    void runPendingActions() {
        for (bool ran = true; ran;) {
            ran = false;
            for (std::size_t i = 0; i < _pendingActions.size(); ++i) {
                if (_pendingActions[i].first <= clock.elapsed()) {
                    auto action = std::move(_pendingActions[i].second);
                    _pendingActions.erase(_pendingActions.begin() + long(i));
                    action();
                    settle();
                    ran = true;
                    break;
                }
            }
        }
    }

    // ---- faults ------------------------------------------------------------------------------------------

    void inject(Fault fault) {
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
            qInfo().noquote() << when() << "fault" << int(fault) << "timers" << player->announcementTimerCount()
                              << "announcing" << player->isAnnouncementPlaying() << "running" << player->isRunning()
                              << "offset" << formatDiagnosticDuration(player->clockOffset()) << "ntp"
                              << formatDiagnosticDuration(_ntpOffset);
        switch (fault) {
        case Fault::networkDown: {
            if (_networkDown)
                return;
            const Duration length = randomBetween(2min, 15min);
            _networkDown = true;
            _networkOutages.push_back({clock.elapsed(), clock.elapsed() + length});
            ntp.failWith(QStringLiteral("no route to host"));
            cloud.failDatabase(FakeCloud::DatabaseOp::Transaction,
                               cloud::DatabaseError(QStringLiteral("disconnected"), QStringLiteral("offline")));
            later(length, [this] {
                _networkDown = false;
                ntp.failWith(QString());
                cloud.clearFailures();
                _unblockedSince = clock.elapsed();
            });
            break;
        }
        case Fault::linkNotFound: {
            const auto segments = music.activeSegments();
            if (segments.isEmpty())
                return;
            const auto &items = segments[int(_rng() % segments.size())].items;
            if (items.isEmpty())
                return;
            const QString id = items[int(_rng() % items.size())].id;
            _missing.insert(id);
            later(randomBetween(5min, 20min), [this, id] { _missing.remove(id); });
            break;
        }
        case Fault::stall:
            if (auto *w = mainWatch(); w && w->now && !w->now->isAnnouncement)
                w->now->stalled = true;
            break;
        case Fault::takeOver: {
            if (venueVm.isBlocked())
                return;
            cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
            later(randomBetween(3min, 10min), [this] {
                cloud.setValue("presence/b1", nullptr); // the other computer lets go
                later(randomBetween(30s, 3min), [this] {
                    runTask(venueVm.retryClaim(), 5s, [this] { settle(); });
                    if (!venueVm.isBlocked())
                        _unblockedSince = clock.elapsed();
                    if (_staffWantsScheduled && !_nextStart)
                        _nextStart = clock.elapsed() + randomBetween(30s, 3min);
                    if (_manualSession && _stoppedByBlock)
                        later(1min, [this] { staffResumeManual(); });
                });
            });
            break;
        }
        case Fault::planOrder: {
            // The owner reorders the playlist that plays now: tracks keep playing, the rest of the window moves.
            Json doc = *cloud.document("users/u1/playlists/e");
            auto &entries = doc["entries"];
            std::shuffle(entries.begin(), entries.end(), _rng);
            cloud.setDocument("users/u1/playlists/e", doc);
            for (const char *name : {"m", "a", "w", "x", "s"}) {
                Json d = *cloud.document(QStringLiteral("users/u1/playlists/") + name);
                std::rotate(d["entries"].begin(), d["entries"].begin() + 1, d["entries"].end());
                cloud.setDocument(QStringLiteral("users/u1/playlists/") + name, d);
            }
            _phaseWaived = true;
            break;
        }
        case Fault::planWindow: {
            // The owner moves the afternoon window by a quarter of an hour.
            auto &w = _plan["allDaysPlaylists"][1];
            const qint64 start = w["startTimeMs"].get<qint64>();
            w["startTimeMs"] = start == qint64(12.5 * hourMs) ? qint64(12.75 * hourMs) : qint64(12.5 * hourMs);
            cloud.setDocument("users/u1/plans/p1", _plan);
            break;
        }
        case Fault::clockJump: {
            // The computer's clock is corrected; server time runs on undisturbed.
            Duration size = randomBetween(5s, 90s);
            if (_rng() % 2)
                size = -size;
            clock.jumpWallClock(size);
            _ntpOffset -= size;
            ntp.setOffset(_ntpOffset);
            _jumps.push_back({clock.elapsed(), size});
            _phaseAllowance += size < Duration::zero() ? -size : size;
            break;
        }
        case Fault::manual: {
            if (_manualSession || venueVm.isBlocked() || music.manualTracks().isEmpty())
                return;
            _manualSession = true;
            _stoppedByBlock = false;
            const bool wasScheduled = _staffWantsScheduled;
            _staffWantsScheduled = false;
            _engineChanges.push_back(clock.elapsed());
            runTask(player->setMode(PlayerMode::manual), 5s, [this] { settle(); });
            runTask(
                player->playManualAt(*venueVm.venue(), music.manualTracks(), int(_rng() % music.manualTracks().size())),
                5s, [this] { settle(); });
            later(randomBetween(10min, 40min), [this] { runTask(player->manualNext(), 5s, [this] { settle(); }); });
            later(randomBetween(41min, 60min), [this, wasScheduled] {
                _engineChanges.push_back(clock.elapsed());
                runTask(player->setMode(PlayerMode::scheduled), 5s, [this] { settle(); });
                _manualSession = false;
                _stoppedByBlock = false;
                if (wasScheduled && !_nextStart)
                    _nextStart = clock.elapsed() + 1s;
            });
            break;
        }
        case Fault::staffStop: {
            if (!_staffWantsScheduled || _manualSession)
                return;
            _staffWantsScheduled = false;
            _engineChanges.push_back(clock.elapsed());
            runTask(player->stop(), 5s, [this] { settle(); });
            _nextStart = clock.elapsed() + randomBetween(2min, 20min);
            break;
        }
        }
        settle();
    }

    // ---- players -----------------------------------------------------------------------------------------

    void watch(FakeAudioPlayer *p) {
        auto w = std::make_unique<PlayerWatch>();
        w->player = p;
        PlayerWatch *raw = w.get();
        w->subscriptions.push_back(
            p->stateChanges().listen([this, raw](const audio::PlayerState &state) { onState(*raw, state); }));
        _watches.push_back(std::move(w));
    }

    PlayerWatch *mainWatch() { return _watches.empty() ? nullptr : _watches.front().get(); }

    Duration serverNow() const {
        return std::chrono::milliseconds(clock.now().addMSecs(qint64(_ntpOffset / 1ms)).time().msecsSinceStartOfDay());
    }
    QDateTime serverDateTime() const { return clock.now().addMSecs(qint64(_ntpOffset / 1ms)); }

    static Duration positionOf(const Playing &p, Duration elapsed) {
        return p.stalled ? p.base : p.base + (elapsed - p.since);
    }

    void onState(PlayerWatch &w, audio::PlayerState state) {
        if (state == audio::PlayerState::playing) {
            const auto &calls = w.player->calls();
            for (int i = int(calls.size()) - 1; i >= 0; --i) {
                const auto &call = calls[i];
                if (call.kind == AudioCall::Kind::resume && w.now) {
                    w.now->since = clock.elapsed();
                    return;
                }
                if (call.kind != AudioCall::Kind::play)
                    continue;
                Playing p;
                const QString where = call.source->location;
                const QString tail = where.section(QLatin1Char('/'), -1);
                p.isAnnouncement =
                    tail.startsWith(QStringLiteral("announcement:")) || _announcementLengths.count(tail) > 0;
                p.id = tail.section(QLatin1Char(':'), -1);
                if (p.isAnnouncement) {
                    p.length = std::chrono::seconds(_announcementLengths[p.id]);
                } else {
                    const auto song = _songs.find(p.id.toStdString());
                    p.length = song == _songs.end() ? Duration(1min) : std::chrono::seconds(song->second.seconds);
                }
                p.base = call.position.value_or(Duration::zero());
                // The "playing" state arrives a turn after play() returned: a seek may already have followed.
                for (int k = i + 1; k < int(calls.size()); ++k)
                    if (calls[k].kind == AudioCall::Kind::seek)
                        p.base = *calls[k].position;
                if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
                    qInfo().noquote() << when() << w.player->name() << call.toString() << "at"
                                      << formatDiagnosticDuration(p.base);
                p.since = clock.elapsed();
                p.startedAtServer = serverNow();
                p.startedInWindow =
                    PlayerVm::resolvePlaybackPosition(serverDateTime(), music.activeSegments()).has_value();
                if (p.isAnnouncement)
                    noteAnnouncementPlay(p.id);
                if (p.isAnnouncement && &w != mainWatch())
                    _duckStarts.push_back(clock.elapsed());
                w.now = p;
                w.seenCalls = int(calls.size());
                return;
            }
        } else if (state == audio::PlayerState::paused) {
            if (w.now) {
                w.now->base = positionOf(*w.now, clock.elapsed());
                w.now->since = clock.elapsed();
            }
        } else {
            w.now.reset(); // stopped, completed
        }
    }

    std::optional<Duration> completionDue(const PlayerWatch &w) const {
        if (!w.now || w.now->stalled || w.player->isDisposed())
            return std::nullopt;
        return w.now->since + (w.now->length - w.now->base);
    }

    void drivePlayers(bool tick) {
        for (auto &wp : _watches) {
            PlayerWatch &w = *wp;
            if (w.player->isDisposed()) {
                w.now.reset();
                continue;
            }
            // A seek right after the play moves the start of what plays.
            const auto &calls = w.player->calls();
            for (int i = w.seenCalls; i < int(calls.size()); ++i) {
                if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE") && calls[i].kind != AudioCall::Kind::setVolume)
                    qInfo().noquote() << when() << w.player->name() << calls[i].toString();
                if (calls[i].kind == AudioCall::Kind::seek && w.now && !w.now->stalled) {
                    w.now->base = *calls[i].position;
                    w.now->since = clock.elapsed();
                }
            }
            w.seenCalls = int(calls.size());
            if (!w.now || w.now->stalled)
                continue;
            const Duration pos = positionOf(*w.now, clock.elapsed());
            if (pos >= w.now->length) {
                w.player->emitCompletion();
                settle();
                continue;
            }
            if (tick)
                w.player->emitPosition(pos);
        }
    }

    void settle() {
        for (int i = 0; i < 3; ++i) {
            cloud.settle();
            clock.flush();
        }
    }

    // ---- invariants --------------------------------------------------------------------------------------

    QString when() const {
        return serverDateTime().toString(QStringLiteral("ddd yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" (server)");
    }

    void fail(const QString &what) {
        if (failures.size() < 5)
            failures << when() + QStringLiteral(": ") + what;
    }

    int _tracedTimers = -1;
    void check() {
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE") && player->announcementTimerCount() != _tracedTimers) {
            _tracedTimers = player->announcementTimerCount();
            qInfo().noquote() << when() << "announcement timers" << _tracedTimers << "offset"
                              << formatDiagnosticDuration(player->clockOffset()) << "ntp"
                              << formatDiagnosticDuration(_ntpOffset);
        }
        const PlayerWatch *main = mainWatch();
        // Players: music and announcements only.
        if (factory.inner.createdCount() > 2)
            fail(QStringLiteral("%1 players were made").arg(factory.inner.createdCount()));
        for (std::size_t i = 1; i < _watches.size(); ++i)
            if (_watches[i]->now && !_watches[i]->now->isAnnouncement)
                fail(QStringLiteral("music on the announcement player: ") + _watches[i]->now->id);

        const bool blocked = venueVm.isBlocked();
        const bool engineOn = _staffWantsScheduled || _manualSession;
        if (blocked || !engineOn) {
            for (const auto &w : _watches)
                if (w->now)
                    fail(QStringLiteral("%1 plays while %2").arg(w->now->id, blocked ? "blocked" : "stopped"));
        }
        if (_manualSession && !blocked && main && main->now && !main->now->isAnnouncement) {
            bool inQueue = false;
            for (const auto &t : player->manualQueue())
                inQueue = inQueue || t.id == main->now->id;
            if (!inQueue)
                fail(QStringLiteral("manual mode plays %1, not in the queue").arg(main->now->id));
        }
        checkProgramme(blocked);
        checkAnnouncements();
        sampleAtMorning();
    }

    void checkProgramme(bool blocked) {
        if (!_staffWantsScheduled || blocked || _networkDown || _manualSession) {
            _deviationSince.reset();
            return;
        }
        const auto segments = music.activeSegments();
        const auto expected = PlayerVm::resolvePlaybackPosition(serverDateTime(), segments);
        // A new window: the back-to-back drift starts over.
        const std::optional<Duration> windowStart =
            expected ? std::optional<Duration>(segments[expected->segmentIndex].startTime) : std::nullopt;
        if (windowStart != _phaseWindowStart) {
            _phaseWindowStart = windowStart;
            _phaseWaived = false;
            // A correction the engine has not learnt yet (no watchdog tick since) carries into the new window.
            _phaseAllowance = phaseTolerance;
            for (const auto &[at, size] : _jumps)
                if (clock.elapsed() - at <= PlayerVm::watchdogInterval + 10s)
                    _phaseAllowance += size < Duration::zero() ? -size : size;
        }
        const QString problem = programmeProblem(segments, expected);
        if (problem.isEmpty()) {
            _deviationSince.reset();
            return;
        }
        if (!_deviationSince) {
            _deviationSince = clock.elapsed();
            _deviation = problem;
        }
        const Duration from = std::max(*_deviationSince, _unblockedSince);
        // The watchdog skips a tick that falls inside an announcement. A stop-and-resume announcement
        // resynchronises when it ends, but one played over the lowered music leaves the main player as it was,
        // so each of those since the deviation began can put recovery off by one more period.
        Duration bound = recoveryBound;
        for (const auto at : _duckStarts)
            if (at >= from - stallLimitSlack)
                bound += PlayerVm::watchdogInterval;
        if (clock.elapsed() - from > bound) {
            fail(QStringLiteral("off the programme for more than %1 s: %2 (first: %3)")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count())
                     .arg(problem, _deviation));
            _deviationSince = clock.elapsed(); // report the next one separately
        }
    }

    QString programmeProblem(const QList<PlaylistSegment> &segments, const std::optional<PlaybackPosition> &expected) {
        const PlayerWatch *main = mainWatch();
        const std::optional<Playing> now = main ? main->now : std::nullopt;
        if (now && now->isAnnouncement)
            return {};
        if (now && !now->isAnnouncement && now->startedInWindow && !expected)
            return {}; // a track running past its window's end
        if (!expected)
            return now ? QStringLiteral("%1 plays outside every window").arg(now->id) : QString();
        if (!now)
            return QStringLiteral("nothing plays inside a window");
        const auto &items = segments[expected->segmentIndex].items;
        int k = -1;
        for (int i = 0; i < items.size(); ++i)
            if (items[i].id == now->id)
                k = i;
        if (k < 0) {
            // Only a track that began in the window before may still play here.
            if (now->startedInWindow && now->startedAtServer < segments[expected->segmentIndex].startTime)
                return {};
            return QStringLiteral("%1 plays, not a track of the window at %2")
                .arg(now->id, formatDiagnosticDuration(segments[expected->segmentIndex].startTime));
        }
        if (_phaseWaived)
            return {};
        Duration total{0}, before{0}, expectedBefore{0};
        for (int i = 0; i < items.size(); ++i) {
            const Duration len = PlaylistTimeUtils::parseDuration(items[i].duration);
            if (i < k)
                before += len;
            if (i < expected->itemIndex)
                expectedBefore += len;
            total += len;
        }
        Duration drift = ((before + positionOf(*now, clock.elapsed())) - (expectedBefore + expected->offset)) % total;
        if (drift < Duration::zero())
            drift += total;
        if (drift > total / 2)
            drift = total - drift;
        if (drift > _phaseAllowance)
            return QStringLiteral("%1 at %2 is %3 off the loop (allowed %4)")
                .arg(now->id, formatDiagnosticDuration(positionOf(*now, clock.elapsed())),
                     formatDiagnosticDuration(drift), formatDiagnosticDuration(_phaseAllowance));
        return {};
    }

    bool nearby(const std::vector<Duration> &moments, Duration t, Duration before, Duration after) const {
        for (const auto m : moments)
            if (t >= m - before && t <= m + after)
                return true;
        return false;
    }

    void checkAnnouncements() {
        const QDateTime server = serverDateTime();
        const QString day = server.date().toString(Qt::ISODate);
        const Duration tod = serverNow();
        if (!music.announcements().isEmpty() && music.date().date() == server.date()) {
            for (const auto &a : music.announcements()) {
                const QString key = day + QLatin1Char(' ') + a.item.id;
                if (a.fireTime > tod || _announcementsChecked.count(key))
                    continue;
                _announcementsChecked.insert(key);
                const Duration fireElapsed = clock.elapsed() - (tod - a.fireTime);
                // Due while the engine plays: not while it is blocked, nor after a block until staff start again.
                bool expected = (_staffWantsScheduled || _manualSession) && !venueVm.isBlocked() && !_stoppedByBlock;
                for (const auto &[from, to] : _networkOutages)
                    if (fireElapsed >= from - 2min && fireElapsed <= to + 1min)
                        expected = false;
                for (const auto &[when, size] : _jumps)
                    if (fireElapsed >= when - 3min && fireElapsed <= when + PlayerVm::watchdogInterval + 3min)
                        expected = false;
                if (nearby(_engineChanges, fireElapsed, 1min, 1min) || tod - a.fireTime > 10s || a.fireTime < 1min)
                    expected = false;
                _announcementExpected[key] = expected;
                _announcementFireAt[key] = fireElapsed;
                _announcementVerdicts.push_back({clock.elapsed() + 5min, key});
            }
        }
        for (std::size_t i = 0; i < _announcementVerdicts.size();) {
            if (_announcementVerdicts[i].first > clock.elapsed()) {
                ++i;
                continue;
            }
            const QString key = _announcementVerdicts[i].second;
            const int plays = _announcementPlays[key];
            if (nearby(_engineChanges, _announcementFireAt[key], 1min, 1min))
                _announcementExpected[key] = false;
            if (plays > 1)
                fail(QStringLiteral("announcement %1 played %2 times").arg(key).arg(plays));
            else if (_announcementExpected[key] && plays != 1)
                fail(QStringLiteral("announcement %1 due while running did not play (%2 timers armed)")
                         .arg(key)
                         .arg(player->announcementTimerCount()));
            _announcementVerdicts.erase(_announcementVerdicts.begin() + long(i));
        }
    }

private:
    long rssKb() const {
        QFile f(QStringLiteral("/proc/self/statm"));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const auto fields = f.readAll().split(' ');
        return fields.size() > 1 ? fields[1].toLong() * 4 : 0;
    }

    void sampleAtMorning() {
        const QDateTime server = serverDateTime();
        if (server.date() == _lastDay || server.time() < QTime(7, 0))
            return;
        _lastDay = server.date();
        const PlayerWatch *main = mainWatch();
        _samples.push_back({clock.pendingTimers(), cloud.openListeners(), cloud.openValueListeners(),
                            main ? int(main->player->positionListeners()) : 0,
                            main ? int(main->player->completionListeners()) : 0, player->announcementTimerCount(),
                            rssKb()});
    }

    void reportGrowth() {
        if (_samples.size() < 3)
            return;
        const Sample &base = _samples[1];
        auto show = [](const Sample &s) {
            return QStringLiteral("timers %1, listeners %2+%3, player subscriptions %4/%5, announcement timers %6, "
                                  "rss %7 kB")
                .arg(s.timers)
                .arg(s.listeners)
                .arg(s.valueListeners)
                .arg(s.positionListeners)
                .arg(s.completionListeners)
                .arg(s.announcementTimers)
                .arg(s.rssKb);
        };
        for (std::size_t d = 2; d < _samples.size(); ++d) {
            const Sample &s = _samples[d];
            // What is armed depends on the day's plan; growth shows as counts beyond any day's need.
            if (s.timers > base.timers + 30 || s.listeners > base.listeners + 4 ||
                s.valueListeners > base.valueListeners + 2 || s.positionListeners > base.positionListeners + 2 ||
                s.completionListeners > base.completionListeners + 2)
                fail(
                    QStringLiteral("held resources grew: day 2 %1; day %2 %3").arg(show(base)).arg(d + 1).arg(show(s)));
        }
        report << QStringLiteral("day 2: ") + show(base) << QStringLiteral("day 7: ") + show(_samples.back());
    }

    friend class SimulatedWeekTest;

public:
    void noteAnnouncementPlay(const QString &id) {
        _announcementPlays[serverDateTime().date().toString(Qt::ISODate) + QLatin1Char(' ') + id] += 1;
    }
};

} // namespace

class SimulatedWeekTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    void week_data() {
        QTest::addColumn<quint64>("seed");
        const QByteArray only = qgetenv("DALVIRA_SIM_SEED");
        if (!only.isEmpty()) {
            QTest::newRow(only.constData()) << only.toULongLong();
            return;
        }
        for (quint64 seed = 1; seed <= 20; ++seed)
            QTest::newRow(QByteArray::number(seed).constData()) << seed;
    }
    void week() {
        QFETCH(quint64, seed);
        Simulation sim(seed);
        sim.run();
        for (const auto &line : sim.report)
            qInfo().noquote() << "seed" << seed << line;
        QVERIFY2(sim.failures.isEmpty(),
                 qPrintable(QStringLiteral("seed %1 failed; replay with DALVIRA_SIM_SEED=%1 [DALVIRA_SIM_TRACE=1] "
                                           "QT_QPA_PLATFORM=offscreen TZ=Europe/Istanbul "
                                           "build/bin/integration_simulated_week\n  ")
                                .arg(seed) +
                            sim.failures.join(QStringLiteral("\n  "))));
    }
};

QTEST_GUILESS_MAIN(SimulatedWeekTest)
#include "test_simulated_week.moc"
