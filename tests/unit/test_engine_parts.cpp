// The engine's collaborators on their own: the server clock, media resolution and the announcement schedule.
// Run in a zone west of UTC, so that the backend's clock (UTC+03:00) and the computer's differ.
#include "app/vm/announcement_schedule.h"
#include "app/vm/media_resolver.h"
#include "app/vm/server_clock.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", true};

PlaylistMediaItem song(const QString &id) {
    return {id, id, "3:00", PlaylistItemType::song};
}

ResolvedScheduledAnnouncement announcementAt(Duration fireTime, const QString &id) {
    return {fireTime, AnnouncementInterruptMode::duckAndPlay, {id, id, "0:05", PlaylistItemType::announcement}};
}

// The gateway over an empty backend; 06:00 in New York is 14:00 on the backend's clock.
struct Backend : Shop {
    Backend() : Shop(ShopOptions{.now = QDateTime(QDate(2026, 12, 16), QTime(6, 0)), .documents = false}) {}
};

} // namespace

class EnginePartsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), -5 * 3600); }

    void serverClockReadsTheBackendsWallClock() {
        Backend b;
        ServerClock clock(b.source, b.clock);
        b.ntp.setOffset(-90s);
        runTask(clock.sync());
        const QDateTime now = clock.now();
        QCOMPARE(now.offsetFromUtc(), 3 * 3600);
        QCOMPARE(now.time(), QTime(13, 58, 30));
        QCOMPARE(clock.offset(), Duration(-90s)); // the clock's error only, not the zones' difference
        QVERIFY(clock.fromTimeService());
    }

    void mediaResolution_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QString>("expected"); // a source, or the exception's message
        QTest::newRow("link, nothing cached: streams") << "" << false << "url https://cdn/A";
        QTest::newRow("link, cached: the file") << "" << true << "file /cache/song:A";
        QTest::newRow("unreachable, cached: the file") << "unavailable" << true << "file /cache/song:A";
        QTest::newRow("unreachable, nothing cached: fails")
            << "unavailable" << false << "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
        QTest::newRow("time-out, cached: the file") << "deadline-exceeded" << true << "file /cache/song:A";
        QTest::newRow("refused, cached: fails") << "permission-denied" << true << "Oynatma linki alınamadı.";
        QTest::newRow("transport failure, cached: the file") << "transport" << true << "file /cache/song:A";
    }
    void mediaResolution() {
        QFETCH(QString, failure);
        QFETCH(bool, cached);
        QFETCH(QString, expected);
        Backend b;
        MediaResolver media(b.source, b.cache);
        b.cloud.setFunctionHandler("getSignedSongUrl", [](const Json &) { return Json{{"url", "https://cdn/A"}}; });
        if (failure == "transport")
            b.cloud.failFunction("getSignedSongUrl", std::runtime_error("socket closed"));
        else if (!failure.isEmpty())
            b.cloud.failFunction("getSignedSongUrl", cloud::FunctionsError(failure, std::nullopt));
        if (cached)
            b.cache.seed("song:A", "/cache/song:A");
        QString got;
        try {
            const audio::MediaSource source = runTask(media.resolve(venue, song("A")), 5s, [&] { b.cloud.settle(); });
            got = (source.kind == audio::MediaSource::Kind::file ? "file " : "url ") + source.location;
        } catch (const AudioSourceException &e) {
            got = e.message;
        }
        QCOMPARE(got, expected);
    }

    // The source tells the output what kind of item it is and, for a measured copy, how loud it is; a stream and
    // a copy not measured yet carry no figure (the output normalises them as they play).
    void resolvedSourceCarriesKindAndLoudness_data() {
        QTest::addColumn<bool>("announcement");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("measured");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("song streamed") << false << false << false << true;
        QTest::newRow("song cached, not measured yet") << false << true << false << true;
        QTest::newRow("song cached and measured") << false << true << true << true;
        QTest::newRow("announcement streamed") << true << false << false << true;
        QTest::newRow("announcement cached and measured") << true << true << true << true;
        QTest::newRow("backend unreachable: measured copy") << false << true << true << false;
    }
    void resolvedSourceCarriesKindAndLoudness() {
        QFETCH(bool, announcement);
        QFETCH(bool, cached);
        QFETCH(bool, measured);
        QFETCH(bool, reachable);
        Backend b;
        MediaResolver media(b.source, b.cache);
        const PlaylistMediaItem item{"A", "A", "0:30",
                                     announcement ? PlaylistItemType::announcement : PlaylistItemType::song};
        const QString function = announcement ? "getSignedAnnouncementUrl" : "getSignedSongUrl";
        b.cloud.setFunctionHandler(function, [](const Json &) { return Json{{"url", "https://cdn/A"}}; });
        if (!reachable)
            b.cloud.failFunction(function, cloud::FunctionsError("unavailable", std::nullopt));
        const QString key = MediaResolver::cacheKey(item);
        const audio::LoudnessFigure figure{-23.5, -4.25};
        if (cached)
            b.cache.seed(key, "/cache/" + key);
        if (measured)
            b.cache.setLoudness(key, figure);
        const audio::MediaSource source = runTask(media.resolve(venue, item), 5s, [&] { b.cloud.settle(); });
        QCOMPARE(source.kind, cached ? audio::MediaSource::Kind::file : audio::MediaSource::Kind::url);
        QCOMPARE(source.role, announcement ? audio::MediaSource::Role::announcement : audio::MediaSource::Role::music);
        QCOMPARE(source.loudness, measured ? std::optional(figure) : std::nullopt);
    }

    void forgottenCopyIsFetchedAgain() {
        Backend b;
        MediaResolver media(b.source, b.cache);
        b.cache.seed("song:A", "/cache/song:A");
        runTask(media.forget(song("A")));
        QVERIFY(!b.cache.contains("song:A"));
        QCOMPARE(runTask(media.resolveLink("https://cdn/A", song("A"))), audio::MediaSource::url("https://cdn/A"));
    }

    // Due times are read on the backend's clock: at 06:00 in New York it is 14:00 there.
    void scheduleArmsWhatIsStillDueOnTheBackendsClock() {
        Backend b;
        ServerClock clock(b.source, b.clock);
        QStringList fired;
        AnnouncementSchedule schedule(
            b.clock, [&] { return clock.now(); }, [&](const ResolvedScheduledAnnouncement &a) { fired << a.item.id; });
        schedule.setAnnouncements({announcementAt(13h + 59min, "past"), announcementAt(14h + 1min, "due"),
                                   announcementAt(14h + 1min, "same time")});
        schedule.arm();
        QCOMPARE(schedule.timerCount(), 2);
        b.clock.advance(59s);
        QVERIFY(fired.isEmpty());
        b.clock.advance(1s);
        QCOMPARE(fired, (QStringList{"due", "same time"}));
        // Armed again (a schedule notification): what fired does not fire twice.
        schedule.arm();
        QCOMPARE(schedule.timerCount(), 0);
        b.clock.advance(1h);
        QCOMPARE(fired.size(), 2);
    }

    void queueKeepsTheOrderOfFallingDue() {
        Backend b;
        AnnouncementSchedule schedule(
            b.clock, [&] { return b.clock.now(); }, [](const ResolvedScheduledAnnouncement &) {});
        schedule.enqueue(announcementAt(1h, "a"));
        schedule.enqueue(announcementAt(1h, "b"));
        QCOMPARE(schedule.takeNext()->item.id, QStringLiteral("a"));
        schedule.disarm();
        QVERIFY(!schedule.takeNext());
    }
};

QTEST_GUILESS_MAIN(EnginePartsTest)
#include "test_engine_parts.moc"
