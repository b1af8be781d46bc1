// A day and a night of an unattended branch whose internet goes away for six hours in all, in stretches at
// seeded moments: the real player session (schedule, download-ahead and engine), branch view model and gateway
// over the in-memory backend, whose connection is cut (links, claims, sign-in and the time service get no
// answer; listeners keep their last values), scripted players and virtual time. From Wednesday 12:00 to
// Thursday 12:00, so that midnight, and Thursday's plan of other playlists, fall inside it. Staff press
// "Başlat" once at 12:00 and nothing else. The computer runs in the backend's zone (TZ=Europe/Istanbul).
//
// The players behave like real ones: a begun play reports its position every five seconds and completes when
// the item's length has elapsed on the virtual clock.
//
// What is checked is what the shop hears:
// 1. No silence while the plan calls for music and some media of the window under way is saved: a gap of more
//    than 12 s fails (the engine looks again every 5 s). The gaps are added up and reported.
// 2. Every announcement due plays, once, in full, within 3 s of its time.
// 3. The branch stays on air and is never blocked.
//
// One seed alone: DALVIRA_DAY_SEED=7 [DALVIRA_SIM_TRACE=1] QT_QPA_PLATFORM=offscreen TZ=Europe/Istanbul
//   build/bin/integration_simulated_day
#include "app/vm/media_resolver.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "core/duration.h"
#include "tests/support/shop.h"

#include <QtTest>

#include <map>
#include <numeric>
#include <random>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

constexpr qint64 hourMs = 3600000;
constexpr Duration positionInterval = 5s;
constexpr Duration silenceBound = 12s;
constexpr Duration announcementTolerance = 3s;
constexpr Duration totalCut = 6h;

QString lengthText(int seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

Json window(const std::string &playlist, double startHour, double hours) {
    return Json{{"playlist", {{"playlistId", playlist}}},
                {"startTimeMs", qint64(startHour * hourMs)},
                {"durationMs", qint64(hours * hourMs)}};
}

Json announcement(const std::string &id, double hour, int seconds, bool duck) {
    return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", id}}},
                {"fireTimeMs", qint64(hour * hourMs)},
                {"lengthMs", seconds * 1000},
                {"mode", duck ? "duckAndPlay" : "stopAndResume"}};
}

// What one player plays, as a real one would.
struct Playing {
    QString id;
    bool announcement = false;
    Duration length{0};
    Duration base{0};
    Duration since{0};
};

struct Watch {
    FakeAudioPlayer *player = nullptr;
    std::optional<Playing> now;
    Subscription states;
};

struct Due {
    QString key; // "date id"
    Duration at; // clock elapsed
    Duration length;
    std::optional<Duration> startedAt;
    bool completed = false;
};

ShopOptions dayShop(quint64 seed) {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    o.seed = seed;
    o.documents = false;
    return o;
}

class Day : public Shop {
public:
    explicit Day(quint64 seed) : Shop(dayShop(seed)), _rng(seed) {
        players.setOnCreate([this](FakeAudioPlayer *p) { follow(p); });
        buildBackend();
        planCuts();
    }

    QStringList failures;
    QStringList report;

    void run() {
        QVERIFY(registerWithCode(QStringLiteral("KOD-1")));
        session = std::make_unique<PlayerSession>(source, venueVm, platform(), *venueVm.venue());
        settle();
        session->goOnAir();
        const Duration end = 24h;
        std::size_t cutIndex = 0;
        Duration lastReport{0};
        while (clock.elapsed() < end && failures.size() < 5) {
            Duration next = std::min(end, clock.elapsed() + positionInterval);
            if (cutIndex < _edges.size())
                next = std::min(next, _edges[cutIndex].first);
            if (const auto due = clock.nextDue(); due && *due > clock.elapsed())
                next = std::min(next, *due);
            for (const auto &w : _watches)
                if (w->now)
                    next = std::min(next, w->now->since + (w->now->length - w->now->base));
            if (next > clock.elapsed())
                clock.advance(next - clock.elapsed());
            settle();
            while (cutIndex < _edges.size() && _edges[cutIndex].first <= clock.elapsed())
                setConnection(_edges[cutIndex++].second);
            const bool tick = clock.elapsed() - lastReport >= positionInterval;
            if (tick)
                lastReport = clock.elapsed();
            drivePlayers(tick);
            settle();
            check();
        }
        judgeAnnouncements(true);
        report << QStringLiteral("connection cut %1 times, %2 in all; silent while music was called for: %3 in "
                                 "all, longest %4 (%5 of it with the connection up)")
                      .arg(_cuts)
                      .arg(formatDiagnosticDuration(_cutTotal))
                      .arg(formatDiagnosticDuration(_silentTotal))
                      .arg(formatDiagnosticDuration(_longestSilence))
                      .arg(formatDiagnosticDuration(_silentOnline));
        report << QStringLiteral("announcements due %1, played in full %2 (%3 during a cut); downloads %4; link "
                                 "requests %5")
                      .arg(_dueCount)
                      .arg(_playedCount)
                      .arg(_playedOffline)
                      .arg(cache.downloads().size())
                      .arg(calls("getSignedSongUrl") + calls("getSignedAnnouncementUrl"));
    }

private:
    std::mt19937_64 _rng;
    std::map<QString, int> _lengths; // seconds, by media id
    QSet<QString> _announcementIds;
    std::vector<std::pair<Duration, bool>> _edges; // (when, connected) in time order
    std::vector<std::unique_ptr<Watch>> _watches;
    bool _online = true;
    int _cuts = 0;
    Duration _cutTotal{0};
    Duration _cutSince{0};

    std::optional<Duration> _silentSince;
    bool _silenceWasOnline = true;
    Duration _silentTotal{0};
    Duration _silentOnline{0};
    Duration _longestSilence{0};
    Duration _lastCheck{0};

    std::vector<Due> _due;
    std::map<QString, bool> _dueSeen;
    std::map<QString, int> _plays;
    int _dueCount = 0;
    int _playedCount = 0;
    int _playedOffline = 0;

    // ---- the plan ----------------------------------------------------------------------------------------

    void addSongs(const std::string &playlist, int count, int salt) {
        Json entries = Json::array();
        for (int i = 0; i < count; ++i) {
            const std::string id = playlist + std::to_string(i);
            const int seconds = 120 + ((i * 41 + salt * 29) % 181);
            _lengths[QString::fromStdString(id)] = seconds;
            entries.push_back(
                Json{{"item", {{"id", id}, {"title", id}, {"duration", lengthText(seconds).toStdString()}}},
                     {"startTimeMs", 0}});
            cloud.setDocument(QStringLiteral("songs/") + QString::fromStdString(id),
                              Json{{"file", id + ".mp3"}, {"duration", seconds}});
        }
        cloud.setDocument(QStringLiteral("users/u1/playlists/") + QString::fromStdString(playlist),
                          Json{{"id", playlist}, {"entries", entries}});
    }

    Json announcements(const std::string &prefix, double from, double to) {
        Json list = Json::array();
        int i = 0;
        for (double hour = from; hour <= to; hour += 1.0, ++i) {
            const std::string id = prefix + std::to_string(i);
            const int seconds = 15 + (i * 7) % 26;
            list.push_back(announcement(id, hour, seconds, i % 2 == 0));
            _lengths[QString::fromStdString(id)] = seconds;
            _announcementIds.insert(QString::fromStdString(id));
            cloud.setDocument(QStringLiteral("users/u1/announcements/") + QString::fromStdString(id),
                              Json{{"file", id + ".mp3"}, {"duration", lengthText(seconds).toStdString()}});
        }
        return list;
    }

    void buildBackend() {
        cloud.setDocument("users/u1/branches/b1", Json{{"code", "KOD-1"},
                                                       {"branchName", "Şube"},
                                                       {"planId", "p1"},
                                                       {"isActive", true},
                                                       {"canChangePlaylistSongs", true}});
        addSongs("m", 10, 1);
        addSongs("a", 12, 2);
        addSongs("t", 8, 3);
        const Json plan{{"id", "p1"},
                        {"name", "Gün"},
                        {"allDaysPlaylists", Json::array({window("m", 8, 5), window("a", 13, 9)})},
                        {"allDaysAnnouncements", announcements("an", 8.5, 21.5)},
                        // Thursday plays other playlists and announcements: they must be saved the day before.
                        {"specificDate", QDateTime(QDate(2026, 12, 17), QTime(0, 0)).toMSecsSinceEpoch()},
                        {"specificDatePlaylists", Json::array({window("t", 7, 5), window("a", 12, 11)})},
                        {"specificDateAnnouncements", announcements("th", 7.25, 11.25)}};
        cloud.setDocument("users/u1/plans/p1", plan);
    }

    // Six hours without a connection in all, in four to nine stretches of at least ten minutes, placed at
    // random between 12:30 and 11:30 the next day.
    void planCuts() {
        const int count = 4 + int(_rng() % 6);
        std::vector<qint64> cuts; // minutes
        const qint64 total = totalCut / 1min;
        const qint64 spare = total - 10 * count;
        std::vector<qint64> points{0, spare};
        for (int i = 0; i < count - 1; ++i)
            points.push_back(qint64(_rng() % quint64(spare + 1)));
        std::sort(points.begin(), points.end());
        for (int i = 0; i < count; ++i)
            cuts.push_back(10 + points[i + 1] - points[i]);
        const qint64 room = (23h - totalCut) / 1min; // between 12:30 and 11:30
        std::vector<qint64> gaps;
        for (int i = 0; i <= count; ++i)
            gaps.push_back(1 + qint64(_rng() % 100));
        const qint64 weights = std::accumulate(gaps.begin(), gaps.end(), qint64(0));
        Duration at = 30min;
        for (int i = 0; i < count; ++i) {
            at += std::chrono::minutes(gaps[i] * room / weights);
            _edges.push_back({at, false});
            at += std::chrono::minutes(cuts[i]);
            _edges.push_back({at, true});
        }
    }

    void setConnection(bool up) {
        if (up == _online)
            return;
        _online = up;
        trace(up ? QStringLiteral("connection back") : QStringLiteral("connection cut"));
        if (up) {
            _cutTotal += clock.elapsed() - _cutSince;
            cloud.restoreConnection();
            ntp.failWith(QString());
        } else {
            ++_cuts;
            _cutSince = clock.elapsed();
            cloud.cutConnection();
            ntp.failWith(QStringLiteral("no route to host"));
        }
        settle();
    }

    // ---- the players -------------------------------------------------------------------------------------

    void follow(FakeAudioPlayer *p) {
        auto w = std::make_unique<Watch>();
        w->player = p;
        Watch *raw = w.get();
        w->states = p->stateChanges().listen([this, raw](const audio::PlayerState &s) { onState(*raw, s); });
        _watches.push_back(std::move(w));
    }

    void onState(Watch &w, audio::PlayerState state) {
        if (state != audio::PlayerState::playing) {
            if (state != audio::PlayerState::paused) {
                if (w.now && w.now->announcement)
                    announcementEnded(*w.now, state == audio::PlayerState::completed);
                w.now.reset();
            }
            return;
        }
        const auto &calls = w.player->calls();
        for (int i = int(calls.size()) - 1; i >= 0; --i) {
            if (calls[i].kind != AudioCall::Kind::play)
                continue;
            const QString where = calls[i].source->location;
            const QString tail = where.section(QLatin1Char('/'), -1);
            Playing p;
            p.id = tail.section(QLatin1Char(':'), -1).section(QLatin1Char('@'), 0, 0);
            p.announcement = _announcementIds.contains(p.id);
            p.length = std::chrono::seconds(_lengths.count(p.id) ? _lengths[p.id] : 60);
            p.base = calls[i].position.value_or(Duration::zero());
            for (int k = i + 1; k < int(calls.size()); ++k)
                if (calls[k].kind == AudioCall::Kind::seek)
                    p.base = *calls[k].position;
            p.since = clock.elapsed();
            trace(w.player->name() + QStringLiteral(" plays ") + where + QStringLiteral(" at ") +
                  formatDiagnosticDuration(p.base));
            if (p.announcement)
                announcementStarted(p);
            w.now = p;
            return;
        }
    }

    void drivePlayers(bool tick) {
        for (auto &w : _watches) {
            if (w->player->isDisposed()) {
                w->now.reset();
                continue;
            }
            if (!w->now)
                continue;
            const Duration pos = w->now->base + (clock.elapsed() - w->now->since);
            if (pos >= w->now->length) {
                w->player->emitCompletion();
                settle();
                continue;
            }
            if (tick)
                w->player->emitPosition(pos);
        }
    }

    // ---- checks ------------------------------------------------------------------------------------------

    QDateTime serverNow() const { return clock.now(); }

    QString when() const { return serverNow().toString(QStringLiteral("ddd HH:mm:ss")); }

    void trace(const QString &what) const {
        if (qEnvironmentVariableIsSet("DALVIRA_SIM_TRACE"))
            qInfo().noquote() << when() << what;
    }

    void fail(const QString &what) {
        failures << when() + QStringLiteral(": ") + what;
        trace(QStringLiteral("FAIL ") + what);
    }

    bool somethingSounds() const {
        for (const auto &w : _watches)
            if (w->now && !w->player->isDisposed())
                return true;
        return false;
    }

    // The plan calls for music now, and some media of the window under way is saved.
    bool musicCalledForAndSaved() {
        const auto segments = session->music().activeSegments();
        const auto live = PlayerVm::resolvePlaybackPosition(serverNow(), segments);
        if (!live)
            return false;
        for (const auto &item : segments[live->segmentIndex].items)
            if (cache.contains(MediaResolver::cacheKey(item)))
                return true;
        return false;
    }

    void check() {
        if (venueVm.isBlocked())
            fail(QStringLiteral("the branch is blocked"));
        if (!session->isOnAir())
            fail(QStringLiteral("the branch went off air"));
        const Duration step = clock.elapsed() - _lastCheck;
        _lastCheck = clock.elapsed();
        if (musicCalledForAndSaved() && !somethingSounds()) {
            if (!_silentSince) {
                _silentSince = clock.elapsed();
                _silenceWasOnline = _online;
            } else {
                _silentTotal += step;
                if (_online)
                    _silentOnline += step;
            }
            const Duration gap = clock.elapsed() - *_silentSince;
            _longestSilence = std::max(_longestSilence, gap);
            if (gap > silenceBound) {
                fail(QStringLiteral("silent for %1 while the plan calls for saved music (%2)")
                         .arg(formatDiagnosticDuration(gap),
                              session->silenceReason().value_or(QStringLiteral("no reason given"))));
                _silentSince = clock.elapsed();
            }
        } else {
            _silentSince.reset();
        }
        noteDueAnnouncements();
        judgeAnnouncements(false);
    }

    void noteDueAnnouncements() {
        const QDateTime now = serverNow();
        if (session->music().date().date() != now.date())
            return;
        const Duration tod = std::chrono::milliseconds(now.time().msecsSinceStartOfDay());
        for (const auto &a : session->music().announcements()) {
            const QString key = now.date().toString(Qt::ISODate) + QLatin1Char(' ') + a.item.id;
            if (a.fireTime > tod || _dueSeen.count(key))
                continue;
            _dueSeen[key] = true;
            if (tod - a.fireTime > announcementTolerance)
                continue; // before the branch went on air
            ++_dueCount;
            _due.push_back(Due{key, clock.elapsed() - (tod - a.fireTime), std::chrono::seconds(_lengths[a.item.id]),
                               std::nullopt, false});
        }
    }

    void announcementStarted(const Playing &p) {
        const QString key = serverNow().date().toString(Qt::ISODate) + QLatin1Char(' ') + p.id;
        if (++_plays[key] > 1)
            fail(QStringLiteral("announcement %1 plays a second time").arg(key));
        noteDueAnnouncements();
        for (auto &d : _due)
            if (d.key == key && !d.startedAt) {
                d.startedAt = clock.elapsed();
                if (!_online)
                    ++_playedOffline;
                return;
            }
        fail(QStringLiteral("announcement %1 plays when it is not due").arg(key));
    }

    void announcementEnded(const Playing &p, bool completed) {
        for (auto &d : _due)
            if (d.key.endsWith(QLatin1Char(' ') + p.id) && d.startedAt && !d.completed) {
                d.completed = completed && p.base + (clock.elapsed() - p.since) >= p.length;
                if (!d.completed)
                    fail(QStringLiteral("announcement %1 was cut off").arg(d.key));
                return;
            }
    }

    void judgeAnnouncements(bool atEnd) {
        for (std::size_t i = 0; i < _due.size();) {
            const Due &d = _due[i];
            const bool over = d.completed || clock.elapsed() > d.at + d.length + 1min || atEnd;
            if (!over) {
                ++i;
                continue;
            }
            if (!d.startedAt)
                fail(QStringLiteral("announcement %1 did not play").arg(d.key));
            else if (*d.startedAt > d.at + announcementTolerance)
                fail(QStringLiteral("announcement %1 began %2 late")
                         .arg(d.key, formatDiagnosticDuration(*d.startedAt - d.at)));
            else if (d.completed)
                ++_playedCount;
            else if (!atEnd)
                fail(QStringLiteral("announcement %1 did not play in full").arg(d.key));
            _due.erase(_due.begin() + long(i));
        }
    }
};

} // namespace

class SimulatedDayTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    void day_data() {
        QTest::addColumn<quint64>("seed");
        const QByteArray only = qgetenv("DALVIRA_DAY_SEED");
        if (!only.isEmpty()) {
            QTest::newRow(only.constData()) << only.toULongLong();
            return;
        }
        for (quint64 seed = 1; seed <= 5; ++seed)
            QTest::newRow(QByteArray::number(seed).constData()) << seed;
    }
    void day() {
        QFETCH(quint64, seed);
        Day sim(seed);
        sim.run();
        for (const auto &line : sim.report)
            qInfo().noquote() << "seed" << seed << line;
        QVERIFY2(sim.failures.isEmpty(),
                 qPrintable(QStringLiteral("seed %1 failed; replay with DALVIRA_DAY_SEED=%1 [DALVIRA_SIM_TRACE=1] "
                                           "QT_QPA_PLATFORM=offscreen TZ=Europe/Istanbul "
                                           "build/bin/integration_simulated_day\n  ")
                                .arg(seed) +
                            sim.failures.join(QStringLiteral("\n  "))));
    }
};

QTEST_GUILESS_MAIN(SimulatedDayTest)
#include "test_simulated_day.moc"
