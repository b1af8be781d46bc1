// The cloud gateway over the in-memory backend: signed links, server time, the playback-state stream and
// branch registration with presence. Runs under several time zones (see services_gateway.cmake): the backend's
// clock must read the same whatever the computer's zone.
#include "app/model/cloud_documents.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/backend_clock.h"
#include "tests/support/shop.h"
#include "tests/support/stream_recorder.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", false};
const QDateTime wednesday = backendMidnight(QDate(2026, 12, 16));

qint64 hours(int h) {
    return h * 3600000LL;
}

Json entry(const char *id, const char *duration, const char *type = "song") {
    return Json{{"item", {{"id", id}, {"title", std::string("T-") + id}, {"duration", duration}, {"type", type}}},
                {"startTimeMs", 0}};
}

// One owner with a plan of two windows (07:00 and 09:00, listed out of order) and one duck-and-play
// announcement at 10:00; every song and announcement document exists and is active.
struct Fixture : Shop {
    Fixture() : Shop(ShopOptions{.now = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC), .documents = false}) {
        cloud.setDocument(
            "users/u1/branches/b1",
            Json{{"isActive", true}, {"planId", "p1"}, {"planName", "Gün"}, {"canChangePlaylistSongs", true}});
        cloud.setDocument("users/u1/plans/p1", plan());
        cloud.setDocument(
            "users/u1/playlists/pl1",
            Json{{"id", "pl1"}, {"name", "Sabah"}, {"entries", {entry("s1", "3:00"), entry("s2", "4:00")}}});
        cloud.setDocument("users/u1/playlists/pl2",
                          Json{{"id", "pl2"}, {"entries", {entry("s3", "2:00"), entry("a2", "0:20", "announcement")}}});
        for (const char *id : {"s1", "s2", "s3"})
            cloud.setDocument(QStringLiteral("songs/") + id, Json{{"isActive", true}});
        cloud.setDocument("users/u1/announcements/a1", Json{{"isActive", true}});
        cloud.setDocument("users/u1/announcements/a2", Json{{"isActive", true}});
    }

    static Json plan() {
        Json p;
        p["id"] = "p1";
        p["allDaysPlaylists"] = Json::array({
            Json{{"playlist", {{"playlistId", "pl1"}}}, {"startTimeMs", hours(9)}, {"durationMs", hours(2)}},
            Json{{"playlist", {{"playlistId", "pl2"}}}, {"startTimeMs", hours(7)}, {"durationMs", hours(1)}},
        });
        p["allDaysAnnouncements"] =
            Json::array({Json{{"announcement", {{"announcementId", "a1"}, {"announcementTitle", "Duyuru"}}},
                              {"fireTimeMs", hours(10)},
                              {"lengthMs", 30000},
                              {"mode", "duckAndPlay"}}});
        return p;
    }
};

template <typename T> using Collector = StreamRecorder<T>;

QStringList ids(const QList<PlaylistMediaItem> &items) {
    QStringList out;
    for (const auto &i : items)
        out << i.id;
    return out;
}

QStringList durations(const QList<PlaylistMediaItem> &items) {
    QStringList out;
    for (const auto &i : items)
        out << i.duration;
    return out;
}

// How a call of the gateway ended: "claimed", "not claimed", "answered" or "failed".
QCoro::Task<void> noteClaim(QCoro::Task<ClaimResult> task, QString *outcome) {
    const ClaimResult r = co_await std::move(task);
    *outcome = r.ok ? QStringLiteral("claimed") : QStringLiteral("not claimed");
}

template <typename T> QCoro::Task<void> noteAnswer(QCoro::Task<T> task, QString *outcome) {
    try {
        co_await std::move(task);
        *outcome = QStringLiteral("answered");
    } catch (const AudioSourceException &) {
        *outcome = QStringLiteral("failed");
    }
}

} // namespace

class FirebaseAudioSourceTest : public QObject {
    Q_OBJECT

private slots:
    // ---- links ------------------------------------------------------------------------------------------

    void streamUrlAsksTheRightFunction() {
        Fixture f;
        f.cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", "https://cdn/s1"}});
        f.cloud.setFunctionAnswer("getSignedAnnouncementUrl", Json{{"url", "https://cdn/a1"}});
        QCOMPARE(runTask(f.source.getStreamUrl(venue, {"s1", "", "3:00", PlaylistItemType::song})),
                 QStringLiteral("https://cdn/s1"));
        QCOMPARE(runTask(f.source.getStreamUrl(venue, {"a1", "", "0:30", PlaylistItemType::announcement})),
                 QStringLiteral("https://cdn/a1"));
        const auto calls = f.cloud.functionCalls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].request, (Json{{"songId", "s1"}}));
        QCOMPARE(calls[1].request, (Json{{"userId", "u1"}, {"announcementId", "a1"}}));
        QCOMPARE(f.cloud.signInCalls(), 1); // the second call found the user signed in
    }

    void streamUrlFailures_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("notFound");
        QTest::newRow("empty url") << "empty"
                                   << "Çalınabilir medya bulunamadı." << false;
        QTest::newRow("null url") << "null"
                                  << "Çalınabilir medya bulunamadı." << false;
        QTest::newRow("not-found without message") << "not-found"
                                                   << "Oynatma linki alınamadı." << true;
        QTest::newRow("internal with message") << "internal"
                                               << "Sunucu hatası oluştu." << false;
        QTest::newRow("not-found with message") << "not-found+msg"
                                                << "Şarkı kaldırıldı." << true;
        QTest::newRow("sign-in refused") << "auth"
                                         << "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin."
                                         << false;
    }
    void streamUrlFailures() {
        QFETCH(QString, case_);
        QFETCH(QString, message);
        QFETCH(bool, notFound);
        Fixture f;
        if (case_ == "empty")
            f.cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", ""}});
        else if (case_ == "null")
            f.cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", nullptr}});
        else if (case_ == "not-found")
            f.cloud.failFunction("getSignedSongUrl", cloud::FunctionsError("not-found", std::nullopt));
        else if (case_ == "internal")
            f.cloud.failFunction("getSignedSongUrl",
                                 cloud::FunctionsError("internal", QStringLiteral("Sunucu hatası oluştu.")));
        else if (case_ == "not-found+msg")
            f.cloud.failFunction("getSignedSongUrl",
                                 cloud::FunctionsError("not-found", QStringLiteral("Şarkı kaldırıldı.")));
        else if (case_ == "auth")
            f.cloud.failSignIn(cloud::AuthError("network-request-failed", std::nullopt));
        try {
            runTask(f.source.getStreamUrl(venue, {"s1", "", "3:00", PlaylistItemType::song}));
            QFAIL("no failure");
        } catch (const AudioSourceException &e) {
            QCOMPARE(e.message, message);
            QCOMPARE(e.notFound, notFound);
        }
    }

    void otherFailuresPassUnchanged() {
        Fixture f;
        f.cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", 5}});
        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 runTask(f.source.getStreamUrl(venue, {"s1", "", "", PlaylistItemType::song})));
        f.cloud.setFunctionAnswer("getSignedSongUrl", Json::array());
        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 runTask(f.source.getStreamUrl(venue, {"s1", "", "", PlaylistItemType::song})));
        f.cloud.failFunction("getSignedSongUrl", std::runtime_error("socket closed"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 runTask(f.source.getStreamUrl(venue, {"s1", "", "", PlaylistItemType::song})));
        Fixture g;
        g.cloud.failSignIn(std::logic_error("not an auth error"));
        QVERIFY_THROWS_EXCEPTION(std::logic_error,
                                 runTask(g.source.getStreamUrl(venue, {"s1", "", "", PlaylistItemType::song})));
    }

    // ---- server time ------------------------------------------------------------------------------------

    void serverTimeReadsTheBackendWallClock_data() {
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<bool>("ntpUp");
        QTest::addColumn<QDateTime>("wall"); // what a clock at UTC+03:00 reads
        QTest::newRow("noon") << QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC) << true
                              << QDateTime(QDate(2026, 12, 16), QTime(15, 0));
        QTest::newRow("new year") << QDateTime(QDate(2026, 12, 31), QTime(22, 30), Qt::UTC) << true
                                  << QDateTime(QDate(2027, 1, 1), QTime(1, 30));
        QTest::newRow("ntp down") << QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC) << false
                                  << QDateTime(QDate(2026, 12, 16), QTime(15, 0));
        // The backend's clock reads a time that does not exist on New York's clock that night (02:30, when
        // its clocks jump from 02:00 to 03:00), and one that New York's clock reads twice (01:30).
        QTest::newRow("inside a local spring-forward gap") << QDateTime(QDate(2026, 3, 7), QTime(23, 30), Qt::UTC)
                                                           << true << QDateTime(QDate(2026, 3, 8), QTime(2, 30));
        QTest::newRow("inside a local fall-back overlap") << QDateTime(QDate(2026, 10, 31), QTime(22, 30), Qt::UTC)
                                                          << true << QDateTime(QDate(2026, 11, 1), QTime(1, 30));
    }
    void serverTimeReadsTheBackendWallClock() {
        QFETCH(QDateTime, utc);
        QFETCH(bool, ntpUp);
        QFETCH(QDateTime, wall);
        Shop shop(ShopOptions{.now = utc.toLocalTime(), .documents = false});
        if (!ntpUp)
            shop.ntp.failWith("unreachable");
        const QDateTime t = runTask(shop.source.getServerTime());
        // The present instant, held with the backend's fixed offset: its fields read the backend's clock.
        QVERIFY(t.isValid());
        QCOMPARE(t.timeSpec(), Qt::OffsetFromUTC);
        QCOMPARE(t.offsetFromUtc(), 10800);
        QCOMPARE(t.date(), wall.date());
        QCOMPARE(t.time(), wall.time());
        QCOMPARE(t.toMSecsSinceEpoch(), utc.toMSecsSinceEpoch());
        QCOMPARE(shop.ntp.calls(), 1);
        const ServerTimeReading reading = runTask(shop.source.readServerTime());
        QCOMPARE(reading.fromTimeService, ntpUp);
        QCOMPARE(reading.time.offsetFromUtc(), 10800);
        QCOMPARE(reading.time.time(), wall.time());
    }

    void serverTimeUsesTheNtpCorrection() {
        Fixture f;
        f.ntp.setOffset(-90s); // the computer runs 90 s fast
        const QDateTime t = runTask(f.source.getServerTime());
        QCOMPARE(t.time(), QTime(14, 58, 30));
    }

    // ---- playback-state stream ----------------------------------------------------------------------------

    void gatesInOrder_data() {
        QTest::addColumn<QString>("branch"); // JSON of the branch document, empty: no document
        QTest::addColumn<bool>("planExists");
        QTest::addColumn<QString>("message");
        QTest::newRow("no branch") << "" << true << "Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun.";
        QTest::newRow("passive, no plan either") << R"({"isActive":false,"planId":""})" << true
                                                 << "Bu şube pasifleştirildi. Aktif hale getirmek için işletme "
                                                    "sahibinin Şubeler sekmesinden düzenlemesi gerekiyor.";
        QTest::newRow("isActive not a boolean") << R"({"isActive":"yes","planId":"p1"})" << true
                                                << "Bu şube pasifleştirildi. Aktif hale getirmek için işletme "
                                                   "sahibinin Şubeler sekmesinden düzenlemesi gerekiyor.";
        QTest::newRow("empty plan id") << R"({"planId":""})" << true << "Bu şubeye henüz bir yayın planı atanmamış.";
        QTest::newRow("missing plan id") << R"({"isActive":true})" << true
                                         << "Bu şubeye henüz bir yayın planı atanmamış.";
        QTest::newRow("plan missing") << R"({"planId":"p1"})" << false << "Yayın planı bulunamadı.";
    }
    void gatesInOrder() {
        QFETCH(QString, branch);
        QFETCH(bool, planExists);
        QFETCH(QString, message);
        Fixture f;
        if (branch.isEmpty())
            f.cloud.deleteDocument("users/u1/branches/b1");
        else
            f.cloud.setDocument("users/u1/branches/b1", Json::parse(branch.toStdString()));
        if (!planExists)
            f.cloud.deleteDocument("users/u1/plans/p1");
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.size(), 1);
        PlaybackStateUpdate expected;
        expected.message = message;
        QCOMPARE(c.values[0], expected);
    }

    void fullDayIsResolvedAndSorted() {
        Fixture f;
        f.cloud.setDocument("songs/s1", Json{{"isActive", true}, {"duration", 215}});
        f.cloud.setDocument("songs/s2", Json{{"isActive", true}, {"duration", "200"}});
        f.cloud.setDocument("users/u1/announcements/a1", Json{{"isActive", true}, {"duration", "0:45"}});
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.size(), 1);
        const auto &u = c.values[0];
        QVERIFY(u.ok);
        QCOMPARE(u.planId, QStringLiteral("p1"));
        QCOMPARE(u.planName, QStringLiteral("Gün"));
        QVERIFY(u.canChangePlaylistSongs);
        QCOMPARE(u.segments.size(), 2);
        QCOMPARE(u.segments[0].startTime, Duration(7h)); // sorted by start time
        QCOMPARE(ids(u.segments[0].items), (QStringList{"s3", "a2"}));
        QCOMPARE(ids(u.segments[1].items), (QStringList{"s1", "s2"}));
        QCOMPARE(durations(u.segments[1].items), (QStringList{"3:35", "3:20"}));
        QCOMPARE(u.announcements.size(), 1);
        QCOMPARE(u.announcements[0].fireTime, Duration(10h));
        QCOMPARE(u.announcements[0].mode, AnnouncementInterruptMode::duckAndPlay);
        PlaylistMediaItem a1{"a1", "Duyuru", "0:45", PlaylistItemType::announcement};
        a1.version = mediaVersion(Json{{"isActive", true}, {"duration", "0:45"}});
        QCOMPARE(u.announcements[0].item, a1);
        // Each item carries the version of its media document, which names the file its copy is kept under.
        QCOMPARE(u.segments[1].items[0].version, mediaVersion(Json{{"isActive", true}, {"duration", 215}}));
        QCOMPARE(u.segments[1].items[1].version, mediaVersion(Json{{"isActive", true}, {"duration", "200"}}));
        QVERIFY(u.segments[1].items[0].version != u.segments[1].items[1].version);
    }

    void playableRules_data() {
        QTest::addColumn<QString>("song");   // the song document of s1, empty: none
        QTest::addColumn<QString>("listed"); // expected duration text of s1, empty: dropped
        QTest::newRow("isactive true beats isActive false") << R"({"isactive":true,"isActive":false})"
                                                            << "3:00";
        QTest::newRow("only isActive false") << R"({"isActive":false})"
                                             << "";
        QTest::newRow("isactive null falls to isActive") << R"({"isactive":null,"isActive":false})"
                                                         << "";
        QTest::newRow("flag not a boolean") << R"({"isActive":"true"})"
                                            << "";
        QTest::newRow("no flags") << R"({})"
                                  << "3:00";
        QTest::newRow("number") << R"({"duration":215})"
                                << "3:35";
        QTest::newRow("fraction cut") << R"({"duration":215.9})"
                                      << "3:35";
        QTest::newRow("integer text") << R"({"duration":" 215 "})"
                                      << "3:35";
        QTest::newRow("hex text") << R"({"duration":"0xD7"})"
                                  << "3:35";
        QTest::newRow("zero keeps the playlist text") << R"({"duration":0})"
                                                      << "3:00";
        QTest::newRow("duration text is not integer text") << R"({"duration":"3:35"})"
                                                           << "3:00";
        QTest::newRow("below a second") << R"({"duration":0.5})"
                                        << "3:00";
        QTest::newRow("absurdly long") << R"({"duration":1e300})"
                                       << "3:00";
        QTest::newRow("boolean duration") << R"({"duration":true})"
                                          << "3:00";
        QTest::newRow("no document") << ""
                                     << "";
    }
    void playableRules() {
        QFETCH(QString, song);
        QFETCH(QString, listed);
        Fixture f;
        if (song.isEmpty())
            f.cloud.deleteDocument("songs/s1");
        else
            f.cloud.setDocument("songs/s1", Json::parse(song.toStdString()));
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.size(), 1);
        const auto items = c.values[0].segments[1].items;
        if (listed.isEmpty()) {
            QCOMPARE(ids(items), QStringList{"s2"});
        } else {
            QCOMPARE(ids(items), (QStringList{"s1", "s2"}));
            QCOMPARE(items[0].duration, listed);
        }
    }

    void announcementsAreCheckedAgainstTheOwnersCollection() {
        Fixture f;
        f.cloud.deleteDocument("users/u1/announcements/a1");                         // the scheduled one is gone
        f.cloud.setDocument("users/u1/announcements/a2", Json{{"isActive", false}}); // the playlist one is off
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QVERIFY(c.values[0].ok);
        QVERIFY(c.values[0].announcements.isEmpty());
        QCOMPARE(ids(c.values[0].segments[0].items), QStringList{"s3"});

        // The scheduled announcement comes back with no usable duration: it keeps the plan's length.
        f.cloud.setDocument("users/u1/announcements/a1", Json{{"duration", ""}});
        f.cloud.settle();
        QCOMPARE(c.values.last().announcements.size(), 1);
        QCOMPARE(c.values.last().announcements[0].item.duration, QStringLiteral("0:30"));
    }

    void emptyDayAndAnnouncementsOnly() {
        Fixture f;
        Json plan = Fixture::plan();
        plan["allDaysPlaylists"] = Json::array();
        f.cloud.setDocument("users/u1/plans/p1", plan);
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QVERIFY(c.values.last().ok);
        QVERIFY(c.values.last().segments.isEmpty());
        QCOMPARE(c.values.last().announcements.size(), 1);
        QVERIFY(f.cloud.queries("songs").isEmpty()); // no songs: no query

        plan["allDaysAnnouncements"] = Json::array();
        f.cloud.setDocument("users/u1/plans/p1", plan);
        f.cloud.settle();
        PlaybackStateUpdate empty;
        empty.ok = true;
        empty.planId = "p1";
        empty.planName = "Gün";
        empty.canChangePlaylistSongs = true;
        QCOMPARE(c.values.last(), empty);
    }

    void missingPlaylistLeavesNoSegment() {
        Fixture f;
        f.cloud.deleteDocument("users/u1/playlists/pl2");
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.last().segments.size(), 1);
        QCOMPARE(c.values.last().segments[0].startTime, Duration(9h));
    }

    void songQueriesComeInGroupsOfThirty() {
        Fixture f;
        Json entries = Json::array();
        QStringList expected;
        for (int i = 0; i < 31; ++i) {
            const std::string id = "x" + std::to_string(i);
            entries.push_back(entry(id.c_str(), "1:00"));
            f.cloud.setDocument(QString::fromStdString("songs/" + id), Json::object());
            expected << QString::fromStdString(id);
        }
        f.cloud.setDocument("users/u1/playlists/pl1", Json{{"id", "pl1"}, {"entries", entries}});
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        const auto queries = f.cloud.queries("songs");
        QCOMPARE(queries.size(), 2);
        QCOMPARE(queries[0], QStringList{"s3"} + expected.mid(0, 29));
        QCOMPARE(queries[1], expected.mid(29));
        QCOMPARE(c.values.last().segments[1].items.size(), 31);
    }

    // A playlist edit rebuilds the day, but the song listeners that still hold a wanted id stay: a song taken out
    // or put back costs no query, a new song one query of its own, and the kept listeners go on listening.
    void playlistEditsKeepTheSongListeners() {
        Fixture f;
        QStringList all;
        for (int i = 0; i < 31; ++i) {
            all << QStringLiteral("x%1").arg(i);
            f.cloud.setDocument("songs/" + all.last(), Json::object());
        }
        f.cloud.setDocument("songs/y1", Json::object());
        const auto playlist = [](const QStringList &songs) {
            Json entries = Json::array();
            for (const auto &id : songs)
                entries.push_back(entry(id.toUtf8().constData(), "1:00"));
            return Json{{"id", "pl1"}, {"entries", entries}};
        };
        const auto window = [](const Collector<PlaybackStateUpdate> &c) {
            return ids(c.values.last().segments[1].items);
        };
        f.cloud.setDocument("users/u1/playlists/pl1", playlist(all));
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(f.cloud.queries("songs").size(), 2);
        QCOMPARE(window(c), all);

        QStringList edited = all;
        edited.removeAll("x5");
        f.cloud.setDocument("users/u1/playlists/pl1", playlist(edited));
        f.cloud.settle();
        QCOMPARE(window(c), edited);
        QCOMPARE(f.cloud.queries("songs").size(), 2); // nothing read again

        f.cloud.setDocument("songs/x6", Json{{"isActive", false}});
        f.cloud.settle();
        edited.removeAll("x6");
        QCOMPARE(window(c), edited); // the kept listener still hears its songs

        f.cloud.setDocument("users/u1/playlists/pl1", playlist(QStringList{"y1"} + all));
        f.cloud.settle();
        QCOMPARE(f.cloud.queries("songs").size(), 3);
        QCOMPARE(f.cloud.queries("songs").last(), QStringList{"y1"});
        QStringList expected = QStringList{"y1"} + all;
        expected.removeAll("x6");
        QCOMPARE(window(c), expected); // x5 is back without a query

        // The second group's ids all gone: its listener goes with them.
        const int before = f.cloud.openListeners("songs");
        f.cloud.setDocument("users/u1/playlists/pl1", playlist(QStringList{"y1"} + all.mid(0, 29)));
        f.cloud.settle();
        QCOMPARE(f.cloud.openListeners("songs"), before - 1);
        QCOMPARE(f.cloud.queries("songs").size(), 3);
        c.subscription.cancel();
        f.cloud.settle();
        QCOMPARE(f.cloud.openListeners("songs"), 0);
    }

    void refusedSongQueryLetsEverySongPlay() {
        Fixture f;
        f.cloud.setDocument("songs/s1", Json{{"isActive", false}, {"duration", 99}});
        f.cloud.refuseQueries();
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QVERIFY(c.errors.isEmpty());
        QCOMPARE(ids(c.values.last().segments[1].items), (QStringList{"s1", "s2"}));
        QCOMPARE(durations(c.values.last().segments[1].items), (QStringList{"3:00", "4:00"}));
    }

    void failedSignInLetsEverySongPlay() {
        Fixture f;
        f.cloud.failSignIn(cloud::AuthError("network-request-failed", std::nullopt));
        f.cloud.deleteDocument("songs/s2");
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QVERIFY(c.errors.isEmpty());
        QCOMPARE(ids(c.values.last().segments[1].items), (QStringList{"s1", "s2"}));
    }

    void songChangesDeliverNewUpdates() {
        Fixture f;
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.size(), 1);
        f.cloud.setDocument("songs/s1", Json{{"isActive", true}, {"title", "Yeni ad"}});
        f.cloud.settle();
        QCOMPARE(c.values.size(), 2);
        QCOMPARE(c.values[1], c.values[0]); // titles come from the playlists
        f.cloud.setDocument("songs/s1", Json{{"isActive", true}, {"duration", 61}});
        f.cloud.settle();
        QCOMPARE(c.values.size(), 3);
        QCOMPARE(c.values[2].segments[1].items[0].duration, QStringLiteral("1:01"));
    }

    // While the store serves the copies kept on the computer, every update says so, whichever stage made it;
    // the day itself is the same, and the mark goes when the backend answers again.
    void updatesFromTheStoresCopiesAreMarked_data() {
        QTest::addColumn<QString>("branch"); // JSON of the branch document, empty: the fixture's
        QTest::addColumn<bool>("planExists");
        QTest::newRow("a day that plays") << "" << true;
        QTest::newRow("blocked at the branch") << R"({"isActive":false,"planId":"p1"})" << true;
        QTest::newRow("blocked at the plan") << "" << false;
    }
    void updatesFromTheStoresCopiesAreMarked() {
        QFETCH(QString, branch);
        QFETCH(bool, planExists);
        Fixture f;
        if (!branch.isEmpty())
            f.cloud.setDocument("users/u1/branches/b1", Json::parse(branch.toStdString()));
        if (!planExists)
            f.cloud.deleteDocument("users/u1/plans/p1");
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QVERIFY(!c.values.isEmpty());
        const PlaybackStateUpdate online = c.values.last();
        QVERIFY(!online.fromCache);
        f.cloud.serveFromCache(true);
        f.cloud.settle();
        PlaybackStateUpdate offline = c.values.last();
        QVERIFY(offline.fromCache);
        offline.fromCache = false;
        QCOMPARE(offline, online);
        f.cloud.serveFromCache(false);
        f.cloud.settle();
        QCOMPARE(c.values.last(), online);
        QVERIFY(c.errors.isEmpty());
    }

    void cancellingClosesEveryListener() {
        Fixture f;
        {
            Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
            f.cloud.settle();
            QVERIFY(f.cloud.openListeners() >= 6); // branch, plan, 2 playlists, songs, announcements
        }
        QCOMPARE(f.cloud.openListeners(), 0);
    }

    void blockingDropsWhatWasBuilt() {
        Fixture f;
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        f.cloud.updateDocument("users/u1/branches/b1", Json{{"isActive", false}});
        f.cloud.settle();
        QCOMPARE(f.cloud.openListeners(), 1); // only the branch document
        const int before = c.values.size();
        f.cloud.setDocument("songs/s1", Json{{"duration", 10}});
        f.cloud.settle();
        QCOMPARE(c.values.size(), before);
        QVERIFY(!c.values.last().ok);
    }

    // One document that cannot be read spoils only itself: the version of it last read stays in force with a
    // warning naming it; when none was ever read, a playlist leaves its windows empty and the others play, a plan
    // or a branch leaves the day silent with its message.
    void unreadableDocumentSpoilsOnlyItself_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bad");       // JSON of a version that cannot be read
        QTest::addColumn<bool>("readBefore");   // a readable version was seen before
        QTest::addColumn<QList<int>>("starts"); // the hours the windows start at, when the day plays
        QTest::addColumn<QString>("message");   // when the day is silent
        QTest::addColumn<QString>("warning");
        const QString kept1 = "\"pl1\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor.";
        const QString dropped1 = "\"pl1\" çalma listesi okunamadı; bu listenin saatlerinde müzik çalmayacak.";
        const QString badList = R"({"id":"pl1","entries":[{"item":{"id":"s1","duration":215},"startTimeMs":0}]})";
        QTest::newRow("playlist, a number for a duration text")
            << "users/u1/playlists/pl1" << badList << true << QList<int>{7, 9} << "" << kept1;
        QTest::newRow("playlist never readable")
            << "users/u1/playlists/pl1" << badList << false << QList<int>{7} << "" << dropped1;
        QTest::newRow("playlist without its id") << "users/u1/playlists/pl1"
                                                 << R"({"entries":[]})" << true << QList<int>{7, 9} << "" << kept1;
        const QString badPlan = R"({"allDaysPlaylists":[{"playlist":{"playlistId":"pl1"},"durationMs":1500.0}]})";
        QTest::newRow("plan, a fraction of a millisecond")
            << "users/u1/plans/p1" << badPlan << true << QList<int>{7, 9} << ""
            << "\"Gün (p1)\" yayın planı okunamadı; planın son okunabilen hâli geçerli.";
        QTest::newRow("plan never readable") << "users/u1/plans/p1" << badPlan << false << QList<int>{}
                                             << "\"Gün (p1)\" yayın planı okunamadı. "
                                                "İşletme sahibinin planı düzeltmesi gerekiyor."
                                             << "";
        const QString badBranch = R"({"planId":7})";
        QTest::newRow("branch, a number for the plan id")
            << "users/u1/branches/b1" << badBranch << true << QList<int>{7, 9} << ""
            << "Şube kaydı okunamadı; kaydın son okunabilen hâli geçerli.";
        QTest::newRow("branch never readable")
            << "users/u1/branches/b1" << badBranch << false << QList<int>{}
            << "Şube kaydı okunamadı. İşletme sahibinin şube kaydını düzeltmesi gerekiyor."
            << "";
    }
    void unreadableDocumentSpoilsOnlyItself() {
        QFETCH(QString, path);
        QFETCH(QString, bad);
        QFETCH(bool, readBefore);
        QFETCH(QList<int>, starts);
        QFETCH(QString, message);
        QFETCH(QString, warning);
        Fixture f;
        const Json good = *f.cloud.document(path);
        if (!readBefore)
            f.cloud.setDocument(path, Json::parse(bad.toStdString()));
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        if (readBefore) {
            QCOMPARE(c.values.size(), 1);
            QVERIFY(c.values.last().warnings.isEmpty());
            f.cloud.setDocument(path, Json::parse(bad.toStdString()));
            f.cloud.settle();
        }
        QCOMPARE(c.errorTexts(), QStringList());
        QVERIFY(!c.values.isEmpty());
        const PlaybackStateUpdate u = c.values.last();
        QCOMPARE(u.ok, message.isEmpty());
        QCOMPARE(u.message.value_or(QString()), message);
        QList<int> shown;
        for (const auto &segment : u.segments)
            shown << int(std::chrono::duration_cast<std::chrono::hours>(segment.startTime).count());
        QCOMPARE(shown, starts);
        QCOMPARE(u.warnings, warning.isEmpty() ? QStringList() : QStringList{warning});
        if (u.ok) {
            // The songs of the version in force are still checked against their documents.
            f.cloud.setDocument("songs/s3", Json{{"isActive", false}});
            f.cloud.settle();
            QCOMPARE(ids(c.values.last().segments[0].items), QStringList{"a2"});
            QCOMPARE(c.values.last().warnings, u.warnings);
        }

        // Readable again: the day is whole and the warning goes.
        f.cloud.setDocument(path, good);
        f.cloud.settle();
        QCOMPARE(c.errorTexts(), QStringList());
        QVERIFY(c.values.last().ok);
        QCOMPARE(c.values.last().segments.size(), 2);
        QVERIFY(c.values.last().warnings.isEmpty());
    }

    void severalUnreadableDocumentsAreEachNamed() {
        Fixture f;
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        Json plan = Fixture::plan();
        plan["allDaysPlaylists"][0]["playlist"]["playlistName"] = "Sabah";
        f.cloud.setDocument("users/u1/plans/p1", plan);
        f.cloud.settle();
        f.cloud.updateDocument("users/u1/playlists/pl1", Json{{"entries", 3}});
        f.cloud.updateDocument("users/u1/playlists/pl2", Json{{"name", false}});
        f.cloud.settle();
        QCOMPARE(c.values.last().segments.size(), 2);
        QCOMPARE(c.values.last().warnings,
                 (QStringList{"\"Sabah (pl1)\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor.",
                              "\"pl2\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor."}));
        // A plan edit keeps what was last read of each playlist in force.
        plan["allDaysPlaylists"][0]["startTimeMs"] = hours(13);
        f.cloud.setDocument("users/u1/plans/p1", plan);
        f.cloud.settle();
        QCOMPARE(c.values.last().segments.size(), 2);
        QCOMPARE(c.values.last().segments[1].startTime, Duration(13h));
        QCOMPARE(c.values.last().warnings.size(), 2);
        // A deleted playlist is forgotten: when it comes back unreadable, nothing of it plays.
        f.cloud.deleteDocument("users/u1/playlists/pl2");
        f.cloud.settle();
        f.cloud.setDocument("users/u1/playlists/pl2", Json{{"name", false}});
        f.cloud.settle();
        QCOMPARE(c.values.last().segments.size(), 1);
        QCOMPARE(c.values.last().warnings.last(),
                 "\"pl2\" çalma listesi okunamadı; bu listenin saatlerinde müzik çalmayacak.");
        QCOMPARE(c.errorTexts(), QStringList());
    }

    void listenerErrorsPassThroughWithoutEndingTheStream() {
        Fixture f;
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        f.cloud.emitListenerError("users/u1/plans/p1", cloud::DocumentStoreError("unavailable", std::nullopt));
        f.cloud.settle();
        QCOMPARE(c.errors.size(), 1);
        f.cloud.setDocument("songs/s1", Json{{"duration", 62}});
        f.cloud.settle();
        QCOMPARE(c.values.last().segments[1].items[0].duration, QStringLiteral("1:02"));
    }

    void oneUnreadableAnnouncementSpoilsOnlyItself() {
        // a1 (scheduled) has a number where its duration text belongs; a2 (in a playlist) is switched off.
        Fixture f;
        f.cloud.setDocument("users/u1/announcements/a1", Json{{"isActive", true}, {"duration", 45}});
        f.cloud.setDocument("users/u1/announcements/a2", Json{{"isActive", false}});
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.errorTexts(), QStringList());
        QVERIFY(c.values.last().ok);
        QVERIFY(c.values.last().announcements.isEmpty());                    // a1 cannot be read: not played
        QCOMPARE(ids(c.values.last().segments[0].items), QStringList{"s3"}); // a2 stays off
        f.cloud.setDocument("users/u1/announcements/a1", Json{{"isActive", true}, {"duration", "0:45"}});
        f.cloud.settle();
        QCOMPARE(c.values.last().announcements.size(), 1);
        QCOMPARE(c.values.last().announcements[0].item.duration, QStringLiteral("0:45"));
    }

    // A window whose playlist reference names no single document gives no segment; the others still load,
    // and no listener is opened on a collection.
    void windowWithoutAPlaylistGivesNoSegment_data() {
        QTest::addColumn<QString>("scheduled");
        QTest::newRow("no reference") << R"({"startTimeMs":39600000,"durationMs":3600000})";
        QTest::newRow("reference without an id") << R"({"playlist":{"playlistName":"Boş"},"startTimeMs":39600000})";
        QTest::newRow("empty id") << R"({"playlist":{"playlistId":""},"startTimeMs":39600000})";
        QTest::newRow("id with a path separator") << R"({"playlist":{"playlistId":"pl1/x"},"startTimeMs":39600000})";
    }
    void windowWithoutAPlaylistGivesNoSegment() {
        QFETCH(QString, scheduled);
        Fixture f;
        Json plan = Fixture::plan();
        plan["allDaysPlaylists"].push_back(Json::parse(scheduled.toStdString()));
        f.cloud.setDocument("users/u1/plans/p1", plan);
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.errorTexts(), QStringList());
        QCOMPARE(c.values.size(), 1);
        QCOMPARE(c.values[0].segments.size(), 2);
        QCOMPARE(c.values[0].announcements.size(), 1);
        QCOMPARE(f.cloud.openListeners("users/u1/playlists"), 0);
    }

    void itemsWithoutAUsableIdAreUnplayableAlone() {
        // An item whose id names no document is dropped; it does not make the song query fail and so switch
        // off the checks of every other song.
        Fixture f;
        f.cloud.setDocument("songs/s2", Json{{"isActive", false}});
        f.cloud.setDocument("users/u1/playlists/pl1",
                            Json{{"id", "pl1"},
                                 {"entries",
                                  {entry("s1", "3:00"), entry("", "1:00"), entry("s2", "4:00"),
                                   entry("x/y", "1:00", "announcement")}}});
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.errorTexts(), QStringList());
        QCOMPARE(ids(c.values.last().segments[1].items), QStringList{"s1"});
        for (const auto &query : f.cloud.queries("songs"))
            QVERIFY(!query.contains(QString()));
    }

    void unusableVenueIdsOpenNoListener_data() {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("branchId");
        QTest::newRow("empty branch") << "u1"
                                      << "";
        QTest::newRow("empty owner") << ""
                                     << "b1";
        QTest::newRow("branch naming a path") << "u1"
                                              << "b1/x";
    }
    void unusableVenueIdsOpenNoListener() {
        QFETCH(QString, userId);
        QFETCH(QString, branchId);
        Fixture f;
        Venue v = venue;
        v.userId = userId;
        v.branchId = branchId;
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(v, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.size(), 1);
        QCOMPARE(c.values[0].message.value_or(QString()),
                 QStringLiteral("Bu şube artık bulunamıyor. Lütfen tekrar kayıt olun."));
        QCOMPARE(f.cloud.openListeners(), 0);
    }

    void planChangeFollowsTheDayOption() {
        Fixture f;
        Json plan = Fixture::plan();
        // Wednesday (3) has its own list: it wins over every day.
        plan["weekDaysPlaylists"] = Json{
            {"3", Json::array({Json{
                      {"playlist", {{"playlistId", "pl2"}}}, {"startTimeMs", hours(12)}, {"durationMs", hours(1)}}})}};
        f.cloud.setDocument("users/u1/plans/p1", plan);
        Collector<PlaybackStateUpdate> c(f.source.watchPlaybackState(venue, wednesday));
        f.cloud.settle();
        QCOMPARE(c.values.last().segments.size(), 1);
        QCOMPARE(c.values.last().segments[0].startTime, Duration(12h));
    }

    // ---- registration and presence --------------------------------------------------------------------

    void validateVenueCode() {
        Fixture f;
        f.cloud.setFunctionHandler("validateBranchCode", [](const Json &request) {
            if (request.value("code", "") != "KOD-1")
                throw cloud::FunctionsError("not-found", std::nullopt);
            return Json{{"userId", "u1"}, {"branchName", "Kadıköy"}, {"canChangePlaylistSongs", true}, {"extra", 1}};
        });
        const auto venueFound = runTask(f.source.validateVenueCode("  KOD-1 \n"));
        QVERIFY(venueFound);
        QCOMPARE(*venueFound, (Venue{"KOD-1", "u1", "KOD-1", "Kadıköy", "", "", true}));
        QCOMPARE(f.cloud.functionCalls().last().request, (Json{{"code", "KOD-1"}}));
        QVERIFY(!runTask(f.source.validateVenueCode("YOK")));
        QVERIFY(!runTask(f.source.validateVenueCode("   ")));
        QCOMPARE(f.cloud.functionCalls().size(), 2); // blanks only: no call
        QCOMPARE(f.cloud.signInCalls(), 0);
    }

    void validateVenueCodeFailures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("function error with message") << 0 << "Kod kilitli.";
        QTest::newRow("function error without message") << 1 << "Şube kodu doğrulanamadı.";
        QTest::newRow("transport failure") << 2 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
        QTest::newRow("answer of the wrong shape") << 3 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
    }
    void validateVenueCodeFailures() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        Fixture f;
        if (kind == 0)
            f.cloud.failFunction("validateBranchCode",
                                 cloud::FunctionsError("permission-denied", QStringLiteral("Kod kilitli.")));
        else if (kind == 1)
            f.cloud.failFunction("validateBranchCode", cloud::FunctionsError("internal", std::nullopt));
        else if (kind == 2)
            f.cloud.failFunction("validateBranchCode", std::runtime_error("timeout"));
        else
            f.cloud.setFunctionAnswer("validateBranchCode", Json{{"userId", 12}});
        try {
            runTask(f.source.validateVenueCode("KOD-1"));
            QFAIL("no failure");
        } catch (const AudioSourceException &e) {
            QCOMPARE(e.message, message);
            QVERIFY(!e.notFound);
        }
    }

    void claims_data() {
        QTest::addColumn<QString>("node"); // presence node before the claim, empty: absent
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        const QString held = "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
                             "bağlantısını sonlandırın.";
        QTest::newRow("free") << "" << true << "";
        QTest::newRow("held by another") << R"({"connected":true,"deviceId":"other"})" << false << held;
        QTest::newRow("another, not connected") << R"({"connected":false,"deviceId":"other"})" << true << "";
        QTest::newRow("connected as text") << R"({"connected":"true","deviceId":"other"})" << true << "";
        QTest::newRow("already ours") << R"({"connected":true,"deviceId":"me","since":1})" << true << "";
        // A value that is not a record names no holder: the claim replaces it.
        QTest::newRow("not an object") << R"("garbage")" << true << "";
        QTest::newRow("a list") << R"([1,2])" << true << "";
    }
    void claims() {
        QFETCH(QString, node);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Fixture f;
        f.cloud.setServerTime(1765886400000);
        if (!node.isEmpty())
            f.cloud.setValue("presence/b1", Json::parse(node.toStdString()));
        const ClaimResult r = runTask(f.source.claimBranch("b1", "me"));
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.message.value_or(QString()), message);
        if (ok) {
            const Json v = f.cloud.value("presence/b1");
            QCOMPARE(v["deviceId"], Json("me"));
            QCOMPARE(v["connected"], Json(true));
            QCOMPARE(v["deviceName"], Json(""));
            QCOMPARE(v["since"], Json(1765886400000));
            QCOMPARE(f.cloud.onDisconnectPaths(), QStringList{"presence/b1"});
        } else {
            QCOMPARE(f.cloud.value("presence/b1"), Json::parse(node.toStdString()));
            QVERIFY(f.cloud.onDisconnectPaths().isEmpty());
        }
    }

    void answerWithoutUsableIdsIsRefused_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no owner") << R"({"branchId":"b1"})";
        QTest::newRow("empty owner") << R"({"userId":"","branchId":"b1"})";
        QTest::newRow("empty branch") << R"({"userId":"u1","branchId":""})";
        QTest::newRow("branch naming a path") << R"({"userId":"u1","branchId":"b1/x"})";
        QTest::newRow("branch no presence key can hold") << R"({"userId":"u1","branchId":"b.1"})";
        QTest::newRow("owner naming a path") << R"({"userId":"u1/branches","branchId":"b1"})";
    }
    void answerWithoutUsableIdsIsRefused() {
        QFETCH(QString, answer);
        Fixture f;
        f.cloud.setFunctionAnswer("validateBranchCode", Json::parse(answer.toStdString()));
        try {
            runTask(f.source.validateVenueCode("KOD-1"));
            QFAIL("no failure");
        } catch (const AudioSourceException &e) {
            QCOMPARE(e.message, QStringLiteral("Şube kodu doğrulanamadı."));
            QVERIFY(!e.notFound);
        }
    }

    void unusableBranchIdNeverTouchesPresence_data() {
        QTest::addColumn<QString>("branchId");
        QTest::newRow("empty") << "";
        QTest::newRow("a path") << "b1/x";
        QTest::newRow("a key the database refuses") << "b.1";
    }
    void unusableBranchIdNeverTouchesPresence() {
        QFETCH(QString, branchId);
        Fixture f;
        const Json others{{"b1", {{"connected", true}, {"deviceId", "other"}}}, {"b2", {{"deviceId", "me"}}}};
        f.cloud.setValue("presence", others);
        const ClaimResult r = runTask(f.source.claimBranch(branchId, "me"));
        QVERIFY(!r.ok);
        QCOMPARE(r.message.value_or(QString()), QStringLiteral("Şube kodu doğrulanamadı."));
        QVERIFY(!r.connectionFailed);
        runTask(f.source.releaseBranch(branchId, "me"));
        Collector<ConnectionStatus> c(f.source.watchConnection(branchId, "me"));
        f.cloud.settle();
        QVERIFY(c.values.isEmpty());
        QCOMPARE(c.errors.size(), 1);
        QCOMPARE(f.cloud.value("presence"), others);
        QVERIFY(f.cloud.onDisconnectPaths().isEmpty());
        QCOMPARE(f.cloud.openValueListeners(), 0);
    }

    void claimDecidesOnTheLatestValue() {
        // Another device slips in while our transaction runs: the rerun step sees it and gives up.
        Fixture f;
        f.cloud.addTransactionConflicts("presence/b1", {Json{{"connected", true}, {"deviceId", "other"}}});
        const ClaimResult r = runTask(f.source.claimBranch("b1", "me"));
        QVERIFY(!r.ok);
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json("other"));
    }

    void claimFailuresBecomeResults() {
        const QString failed = "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";
        Fixture f;
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        QCOMPARE(runTask(f.source.claimBranch("b1", "me")), (ClaimResult{false, failed, true}));
        Fixture g;
        g.cloud.failDatabase(FakeCloud::DatabaseOp::OnDisconnect, cloud::DatabaseError("disconnected", std::nullopt));
        QCOMPARE(runTask(g.source.claimBranch("b1", "me")), (ClaimResult{false, failed, true}));
        QCOMPARE(g.cloud.value("presence/b1")["deviceId"], Json("me")); // committed, yet reported as failed
    }

    void releaseOnlyOurOwnNode() {
        Fixture f;
        QVERIFY(runTask(f.source.claimBranch("b1", "me")).ok);
        runTask(f.source.releaseBranch("b1", "someone"));
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json("me"));
        runTask(f.source.releaseBranch("b1", "me"));
        QVERIFY(f.cloud.value("presence/b1").is_null());
        QCOMPARE(f.cloud.onDisconnectCancellations("presence/b1"), 1);

        // Failures are swallowed.
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Get, cloud::DatabaseError("disconnected", std::nullopt));
        runTask(f.source.releaseBranch("b1", "me"));
    }

    // The gateway goes (the application closes) while a call waits for the backend: the call ends without
    // touching the backend again on its behalf.
    void destroyedMidwayHasNoLateEffect_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("claim, the transaction running") << "claim"
                                                        << "not claimed";
        QTest::newRow("link, signing in") << "link"
                                          << "failed";
        QTest::newRow("release, the presence being read") << "release"
                                                          << "answered";
        QTest::newRow("server time, the time service failing") << "time"
                                                               << "failed";
    }
    void destroyedMidwayHasNoLateEffect() {
        QFETCH(QString, call);
        QFETCH(QString, outcome);
        Fixture f;
        auto gateway = std::make_unique<FirebaseAudioSource>(f.cloud, f.ntp, f.clock);
        if (call == "release")
            QVERIFY(runTask(gateway->claimBranch("b1", "me")).ok);
        const Json presence = f.cloud.value("presence/b1");
        f.cloud.setDatabaseDelay(1s);
        f.cloud.setSignInDelay(1s);
        f.ntp.failWith("no answer");
        f.ntp.setDelay(1s);
        QString seen;
        std::optional<QCoro::Task<void>> task;
        if (call == "claim")
            task.emplace(noteClaim(gateway->claimBranch("b1", "me"), &seen));
        else if (call == "link")
            task.emplace(noteAnswer(gateway->getStreamUrl(venue, {"s1", "", "3:00", PlaylistItemType::song}), &seen));
        else if (call == "release")
            task.emplace(noteAnswer(gateway->releaseBranch("b1", "me"), &seen));
        else
            task.emplace(noteAnswer(gateway->readServerTime(), &seen));
        f.cloud.settle();
        gateway.reset();
        f.clock.advance(10s);
        f.cloud.settle();
        QVERIFY(task->isReady());
        QCOMPARE(seen, outcome);
        QVERIFY(f.cloud.functionCalls().isEmpty());
        QCOMPARE(f.cloud.onDisconnectRegistrations("presence/b1"), call == "release" ? 1 : 0);
        QCOMPARE(f.cloud.onDisconnectCancellations("presence/b1"), 0);
        if (call == "release")
            QCOMPARE(f.cloud.value("presence/b1"), presence);
    }

    void watchConnectionFollowsTheNode() {
        Fixture f;
        Collector<ConnectionStatus> c(f.source.watchConnection("b1", "me"));
        f.cloud.settle();
        QVERIFY(runTask(f.source.claimBranch("b1", "me")).ok);
        f.cloud.settle();
        f.cloud.setValue("presence/b1", Json{{"connected", false}, {"deviceId", "me"}});
        f.cloud.settle();
        f.cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        f.cloud.settle();
        f.cloud.setValue("presence/b1", Json(7));
        f.cloud.settle();
        QCOMPARE(c.values, (QList<ConnectionStatus>{ConnectionStatus::released, ConnectionStatus::owned,
                                                    ConnectionStatus::released, ConnectionStatus::takenOver,
                                                    ConnectionStatus::released}));
        f.cloud.emitValueListenerError("presence/b1", cloud::DatabaseError("permission-denied", std::nullopt));
        f.cloud.settle();
        QCOMPARE(c.errors.size(), 1);
    }
};

QTEST_GUILESS_MAIN(FirebaseAudioSourceTest)
#include "test_firebase_audio_source.moc"
