// A simulated week of an unattended branch: the real player session (schedule, announcements' view model
// and engine), branch view model and gateway over the in-memory backend, scripted players and virtual time,
// with faults injected at seeded moments. Staff act only through what the window offers: "Başlat" and
// "Durdur", the mode switch, a row of the manual list, a track's switch, "Tekrar Dene". The computer runs in
// the backend's zone (TZ=Europe/Istanbul).
//
// The players behave like real ones: a begun play reports a position every five seconds and completes when
// the item's length has elapsed on the virtual clock, unless a stall freezes it.
//
// What is checked, after every step of the driver, is what a shop hears:
//
// 1. The programme. While the branch is on air in scheduled mode and nothing blocks it, the main player plays
//    what the plan calls for at server time: a track of the live window whose place in the window's loop is
//    within 2 s of the plan (PlayerVm::resolvePlaybackPosition at server time), and nothing outside every
//    window. A fault excuses what it causes while it lasts (the network or the audio output gone, links
//    refused, a stop-and-resume announcement holding the player, a track running past its window's end);
//    once it clears, the programme is back within 10 s. A stalled player must be noticed and rejoined within
//    25 s of the stall. After an item is skipped (no media, or not decodable), a track is switched off or the
//    playlist reordered, the tracks of the window follow on in order and the plan's timing is back once the
//    track standing in has ended (at most two tracks later). A correction of the computer's clock moves the
//    programme only until the engine learns it, which it must within 15 s while the time service answers.
// 2. Every announcement due while the branch plays (on air in scheduled mode, or in manual mode) plays once,
//    in full, within 2 s of its time, or right after the one before it when they meet. Excused: one cut by
//    "Durdur", a take-over or the loss of the audio output, one whose media cannot be had (the network down and
//    no copy at hand, the output gone), and timing while the engine's clock is off by a correction it has not
//    learnt yet. None ever plays twice.
// 3. The screen is honest: nothing is reported as playing (`nowPlaying`) unless the main player plays it; the
//    session is on air exactly when staff left it so; "Başlat" can be pressed whenever it is not on air; on air
//    and silent, the panel says why.
// 4. Nothing plays while the branch is blocked or off air (announcements of manual mode aside); at most two
//    players exist and music never plays on the announcement player.
// 5. What the process holds does not grow from day to day: timers pending on the clock, open listeners of
//    the backend, subscriptions on the main player are the same each morning of days two to seven within a
//    small slack. Resident memory is printed.
//
// A failing seed prints how to replay it: DALVIRA_SIM_SEED=<seed> runs only that seed. DALVIRA_SIM_SEEDS=a-b
// runs a range.
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/media_resolver.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "core/duration.h"
#include "tests/support/player_vm_test_peer.h"
#include "tests/support/shop.h"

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
constexpr Duration phaseTolerance = 2s;
constexpr Duration recoveryBound = 10s;
// A stall shows as a position that stops moving: the engine counts it after ten seconds without progress,
// looks every five, and the player reports every five.
constexpr Duration stallBound = PlayerVm::stallLimit + PlayerVm::retryInterval + positionInterval + 5s;
constexpr Duration longestTrack = 330s;
constexpr Duration announcementTolerance = 2s;
// How soon the engine must learn a correction of the computer's clock while the time service answers.
constexpr Duration clockLearnBound = 15s;
constexpr qint64 hourMs = 3600000;

Duration absolute(Duration d) {
    return d < Duration::zero() ? -d : d;
}

QString seconds(Duration d) {
    return formatDiagnosticDuration(d);
}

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
    Duration startedAt{0};
    bool stalled = false;
    Duration startedAtServer{0};  // server time of day when it began
    bool startedInWindow = false; // it began while a window ran
    bool startedInQueue = false;  // it was in the manual list when it began
    bool startedOnAir = false;    // the branch played when it began
};

struct PlayerWatch {
    FakeAudioPlayer *player = nullptr;
    std::optional<Playing> now;
    int seenCalls = 0;
    std::vector<Subscription> subscriptions;
};

// ---- the simulation -------------------------------------------------------------------------------------

enum class Fault {
    networkDown,
    linkNotFound,
    stall,
    takeOver,
    planOrder,
    planWindow,
    clockJump,
    manual,
    staffStop,
    linksRefusedAtOpening,
    undecodable,
    emptyDay,
    gate,
    stopDuringAnnouncement,
    trackOffDuringAnnouncement,
    pickDuringAnnouncement,
    outputLost,
};
constexpr int faultKinds = 17;

struct Event {
    Duration at;
    Fault fault;
};

// One announcement due while the branch played, and what was heard of it.
struct DueAnnouncement {
    QString key; // "date id"
    QString id;
    Duration dueAt;         // clock elapsed
    Duration expectedStart; // after the one before it, when they meet
    Duration length;
    bool excused = false;
    QString excuse;
    int plays = 0;
    std::optional<Duration> startedAt;
    bool completed = false;
    bool cut = false;
};

// The shop of the week: its own plan, written by buildBackend(), and registration from Monday 07:50 on.
ShopOptions weekShop() {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 14), QTime(7, 50));
    o.seed = 11;
    o.documents = false;
    return o;
}

class Simulation : public Shop {
public:
    explicit Simulation(quint64 seed) : Shop(weekShop()), _seed(seed), _rng(seed) {
        players.setOnCreate([this](FakeAudioPlayer *p) { watch(p); });
        ntp.setOffset(-40s);
        _ntpOffset = -40s;
        buildBackend();
        planFaults();
    }

    QStringList failures;
    QStringList report;

    void run() {
        QVERIFY(runTask(venueVm.registerVenue(QStringLiteral("KOD-1")), 5s, [this] { settle(); }));
        settle();
        QObject::connect(&venueVm, &VenueVm::changed, [this] { onVenueChanged(); });
        session = std::make_unique<PlayerSession>(source, venueVm,
                                                  PlayerPlatform{clock, players, cache, keepAwake, identity,
                                                                 [this](const QString &line) {
                                                                     if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
                                                                         qInfo().noquote()
                                                                             << when() << "ENGINE" << line;
                                                                     if (line.contains(QStringLiteral("atlanıyor")))
                                                                         waivePhase(2 * longestTrack + recoveryBound);
                                                                 }},
                                                  *venueVm.venue());
        settle();
        _nextStart = 10min; // staff press "Başlat" at 08:00
        const Duration end = 7 * 24h;
        Duration lastReport{0};
        std::size_t eventIndex = 0;
        while (clock.elapsed() < end && failures.size() < 5) {
            // Finer steps while something is to be judged, so that a bound is checked to the second.
            const Duration step = watching() ? 1s : positionInterval;
            Duration next = std::min(end, clock.elapsed() + step);
            if (eventIndex < _events.size())
                next = std::min(next, _events[eventIndex].at);
            for (const auto &p : _pendingActions)
                next = std::min(next, p.first);
            // The application's own timers too: a fade or a wait for the player then runs at its own time.
            if (const auto due = clock.nextDue(); due && *due > clock.elapsed())
                next = std::min(next, *due);
            if (_nextStart)
                next = std::min(next, *_nextStart);
            for (auto &w : _watches)
                if (auto due = completionDue(*w))
                    next = std::min(next, *due);
            if (next > clock.elapsed())
                clock.advance(next - clock.elapsed());
            settle();
            // Players report their position about every five seconds.
            const bool tick = clock.elapsed() - lastReport >= positionInterval - 1s;
            if (tick)
                lastReport = clock.elapsed();
            drivePlayers(tick);
            noteDueAnnouncements();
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
        report << QStringLiteral("announcements due %1, excused %2").arg(_dueCount).arg(_excusedCount);
    }

private:
    quint64 _seed;
    std::mt19937_64 _rng;

    PlayerVm &player() { return session->player(); }
    MusicVm &music() { return session->music(); }

    Duration _ntpOffset{0};
    std::vector<Event> _events;
    std::vector<std::pair<Duration, std::function<void()>>> _pendingActions;
    std::optional<Duration> _nextStart;
    std::map<std::string, Song> _songs;
    std::map<QString, int> _announcementLengths;
    std::vector<std::unique_ptr<PlayerWatch>> _watches;
    std::pair<QString, bool> _lastMusic; // the last music on the main player, and whether it was in the list
    Json _plan;
    Json _branch{{"planId", "p1"}, {"canChangePlaylistSongs", true}, {"isActive", true}};

    // The world.
    bool _networkDown = false;
    bool _linksRefused = false;
    Duration _linksBackAt{-1h}; // when links were last given again after the network or the backend failed
    bool _outputLost = false;
    bool _gateClosed = false;
    bool _dayEmptied = false;
    QSet<QString> _missing;
    QStringList _unplayable;

    // What staff want, kept apart from what the session says, so that a session that drops its intent shows.
    bool _onAir = false;
    bool _manual = false;
    int _manualRun = 0; // counts manual sessions, so that a late step of an ended one does nothing
    // Manual mode after a take-over waits until staff choose a track again.
    bool _manualStoppedByBlock = false;
    std::optional<Duration> _intentMismatchSince;
    std::optional<Duration> _reportMismatchSince;
    QString _reportMismatch;
    std::optional<Duration> _unexplainedSilenceSince;

    // The programme.
    Duration _lastExcuseAt{0};
    Duration _watchUntil{0};
    std::optional<Duration> _deviationSince;
    QString _deviation;
    Duration _phaseWaivedUntil{0};
    std::optional<Duration> _stalledAt;
    std::optional<Duration> _staleClockSince;
    std::vector<std::tuple<Duration, Duration, Duration>> _clockErrors; // from, to, largest error

    // Announcements.
    std::vector<DueAnnouncement> _due;
    std::set<QString> _dueSeen;
    std::map<QString, int> _playsByKey; // every play ever, by "date id"
    Duration _announcementsBusyUntil{0};
    Duration _lastPlayerStopByStaff{-1h};
    int _dueCount = 0;
    int _excusedCount = 0;

    QDate _lastDay;
    struct Sample {
        int timers, listeners, valueListeners, positionListeners, completionListeners;
        long rssKb;
    };
    std::vector<Sample> _samples;

    // ---- set-up ------------------------------------------------------------------------------------------

    void buildBackend() {
        cloud.setFunctionHandler("validateBranchCode", [](const Json &) {
            return Json{{"userId", "u1"}, {"branchId", "b1"}, {"branchName", "Şube"}};
        });
        auto link = [this](const char *key, bool song) {
            return [this, key, song](const Json &request) -> Json {
                if (_networkDown)
                    throw std::runtime_error("network unreachable");
                if (song && _linksRefused)
                    throw cloud::FunctionsError("internal", QStringLiteral("Sunucu hatası."));
                const QString id = QString::fromStdString(request.value(key, ""));
                if (_missing.contains(id))
                    throw cloud::FunctionsError("not-found", std::nullopt);
                return Json{{"url", "https://cdn/" + id.toStdString()}};
            };
        };
        cloud.setFunctionHandler("getSignedSongUrl", link("songId", true));
        cloud.setFunctionHandler("getSignedAnnouncementUrl", link("announcementId", false));
        cloud.setDocument("users/u1/branches/b1", _branch);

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
        // At windows' openings, after a silence: 09:00 (over the first track), 12:30 and 17:30 (the afternoon
        // and evening windows; the afternoon one moves to 12:45 now and then).
        all.push_back(announcement("op0", qint64(9 * hourMs), 12, true));
        all.push_back(announcement("op1", qint64(12.5 * hourMs), 25, false));
        all.push_back(announcement("op2", qint64(17.5 * hourMs), 18, false));
        for (const auto &[id, seconds] : {std::pair<std::string, int>{"op0", 12}, {"op1", 25}, {"op2", 18}})
            addAnnouncementDoc(id, seconds);
        Json saturday = Json::array();
        for (int i = 0; i < 3; ++i) {
            const std::string id = "sat" + std::to_string(i);
            saturday.push_back(announcement(id, qint64((11.1 + 2 * i) * hourMs), 20, i % 2 == 1));
            addAnnouncementDoc(id, 20);
        }
        saturday.push_back(announcement("satop", qint64(10 * hourMs), 22, false)); // the weekend's opening
        addAnnouncementDoc("satop", 22);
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

    // Eight to eleven faults a day at seeded moments between 08:30 and 23:30, every kind at least once a week.
    void planFaults() {
        for (int day = 0; day < 7; ++day) {
            const int count = 8 + int(_rng() % 4);
            for (int i = 0; i < count; ++i) {
                const Fault f = Fault(_rng() % faultKinds);
                _events.push_back({randomBetween(at(day, QTime(8, 30)), at(day, QTime(23, 30))), f});
            }
            // A clock correction close to midnight, so that the rollover meets a shifted clock now and then.
            if (_rng() % 3 == 0)
                _events.push_back({randomBetween(at(day, QTime(23, 50)), at(day + 1, QTime(0, 5))), Fault::clockJump});
        }
        for (int i = 0; i < faultKinds; ++i) // every kind at least once
            _events.push_back({randomBetween(at(1, QTime(9, 0)), at(6, QTime(21, 0))), Fault(i)});
        std::sort(_events.begin(), _events.end(), [](const Event &a, const Event &b) { return a.at < b.at; });
    }

    // ---- staff -------------------------------------------------------------------------------------------

    void onVenueChanged() {
        // A take-over ends the branch's time on air; staff start again once it is over.
        if (venueVm.isBlocked()) {
            if (branchPlays())
                noteStaffStop();
            _onAir = false;
            if (_manual)
                _manualStoppedByBlock = true;
        }
    }

    // Staff left the branch playing: on air in scheduled mode, or in manual mode (its announcements play).
    bool branchPlays() const { return (_onAir && !_manual) || (_manual && !_manualStoppedByBlock); }

    // "Durdur" or a take-over: what plays stops, and what waited for its turn does not play.
    void noteStaffStop() {
        _lastPlayerStopByStaff = clock.elapsed();
        excuseWaitingAnnouncements(QStringLiteral("the branch stopped playing before it began"), false);
    }

    void staffStart() {
        _nextStart.reset();
        if (venueVm.isBlocked() || _manual) {
            _nextStart = clock.elapsed() + 1min; // they try again a minute later
            return;
        }
        if (!session->canStart())
            fail(QStringLiteral("\"Başlat\" cannot be pressed although the branch is off air"));
        trace(QStringLiteral("staff: Başlat"));
        _onAir = true;
        session->goOnAir();
        faultCleared();
    }

    void staffStop() {
        trace(QStringLiteral("staff: Durdur"));
        _onAir = false;
        noteStaffStop();
        runTask(session->goOffAir(), 5s, [this] { settle(); });
    }

    void setMode(PlayerMode mode) {
        trace(mode == PlayerMode::manual ? QStringLiteral("staff: manual mode")
                                         : QStringLiteral("staff: scheduled mode"));
        _manual = mode == PlayerMode::manual;
        _manualStoppedByBlock = false;
        runTask(session->setMode(mode), 5s, [this] { settle(); });
    }

    void pickManual(int index) {
        trace(QStringLiteral("staff: pick %1").arg(index));
        _manualStoppedByBlock = false;
        runTask(session->playManualAt(index), 5s, [this] { settle(); });
    }

    // After a take-over in manual mode staff choose a track again.
    void staffResumeManual(int run) {
        if (run != _manualRun || !_manual || venueVm.isBlocked() || music().manualTracks().isEmpty())
            return;
        const auto tracks = music().manualTracks();
        pickManual(int(clock.elapsed() / 1s) % int(tracks.size()));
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

    // The next stop-and-resume announcement of today still at least `ahead` away: its fire time of day.
    std::optional<ResolvedScheduledAnnouncement> nextStopAnnouncement(Duration ahead) {
        if (music().date().date() != serverDateTime().date())
            return std::nullopt;
        std::optional<ResolvedScheduledAnnouncement> best;
        for (const auto &a : music().announcements())
            if (a.mode == AnnouncementInterruptMode::stopAndResume && a.fireTime >= serverNow() + ahead &&
                (!best || a.fireTime < best->fireTime))
                best = a;
        return best;
    }

    Duration elapsedAtServerTime(Duration timeOfDay) const { return clock.elapsed() + (timeOfDay - serverNow()); }

    bool announcementOnMain(const QString &id) {
        const PlayerWatch *main = mainWatch();
        return main && main->now && main->now->isAnnouncement && main->now->id == id;
    }

    // ---- faults ------------------------------------------------------------------------------------------

    void restoreWorld(std::function<void()> change) {
        change();
        faultCleared();
    }

    // From now on the programme must be back within the bound; the driver steps by the second meanwhile.
    void faultCleared() {
        _lastExcuseAt = clock.elapsed();
        _watchUntil = clock.elapsed() + 2 * recoveryBound;
    }

    void inject(Fault fault) {
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
            qInfo().noquote() << when() << "fault" << int(fault) << "on air" << _onAir << "manual" << _manual
                              << "offset" << seconds(PlayerVmTestPeer::clockOffset(player())) << "ntp"
                              << seconds(_ntpOffset);
        switch (fault) {
        case Fault::networkDown: {
            if (_networkDown)
                return;
            const Duration length = randomBetween(2min, 15min);
            _networkDown = true;
            excuseWaitingAnnouncements(QStringLiteral("the network went down before it began"), true);
            ntp.failWith(QStringLiteral("no route to host"));
            cloud.failDatabase(FakeCloud::DatabaseOp::Transaction,
                               cloud::DatabaseError(QStringLiteral("disconnected"), QStringLiteral("offline")));
            later(length, [this] {
                restoreWorld([this] {
                    _networkDown = false;
                    _linksBackAt = clock.elapsed();
                    ntp.failWith(QString());
                    cloud.clearFailures();
                });
            });
            break;
        }
        case Fault::linkNotFound: {
            const QString id = someTrackOfTheDay();
            if (id.isEmpty())
                return;
            _missing.insert(id);
            later(randomBetween(5min, 20min), [this, id] { restoreWorld([this, id] { _missing.remove(id); }); });
            break;
        }
        case Fault::undecodable: {
            // A file that cannot be decoded: the live track's successor, so that it comes up soon.
            QString id = liveSuccessorId();
            if (id.isEmpty())
                id = someTrackOfTheDay();
            if (id.isEmpty())
                return;
            const QString copy = QStringLiteral("/cache/") + cacheKeyOf(id);
            _unplayable << QStringLiteral("https://cdn/") + id << copy;
            players.setUnplayable(_unplayable);
            later(randomBetween(5min, 20min), [this, id, copy] {
                restoreWorld([this, id, copy] {
                    _unplayable.removeAll(QStringLiteral("https://cdn/") + id);
                    _unplayable.removeAll(copy);
                    players.setUnplayable(_unplayable);
                });
            });
            break;
        }
        case Fault::stall:
            if (auto *w = mainWatch(); w && w->now && !w->now->isAnnouncement) {
                w->now->base = positionOf(*w->now, clock.elapsed());
                w->now->since = clock.elapsed();
                w->now->stalled = true;
                _stalledAt = clock.elapsed();
            }
            break;
        case Fault::outputLost: {
            if (_outputLost)
                return;
            _outputLost = true;
            excuseWaitingAnnouncements(QStringLiteral("the audio output went away before it began"), false);
            players.setOutputAvailable(false);
            for (auto &w : _watches)
                if (w->now && !w->player->isDisposed())
                    w->player->emitFailure(QStringLiteral("audio output lost"), audio::PlaybackError::Cause::output);
            later(randomBetween(10s, 3min), [this] {
                restoreWorld([this] {
                    _outputLost = false;
                    players.setOutputAvailable(true);
                });
            });
            break;
        }
        case Fault::takeOver: {
            if (venueVm.isBlocked())
                return;
            cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
            later(randomBetween(3min, 10min), [this] {
                cloud.setValue("presence/b1", nullptr); // the other computer lets go
                later(randomBetween(30s, 3min), [this] {
                    runTask(venueVm.retryClaim(), 5s, [this] { settle(); }); // "Tekrar Dene"
                    if (venueVm.isBlocked())
                        return;
                    faultCleared();
                    if (!_manual && !_nextStart)
                        _nextStart = clock.elapsed() + randomBetween(30s, 3min);
                    if (_manual && _manualStoppedByBlock)
                        later(1min, [this, run = _manualRun] { staffResumeManual(run); });
                });
            });
            break;
        }
        case Fault::planOrder: {
            // The owner reorders the playlists: tracks keep playing, the rest of the window moves.
            Json doc = *cloud.document("users/u1/playlists/e");
            auto &entries = doc["entries"];
            std::shuffle(entries.begin(), entries.end(), _rng);
            cloud.setDocument("users/u1/playlists/e", doc);
            for (const char *name : {"m", "a", "w", "x", "s"}) {
                Json d = *cloud.document(QStringLiteral("users/u1/playlists/") + name);
                std::rotate(d["entries"].begin(), d["entries"].begin() + 1, d["entries"].end());
                cloud.setDocument(QStringLiteral("users/u1/playlists/") + name, d);
            }
            waivePhase(longestTrack + recoveryBound);
            break;
        }
        case Fault::planWindow: {
            if (_dayEmptied)
                return;
            // The owner moves the afternoon window by a quarter of an hour.
            auto &w = _plan["allDaysPlaylists"][1];
            const qint64 start = w["startTimeMs"].get<qint64>();
            w["startTimeMs"] = start == qint64(12.5 * hourMs) ? qint64(12.75 * hourMs) : qint64(12.5 * hourMs);
            cloud.setDocument("users/u1/plans/p1", _plan);
            break;
        }
        case Fault::emptyDay: {
            if (_dayEmptied)
                return;
            // The owner clears the plan's windows (a day without music), and fills them in again later.
            _dayEmptied = true;
            Json empty = _plan;
            empty["allDaysPlaylists"] = Json::array();
            empty["weekDaysPlaylists"] = Json::object();
            empty["specificDatePlaylists"] = Json::array();
            cloud.setDocument("users/u1/plans/p1", empty);
            later(randomBetween(10min, 40min), [this] {
                _dayEmptied = false;
                cloud.setDocument("users/u1/plans/p1", _plan);
                faultCleared();
            });
            break;
        }
        case Fault::gate: {
            if (_gateClosed)
                return;
            // The branch is switched off in the back office, and on again.
            _gateClosed = true;
            if (_manual) {
                // Without a plan the branch may not choose tracks: the session goes back to the plan.
                _manual = false;
                ++_manualRun;
            }
            _branch["isActive"] = false;
            cloud.setDocument("users/u1/branches/b1", _branch);
            later(randomBetween(3min, 15min), [this] {
                _gateClosed = false;
                _branch["isActive"] = true;
                cloud.setDocument("users/u1/branches/b1", _branch);
                faultCleared();
            });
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
            break;
        }
        case Fault::manual: {
            if (_manual || venueVm.isBlocked() || _gateClosed || music().manualTracks().isEmpty())
                return;
            const int run = ++_manualRun;
            setMode(PlayerMode::manual);
            pickManual(int(_rng() % music().manualTracks().size()));
            later(randomBetween(10min, 40min), [this, run] {
                if (run == _manualRun && _manual)
                    runTask(player().manualNext(), 5s, [this] { settle(); });
            });
            later(randomBetween(41min, 60min), [this, run] { leaveManual(run); });
            break;
        }
        case Fault::staffStop: {
            if (!_onAir || _manual)
                return;
            staffStop();
            _nextStart = clock.elapsed() + randomBetween(2min, 20min);
            if (_rng() % 2)
                refuseLinksAt(*_nextStart, randomBetween(5s, 40s)); // the first join after "Başlat" fails
            break;
        }
        case Fault::linksRefusedAtOpening: {
            // The links are refused as the next window opens after a silence.
            const auto opening = nextOpening();
            if (!opening)
                return;
            refuseLinksAt(elapsedAtServerTime(*opening) - 5s, 5s + randomBetween(5s, 40s));
            break;
        }
        case Fault::stopDuringAnnouncement: {
            const auto a = nextStopAnnouncement(1min);
            if (!a)
                return;
            later(elapsedAtServerTime(a->fireTime) + 5s - clock.elapsed(), [this, id = a->item.id] {
                if (!_onAir || _manual || !announcementOnMain(id))
                    return;
                staffStop();
                _nextStart = clock.elapsed() + randomBetween(3s, 40s);
            });
            break;
        }
        case Fault::trackOffDuringAnnouncement: {
            const auto a = nextStopAnnouncement(1min);
            if (!a)
                return;
            later(elapsedAtServerTime(a->fireTime) + 5s - clock.elapsed(), [this, id = a->item.id] {
                if (!_onAir || _manual || !announcementOnMain(id) || !music().canChangePlaylistSongs())
                    return;
                // The track the plan plays now is switched off; it comes back some minutes later.
                const auto segments = music().activeSegments();
                const auto live = PlayerVm::resolvePlaybackPosition(serverDateTime(), segments);
                if (!live || segments[live->segmentIndex].items.size() < 2)
                    return;
                const PlaylistMediaItem item = segments[live->segmentIndex].items[live->itemIndex];
                trace(QStringLiteral("switch off ") + item.id);
                music().toggle(item);
                later(randomBetween(5min, 30min), [this, item] {
                    if (!music().isActive(item) && music().canChangePlaylistSongs()) {
                        trace(QStringLiteral("switch on ") + item.id);
                        music().toggle(item);
                        waivePhase(longestTrack + recoveryBound);
                    }
                });
            });
            break;
        }
        case Fault::pickDuringAnnouncement: {
            const auto a = nextStopAnnouncement(2min);
            if (!a || _manual || venueVm.isBlocked() || _gateClosed || music().manualTracks().isEmpty())
                return;
            const int run = ++_manualRun;
            // Staff go to manual mode a minute before, and choose a track while the announcement plays.
            later(elapsedAtServerTime(a->fireTime) - 1min - clock.elapsed(), [this, run] {
                if (run != _manualRun || _manual || venueVm.isBlocked() || _gateClosed ||
                    music().manualTracks().isEmpty())
                    return;
                setMode(PlayerMode::manual);
                pickManual(0);
            });
            later(elapsedAtServerTime(a->fireTime) + 5s - clock.elapsed(), [this, run, a = *a] {
                if (run != _manualRun || !_manual || !announcementOnMain(a.item.id))
                    return;
                const auto tracks = music().manualTracks();
                if (tracks.isEmpty())
                    return;
                const int index = int(tracks.size()) - 1;
                pickManual(index);
                // The pick plays as soon as the announcement has ended.
                const Duration end = mainWatch()->now->startedAt + mainWatch()->now->length;
                later(end + announcementTolerance - clock.elapsed(), [this, run, id = tracks[index].id] {
                    const bool linksFailed =
                        _networkDown || _linksRefused || clock.elapsed() - _linksBackAt <= announcementTolerance + 1s;
                    if (run != _manualRun || !_manual || _outputLost || venueVm.isBlocked() || linksFailed ||
                        _missing.contains(id) || _unplayable.contains(QStringLiteral("https://cdn/") + id))
                        return; // the choice cannot be had: it is skipped as any such track
                    const PlayerWatch *main = mainWatch();
                    if (!main->now || main->now->id != id)
                        fail(QStringLiteral("the track chosen during the announcement does not play after it (%1)")
                                 .arg(main->now ? main->now->id : QStringLiteral("nothing")));
                });
            });
            later(elapsedAtServerTime(a->fireTime) + 10min - clock.elapsed(), [this, run] { leaveManual(run); });
            break;
        }
        }
        settle();
    }

    void leaveManual(int run) {
        if (run != _manualRun || !_manual)
            return;
        setMode(PlayerMode::scheduled);
        faultCleared();
        if (!_onAir && !_nextStart)
            _nextStart = clock.elapsed() + 1s;
    }

    void refuseLinksAt(Duration when, Duration length) {
        later(when - clock.elapsed(), [this, length] {
            _linksRefused = true;
            later(length, [this] {
                restoreWorld([this] {
                    _linksRefused = false;
                    _linksBackAt = clock.elapsed();
                });
            });
        });
    }

    std::optional<Duration> nextOpening() {
        const auto segments = music().activeSegments();
        const Duration now = serverNow();
        std::optional<Duration> best;
        for (int i = 0; i < segments.size(); ++i) {
            const Duration start = segments[i].startTime;
            // An opening after a silence: no other window runs just before it.
            const bool afterSilence = !PlayerVm::resolvePlaybackPosition(
                serverDateTime().addMSecs(qint64((start - now - 1s) / 1ms)), segments);
            if (start > now + 1min && afterSilence && (!best || start < *best))
                best = start;
        }
        return best;
    }

    QString someTrackOfTheDay() {
        const auto segments = music().activeSegments();
        if (segments.isEmpty())
            return {};
        const auto &items = segments[int(_rng() % segments.size())].items;
        return items.isEmpty() ? QString() : items[int(_rng() % items.size())].id;
    }

    QString liveSuccessorId() {
        const auto segments = music().activeSegments();
        const auto live = PlayerVm::resolvePlaybackPosition(serverDateTime(), segments);
        if (!live)
            return {};
        const auto &items = segments[live->segmentIndex].items;
        return items.size() < 2 ? QString() : items[(live->itemIndex + 1) % items.size()].id;
    }

    // The cache key of a track of the day, with its media's version.
    QString cacheKeyOf(const QString &id) {
        for (const auto &item : music().dayTracks())
            if (item.id == id)
                return MediaResolver::cacheKey(item);
        return QStringLiteral("song:") + id;
    }
    QString announcementKeyOf(const QString &id) {
        for (const auto &a : music().announcements())
            if (a.item.id == id)
                return MediaResolver::cacheKey(a.item);
        return QStringLiteral("announcement:") + id;
    }

    void waivePhase(Duration d) { _phaseWaivedUntil = std::max(_phaseWaivedUntil, clock.elapsed() + d); }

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
                p.id = tail.section(QLatin1Char(':'), -1).section(QLatin1Char('@'), 0, 0); // the key's version off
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
                    qInfo().noquote() << when() << w.player->name() << call.toString() << "at" << seconds(p.base);
                p.since = clock.elapsed();
                p.startedAt = clock.elapsed();
                p.startedAtServer = serverNow();
                p.startedInWindow =
                    PlayerVm::resolvePlaybackPosition(serverDateTime(), music().activeSegments()).has_value();
                for (const auto &t : player().manualQueue())
                    p.startedInQueue = p.startedInQueue || t.id == p.id;
                // A track resumed where an announcement cut it goes on as it began.
                if (!p.isAnnouncement && call.position && p.id == _lastMusic.first)
                    p.startedInQueue = p.startedInQueue || _lastMusic.second;
                if (!p.isAnnouncement && &w == mainWatch())
                    _lastMusic = {p.id, p.startedInQueue};
                p.startedOnAir = !venueVm.isBlocked() && branchPlays();
                if (p.isAnnouncement)
                    announcementStarted(p);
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
            if (w.now && w.now->isAnnouncement)
                announcementEnded(*w.now, state == audio::PlayerState::completed);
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

    // Lets everything that is due now run: queued events, resumed coroutines, zero-delay timers, until two
    // passes in a row deliver nothing.
    // ---- invariants --------------------------------------------------------------------------------------

    QString when() const {
        return serverDateTime().toString(QStringLiteral("ddd yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" (server)");
    }

    void trace(const QString &what) const {
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
            qInfo().noquote() << when() << what;
    }

    void fail(const QString &what) {
        if (failures.size() < 5)
            failures << when() + QStringLiteral(": ") + what;
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
            qInfo().noquote() << when() << "FAIL" << what;
    }

    bool watching() const {
        return _deviationSince || _reportMismatchSince || _intentMismatchSince || _staleClockSince ||
               _unexplainedSilenceSince || clock.elapsed() < _watchUntil;
    }

    Duration engineClockError() { return absolute(PlayerVmTestPeer::clockOffset(player()) - _ntpOffset); }

    void check() {
        const PlayerWatch *main = mainWatch();
        // Players: music and announcements only.
        if (players.createdCount() > 2)
            fail(QStringLiteral("%1 players were made").arg(players.createdCount()));
        for (std::size_t i = 1; i < _watches.size(); ++i)
            if (_watches[i]->now && !_watches[i]->now->isAnnouncement)
                fail(QStringLiteral("music on the announcement player: ") + _watches[i]->now->id);

        const bool blocked = venueVm.isBlocked();
        if (blocked || !branchPlays()) {
            // An announcement that began while the branch played ends on its own, unless it was stopped.
            for (const auto &w : _watches)
                if (w->now && !(w->now->isAnnouncement && w->now->startedOnAir && !blocked &&
                                w->now->startedAt > _lastPlayerStopByStaff))
                    fail(QStringLiteral("%1 plays while %2").arg(w->now->id, blocked ? "blocked" : "off air"));
        }
        // A track taken out of the manual list while it plays plays on to its end; nothing else outside it.
        if (_manual && !blocked && main && main->now && !main->now->isAnnouncement && !main->now->startedInQueue)
            fail(QStringLiteral("manual mode plays %1, not in the queue").arg(main->now->id));
        checkScreen(blocked);
        checkClock(blocked);
        checkProgramme(blocked);
        checkAnnouncements();
        sampleAtMorning();
    }

    // What the screen says is what the shop hears.
    void checkScreen(bool blocked) {
        const PlayerWatch *main = mainWatch();
        const auto &reported = player().nowPlaying();
        QString mismatch;
        if (reported && (!main || !main->now))
            mismatch = QStringLiteral("%1 is reported as playing while the main player is silent").arg(reported->id);
        else if (reported && main->now->id != reported->id)
            mismatch = QStringLiteral("%1 is reported as playing while the main player plays %2")
                           .arg(reported->id, main->now->id);
        if (mismatch.isEmpty()) {
            _reportMismatchSince.reset();
        } else {
            if (!_reportMismatchSince) {
                _reportMismatchSince = clock.elapsed();
                _reportMismatch = mismatch;
            }
            if (clock.elapsed() - *_reportMismatchSince > 1s) {
                fail(_reportMismatch);
                _reportMismatchSince.reset();
            }
        }

        const bool intentOk = session->isOnAir() == _onAir;
        if (intentOk) {
            _intentMismatchSince.reset();
        } else {
            if (!_intentMismatchSince)
                _intentMismatchSince = clock.elapsed();
            if (clock.elapsed() - *_intentMismatchSince > 1s) {
                fail(QStringLiteral("the session is %1 air although staff left it %2")
                         .arg(session->isOnAir() ? "on" : "off", _onAir ? "on air" : "off air"));
                _intentMismatchSince.reset();
            }
        }
        if (!_onAir && !_manual && !blocked && player().mode() == PlayerMode::scheduled && !session->canStart())
            fail(QStringLiteral("\"Başlat\" is disabled while the branch is off air"));

        const bool silent = !main || !main->now;
        if (_onAir && !_manual && !blocked && silent && !session->silenceReason()) {
            if (!_unexplainedSilenceSince)
                _unexplainedSilenceSince = clock.elapsed();
            if (clock.elapsed() - *_unexplainedSilenceSince > recoveryBound) {
                fail(QStringLiteral("on air and silent, and the panel does not say why"));
                _unexplainedSilenceSince.reset();
            }
        } else {
            _unexplainedSilenceSince.reset();
        }
    }

    // The engine learns a correction of the computer's clock soon after the time service can tell it.
    void checkClock(bool blocked) {
        const Duration error = engineClockError();
        if (error > 500ms) {
            if (_clockErrors.empty() || std::get<1>(_clockErrors.back()) < clock.elapsed() - positionInterval)
                _clockErrors.push_back({clock.elapsed(), clock.elapsed(), error});
            auto &[from, to, largest] = _clockErrors.back();
            to = clock.elapsed();
            largest = std::max(largest, error);
        }
        const bool canLearn = ((_onAir && !_manual) || _manual) && !blocked && !_networkDown && !_gateClosed;
        if (error > 1s && canLearn) {
            if (!_staleClockSince)
                _staleClockSince = clock.elapsed();
            if (clock.elapsed() - *_staleClockSince > clockLearnBound) {
                fail(QStringLiteral("the engine's clock is %1 off the server's although the time service answers")
                         .arg(seconds(error)));
                _staleClockSince.reset();
            }
        } else {
            _staleClockSince.reset();
        }
    }

    void checkProgramme(bool blocked) {
        const bool expected = _onAir && !_manual && !blocked;
        if (!expected) {
            _deviationSince.reset();
            _stalledAt.reset();
            _lastExcuseAt = clock.elapsed();
            return;
        }
        const PlayerWatch *main = mainWatch();
        const bool announcementHolds = main && main->now && main->now->isAnnouncement;
        if (_networkDown || _linksRefused || _outputLost || announcementHolds) {
            _deviationSince.reset();
            _lastExcuseAt = clock.elapsed();
            return;
        }
        const QString problem = programmeProblem();
        if (problem.isEmpty()) {
            _deviationSince.reset();
            if (main && main->now && !main->now->stalled)
                _stalledAt.reset();
            return;
        }
        if (!_deviationSince) {
            _deviationSince = clock.elapsed();
            _deviation = problem;
        }
        const Duration from = std::max(*_deviationSince, _lastExcuseAt);
        const bool stalled = _stalledAt && *_stalledAt >= from - stallBound;
        const Duration bound = stalled ? stallBound : recoveryBound;
        const Duration since = stalled ? clock.elapsed() - *_stalledAt : clock.elapsed() - from;
        if (since > bound) {
            fail(QStringLiteral("off the programme for more than %1: %2 (first: %3)")
                     .arg(seconds(bound), problem, _deviation));
            _deviationSince = clock.elapsed(); // report the next one separately
            _stalledAt.reset();
        }
    }

    QString programmeProblem() {
        const auto segments = music().activeSegments();
        const auto expected = PlayerVm::resolvePlaybackPosition(serverDateTime(), segments);
        const PlayerWatch *main = mainWatch();
        const std::optional<Playing> now = main ? main->now : std::nullopt;
        // The gate closed or the plan emptied: nothing plays at all.
        if (_gateClosed || _dayEmptied)
            return now ? QStringLiteral("%1 plays while the plan calls for no music").arg(now->id) : QString();
        // A track that began inside its window plays to its end after the window has closed.
        if (now && now->startedInWindow) {
            bool ofThisWindow = false;
            if (expected)
                for (const auto &item : segments[expected->segmentIndex].items)
                    ofThisWindow = ofThisWindow || item.id == now->id;
            if (!expected || (!ofThisWindow && now->startedAtServer < segments[expected->segmentIndex].startTime)) {
                _lastExcuseAt = clock.elapsed();
                return {};
            }
        }
        if (!expected)
            return now ? QStringLiteral("%1 plays outside every window").arg(now->id) : QString();
        if (!now)
            return QStringLiteral("nothing plays inside a window");
        const auto &items = segments[expected->segmentIndex].items;
        int k = -1;
        for (int i = 0; i < items.size(); ++i)
            if (items[i].id == now->id)
                k = i;
        if (k < 0)
            return QStringLiteral("%1 plays, not a track of the window at %2")
                .arg(now->id, seconds(segments[expected->segmentIndex].startTime));
        if (clock.elapsed() < _phaseWaivedUntil)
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
        // Until the engine has learnt a correction of the computer's clock, the programme moves with it.
        const Duration allowed = phaseTolerance + engineClockError();
        if (drift > allowed)
            return QStringLiteral("%1 at %2 is %3 off the plan (allowed %4)")
                .arg(now->id, seconds(positionOf(*now, clock.elapsed())), seconds(drift), seconds(allowed));
        return {};
    }

    // ---- announcements -----------------------------------------------------------------------------------

    // Announcements whose time has come (or comes within `ahead`, for one the engine starts early because its
    // clock is still off by a correction) are judged by what the branch was doing then.
    void noteDueAnnouncements(Duration ahead = Duration::zero()) {
        const QDateTime server = serverDateTime();
        if (music().announcements().isEmpty() || music().date().date() != server.date())
            return;
        const QString day = server.date().toString(Qt::ISODate);
        const Duration tod = serverNow();
        for (const auto &a : music().announcements()) {
            const QString key = day + QLatin1Char(' ') + a.item.id;
            if (a.fireTime > tod + ahead || _dueSeen.count(key))
                continue;
            _dueSeen.insert(key);
            if (tod - a.fireTime > 2s)
                continue; // fell due before the schedule knew it (start of the day's list, a plan edit)
            const bool blocked = venueVm.isBlocked();
            const bool plays = !blocked && branchPlays();
            if (!plays)
                continue;
            DueAnnouncement d;
            d.key = key;
            d.id = a.item.id;
            d.dueAt = clock.elapsed() - (tod - a.fireTime);
            d.length = std::chrono::seconds(_announcementLengths[a.item.id]);
            // Queued behind one that still plays, or one due just before.
            d.expectedStart = std::max(d.dueAt, _announcementsBusyUntil);
            for (const auto &w : _watches)
                if (w->now && w->now->isAnnouncement)
                    d.expectedStart = std::max(d.expectedStart, w->now->startedAt + w->now->length);
            _announcementsBusyUntil = d.expectedStart + d.length;
            if (_networkDown && !cache.contains(MediaResolver::cacheKey(a.item))) {
                d.excused = true;
                d.excuse = QStringLiteral("the network is down and no copy is at hand");
            }
            if (_outputLost) {
                d.excused = true;
                d.excuse = QStringLiteral("the audio output is gone");
            }
            ++_dueCount;
            _due.push_back(d);
        }
    }

    // A fault that comes between an announcement's time and its start (a fade of the music comes first).
    void excuseWaitingAnnouncements(const QString &why, bool unlessCached) {
        for (auto &d : _due)
            if (!d.startedAt && !(unlessCached && cache.contains(announcementKeyOf(d.id)))) {
                d.excused = true;
                d.excuse = why;
            }
    }

    DueAnnouncement *pendingDue(const QString &id) {
        for (auto &d : _due)
            if (d.id == id && !d.startedAt)
                return &d;
        return nullptr;
    }
    DueAnnouncement *playingDue(const QString &id) {
        for (auto &d : _due)
            if (d.id == id && d.startedAt && !d.completed && !d.cut)
                return &d;
        return nullptr;
    }

    void announcementStarted(const Playing &p) {
        const QString key = serverDateTime().date().toString(Qt::ISODate) + QLatin1Char(' ') + p.id;
        if (++_playsByKey[key] > 1)
            fail(QStringLiteral("announcement %1 plays a second time").arg(key));
        if (!pendingDue(p.id))
            noteDueAnnouncements(announcementTolerance + engineClockError());
        if (auto *d = pendingDue(p.id)) {
            d->startedAt = clock.elapsed();
            ++d->plays;
            return;
        }
        const bool blocked = venueVm.isBlocked();
        if (blocked || !branchPlays())
            fail(QStringLiteral("announcement %1 plays while the branch is %2")
                     .arg(key, blocked ? "blocked" : "off air"));
    }

    void announcementEnded(const Playing &p, bool completed) {
        auto *d = playingDue(p.id);
        if (!d)
            return;
        if (completed && positionOf(p, clock.elapsed()) >= p.length) {
            d->completed = true;
            return;
        }
        d->cut = true;
        // Cut by staff ("Durdur", a mode switch), a take-over, or the output going away: not the engine's doing.
        if (clock.elapsed() == _lastPlayerStopByStaff || venueVm.isBlocked() || _outputLost) {
            d->excused = true;
            d->excuse = QStringLiteral("cut by staff, a take-over or the output");
        }
    }

    void checkAnnouncements() {
        for (std::size_t i = 0; i < _due.size();) {
            const DueAnnouncement &d = _due[i];
            if (d.completed || d.cut || clock.elapsed() >= d.expectedStart + d.length + 1min) {
                judge(d);
                _due.erase(_due.begin() + long(i));
            } else {
                ++i;
            }
        }
    }

    // The largest error of the engine's clock between two moments (give or take a step of the driver).
    Duration clockErrorBetween(Duration a, Duration b) const {
        Duration largest{0};
        for (const auto &[from, to, error] : _clockErrors)
            if (std::max(a, b) >= from - positionInterval && std::min(a, b) <= to + positionInterval)
                largest = std::max(largest, error);
        return largest;
    }

    void judge(const DueAnnouncement &d) {
        if (d.excused) {
            ++_excusedCount;
            if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
                qInfo().noquote() << when() << "announcement" << d.key << "excused:" << d.excuse;
            return;
        }
        if (!d.startedAt) {
            fail(QStringLiteral("announcement %1 due at %2 did not play").arg(d.key, seconds(d.dueAt)));
            return;
        }
        const Duration slack = announcementTolerance + clockErrorBetween(d.dueAt, *d.startedAt);
        if (*d.startedAt < d.dueAt - slack || *d.startedAt > d.expectedStart + slack)
            fail(QStringLiteral("announcement %1 began %2 after its time (expected %3, allowed %4)")
                     .arg(d.key, seconds(*d.startedAt - d.dueAt), seconds(d.expectedStart - d.dueAt), seconds(slack)));
        if (!d.completed)
            fail(QStringLiteral("announcement %1 did not play in full").arg(d.key));
    }

    // ---- growth ------------------------------------------------------------------------------------------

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
                            main ? int(main->player->completionListeners()) : 0, rssKb()});
    }

    void reportGrowth() {
        if (_samples.size() < 3)
            return;
        const Sample &base = _samples[1];
        auto show = [](const Sample &s) {
            return QStringLiteral("timers %1, listeners %2+%3, player subscriptions %4/%5, rss %6 kB")
                .arg(s.timers)
                .arg(s.listeners)
                .arg(s.valueListeners)
                .arg(s.positionListeners)
                .arg(s.completionListeners)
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
        quint64 first = 1, last = 20;
        if (const QByteArray range = qgetenv("DALVIRA_SIM_SEEDS"); !range.isEmpty()) {
            first = range.split('-').value(0).toULongLong();
            last = range.split('-').value(1, range).toULongLong();
        }
        for (quint64 seed = first; seed <= last; ++seed)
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
