// A shop without internet: media saved ahead of its turn under keys that name the file, the cache giving way
// to what is due sooner, a saved item standing in for one that cannot be had, and the branch held across a
// cut. Over the in-memory backend (its connection cut and restored), scripted players and virtual time; the
// computer runs in the backend's zone.
#include "app/model/cloud_documents.h"
#include "app/vm/media_resolver.h"
#include "app/vm/music_vm.h"
#include "app/vm/offline_horizon.h"
#include "tests/support/shop.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

PlaylistMediaItem song(const QString &id, const QString &duration, const QString &version = {}) {
    PlaylistMediaItem item{id, id, duration, PlaylistItemType::song};
    item.version = version;
    return item;
}

PlaylistMediaItem announcementItem(const QString &id, const QString &duration) {
    return {id, id, duration, PlaylistItemType::announcement};
}

ResolvedScheduledAnnouncement announcementAt(Duration fireTime, const QString &id) {
    return {fireTime, AnnouncementInterruptMode::stopAndResume, announcementItem(id, "0:20")};
}

// A, B and C (3:00, 4:30, 2:30: ten minutes a round) from 09:00 for two hours; at 09:21 the plan plays A at
// 1:00, and A's turn ends at 09:23:00.
ShopOptions threeTracks(QTime at = QTime(9, 21)) {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 16), at);
    o.tracks = {{"A", "3:00"}, {"B", "4:30"}, {"C", "2:30"}};
    o.session = true;
    return o;
}

// The key under which the shop's media are saved: the shop writes its songs' documents empty.
QString shopKey(const QString &id) {
    return MediaResolver::cacheKey(song(id, "0:00", mediaVersion(Json::object())));
}

// The player screen opens on the registered branch.
void openSession(Shop &s) {
    s.session = std::make_unique<PlayerSession>(s.source, s.venueVm, s.platform(), *s.venueVm.venue());
}

QStringList keysOf(const QList<OfflineHorizon::Due> &order) {
    QStringList keys;
    for (const auto &due : order)
        keys << MediaResolver::cacheKey(due.item);
    return keys;
}

QString lastSeekOrPlay(const QStringList &log) {
    for (qsizetype i = log.size() - 1; i >= 0; --i)
        if (log[i].contains("play(") || log[i].contains("seek("))
            return log[i];
    return {};
}

} // namespace

class OfflineTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    // ---- Keys that name the file -------------------------------------------------------------------------

    void mediaVersionFollowsTheFile_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("changes");
        QTest::newRow("renamed") << QByteArray(R"({"file":"a.mp3","title":"Eski"})")
                                 << QByteArray(R"({"file":"a.mp3","title":"Yeni"})") << false;
        QTest::newRow("switch written") << QByteArray(R"({"file":"a.mp3"})")
                                        << QByteArray(R"({"file":"a.mp3","isActive":true,"isactive":true})") << false;
        QTest::newRow("fields in another order") << QByteArray(R"({"file":"a.mp3","duration":180})")
                                                 << QByteArray(R"({"duration":180,"file":"a.mp3"})") << false;
        QTest::newRow("nested fields in another order")
            << QByteArray(R"({"media":{"path":"a.mp3","size":10}})")
            << QByteArray(R"({"media":{"size":10,"path":"a.mp3"}})") << false;
        QTest::newRow("a new file") << QByteArray(R"({"file":"a.mp3"})") << QByteArray(R"({"file":"a2.mp3"})") << true;
        QTest::newRow("a new storage path") << QByteArray(R"({"storagePath":"songs/a.mp3"})")
                                            << QByteArray(R"({"storagePath":"songs/v2/a.mp3"})") << true;
        QTest::newRow("a new length") << QByteArray(R"({"file":"a.mp3","duration":180})")
                                      << QByteArray(R"({"file":"a.mp3","duration":181})") << true;
    }
    void mediaVersionFollowsTheFile() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, changes);
        const QString a = mediaVersion(Json::parse(before.toStdString()));
        const QString b = mediaVersion(Json::parse(after.toStdString()));
        QCOMPARE(a.size(), 12);
        QCOMPARE(a != b, changes);
        QCOMPARE(MediaResolver::cacheKey(song("x", "1:00", a)), "song:x@" + a);
        QCOMPARE(MediaResolver::cacheKey(song("x", "1:00")), QStringLiteral("song:x")); // version unknown
    }

    // The owner replaces A's file: the copy saved before is not played as the new one.
    void aReplacedFileIsDownloadedAgain() {
        Shop s(threeTracks(QTime(9, 20, 30)));
        s.cloud.setDocument("songs/A", Json{{"file", "a.mp3"}});
        s.settle();
        const QString oldKey = MediaResolver::cacheKey(song("A", "", mediaVersion(Json{{"file", "a.mp3"}})));
        QVERIFY(s.cache.contains(oldKey));

        s.cloud.setDocument("songs/A", Json{{"file", "a-v2.mp3"}});
        s.settle();
        const QString newKey = MediaResolver::cacheKey(song("A", "", mediaVersion(Json{{"file", "a-v2.mp3"}})));
        QVERIFY(newKey != oldKey);
        QVERIFY(s.cache.contains(newKey)); // saved ahead again
        QCOMPARE(s.cache.downloads().last().url, QStringLiteral("https://cdn/A"));

        // 09:20:30: A plays, from the new copy.
        s.session->goOnAir();
        s.advance(2s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        QCOMPARE(s.main().source(), audio::MediaSource::file("/cache/" + newKey));
        for (const auto &line : s.mainLog())
            QVERIFY2(!line.contains(oldKey), qPrintable(line));
    }

    // ---- Download-ahead ----------------------------------------------------------------------------------

    void dueOrder_data() {
        QTest::addColumn<Duration>("now");
        QTest::addColumn<QList<PlaylistSegment>>("today");
        QTest::addColumn<QList<ResolvedScheduledAnnouncement>>("todayAnnouncements");
        QTest::addColumn<QList<PlaylistSegment>>("tomorrow");
        QTest::addColumn<QList<ResolvedScheduledAnnouncement>>("tomorrowAnnouncements");
        QTest::addColumn<QStringList>("keys");
        const QList<PlaylistMediaItem> abc{song("A", "3:00"), song("B", "4:30"), song("C", "2:00")};
        QTest::newRow("the window under way from the item the plan plays, wrapping")
            << Duration(9h + 5min) << QList<PlaylistSegment>{{9h, 2h, abc}} << QList<ResolvedScheduledAnnouncement>{}
            << QList<PlaylistSegment>{} << QList<ResolvedScheduledAnnouncement>{}
            << QStringList{"song:B", "song:C", "song:A"};
        QTest::newRow("announcements at their times between the windows")
            << Duration(9h + 5min)
            << QList<PlaylistSegment>{{9h, 10min, {song("A", "3:00"), song("B", "4:30")}},
                                      {12h, 1h, {song("C", "2:00")}}}
            << QList<ResolvedScheduledAnnouncement>{announcementAt(10h, "X"), announcementAt(9h, "past")}
            << QList<PlaylistSegment>{} << QList<ResolvedScheduledAnnouncement>{}
            << QStringList{"song:B", "song:A", "announcement:X", "song:C"};
        QTest::newRow("a short window: only what comes up before it ends")
            << Duration(9h) << QList<PlaylistSegment>{{9h, 5min, abc}} << QList<ResolvedScheduledAnnouncement>{}
            << QList<PlaylistSegment>{} << QList<ResolvedScheduledAnnouncement>{} << QStringList{"song:A", "song:B"};
        QTest::newRow("today over: tomorrow's in their order")
            << Duration(22h) << QList<PlaylistSegment>{{9h, 2h, abc}}
            << QList<ResolvedScheduledAnnouncement>{announcementAt(10h, "X")}
            << QList<PlaylistSegment>{{8h, 1h, {song("D", "3:00"), song("E", "3:00")}}}
            << QList<ResolvedScheduledAnnouncement>{announcementAt(7h, "Y")}
            << QStringList{"announcement:Y", "song:D", "song:E"};
        QTest::newRow("each file once at its soonest; another version is another file")
            << Duration(9h) << QList<PlaylistSegment>{{9h, 2h, {song("A", "3:00"), song("B", "3:00")}}}
            << QList<ResolvedScheduledAnnouncement>{}
            << QList<PlaylistSegment>{{8h, 1h, {song("B", "3:00"), song("A", "3:00", "v2")}}}
            << QList<ResolvedScheduledAnnouncement>{} << QStringList{"song:A", "song:B", "song:A@v2"};
    }
    void dueOrder() {
        QFETCH(Duration, now);
        QFETCH(QList<PlaylistSegment>, today);
        QFETCH(QList<ResolvedScheduledAnnouncement>, todayAnnouncements);
        QFETCH(QList<PlaylistSegment>, tomorrow);
        QFETCH(QList<ResolvedScheduledAnnouncement>, tomorrowAnnouncements);
        QFETCH(QStringList, keys);
        QCOMPARE(keysOf(OfflineHorizon::dueOrder(now, today, todayAnnouncements, tomorrow, tomorrowAnnouncements)),
                 keys);
    }

    // On air at 09:21 with A playing: B, then C, one at a time, what is saved already skipped, A left to the
    // engine's own save while it streams; the cache learns the order with A first.
    void downloadsAheadOneAtATime_data() {
        QTest::addColumn<bool>("cSaved");
        QTest::newRow("nothing saved") << false;
        QTest::newRow("C saved already") << true;
    }
    void downloadsAheadOneAtATime() {
        QFETCH(bool, cSaved);
        ShopOptions o = threeTracks();
        o.session = false;
        o.registered = true;
        Shop s(o);
        s.cache.setHoldDownloads(true);
        if (cSaved)
            s.cache.seed(shopKey("C"), "/cache/C");
        openSession(s);
        s.session->goOnAir();
        s.settle();
        QCOMPARE(s.playing(), QStringLiteral("A"));
        QCOMPARE(s.cache.priorities(), (QStringList{shopKey("A"), shopKey("B"), shopKey("C")}));
        auto keys = [&s] {
            QStringList k;
            for (const auto &d : s.cache.downloads())
                k << d.key;
            k.sort();
            return k;
        };
        // A's own save (it streams) and the horizon's first: B (the engine's look ahead shares its transfer).
        QCOMPARE(keys(), (QStringList{shopKey("A"), shopKey("B")}));
        s.advance(1min);
        QCOMPARE(keys().size(), 2); // B still on its way: nothing else starts
        s.cache.releaseDownloads();
        s.settle();
        if (cSaved) {
            QCOMPARE(keys().size(), 2);
        } else {
            QCOMPARE(keys(), (QStringList{shopKey("A"), shopKey("B"), shopKey("C")}));
            s.cache.releaseDownloads();
            s.settle();
        }
        QCOMPARE(s.cache.heldCount(), 0);
        for (const char *id : {"A", "B", "C"})
            QVERIFY(s.cache.contains(shopKey(id)));
        QVERIFY(!s.session->horizon().isDownloading());
    }

    // Without a connection it looks again after a pause, never in a loop; once the connection is back, the day
    // is saved.
    void offlineItWaitsAndSavesWhenBack() {
        ShopOptions o = threeTracks();
        o.session = false;
        o.registered = true;
        Shop s(o);
        s.cloud.cutConnection();
        openSession(s);
        s.settle();
        // A link needs a signed-in client: each try is a sign-in (and, signed in, a link request).
        auto attempts = [&s] { return s.cloud.signInCalls() + s.calls("getSignedSongUrl"); };
        const int before = attempts();
        s.advance(10min);
        const int tries = attempts() - before;
        QVERIFY2(tries >= 5 && tries <= 11, qPrintable(QString::number(tries))); // about one a minute
        QVERIFY(s.cache.downloads().isEmpty());

        s.cloud.restoreConnection();
        s.advance(OfflineHorizon::offlinePause + 1s);
        // The keys carry whatever version the documents gave (read only once signed in): A, B and C are saved.
        QStringList saved;
        for (const auto &key : s.cache.keys())
            saved << key.section(QLatin1Char(':'), 1).section(QLatin1Char('@'), 0, 0);
        saved.sort();
        QCOMPARE(saved, (QStringList{"A", "B", "C"}));
    }

    // Tomorrow's plan is saved too, after what is left of today.
    void tomorrowsMediaAreSavedAfterTodays() {
        ShopOptions o = threeTracks(QTime(22, 0));
        Shop s(o);
        // Tomorrow (Thursday 2026-12-17) the plan plays D only.
        s.setPlaylist("t", {{"D", "3:00"}});
        Json plan = *s.cloud.document("users/u1/plans/p1");
        plan["specificDate"] = QDateTime(QDate(2026, 12, 17), QTime(0, 0)).toMSecsSinceEpoch();
        plan["specificDatePlaylists"] = Json::array({Shop::windowJson({"t", 9, 2})});
        s.cloud.setDocument("users/u1/plans/p1", plan);
        s.settle();
        QVERIFY(s.cache.contains(shopKey("D")));
        QCOMPARE(s.cache.priorities(), QStringList{shopKey("D")}); // today's windows are over
    }

    // ---- A saved item stands in --------------------------------------------------------------------------

    // A cannot be had (no answer for its link) and is not saved; C is. On air at 09:21, when the plan plays A
    // at 1:00.
    void aSavedItemStandsIn_data() {
        QTest::addColumn<bool>("cSaved");
        QTest::addColumn<QString>("comesBack"); // "slot end" or "link back"
        QTest::newRow("rejoined at the end of A's turn") << true << "slot end";
        QTest::newRow("rejoined once A's link answers") << true << "link back";
        QTest::newRow("nothing saved: silent until A answers") << false << "link back";
    }
    void aSavedItemStandsIn() {
        QFETCH(bool, cSaved);
        QFETCH(QString, comesBack);
        ShopOptions o = threeTracks();
        o.session = false;
        o.registered = true;
        Shop s(o);
        s.cache.setFailDownloads(true); // nothing is saved but what the test puts there
        if (cSaved)
            s.cache.seed(shopKey("C"), "/cache/C");
        s.unreachable = {"A"};
        openSession(s);
        s.session->goOnAir();
        s.advance(2s);
        if (cSaved) {
            QCOMPARE(s.playing(), QStringLiteral("C"));
            QCOMPARE(s.main().source(), audio::MediaSource::file("/cache/C"));
            QCOMPARE(lastSeekOrPlay(s.mainLog()), QStringLiteral("#0 play(file /cache/C)")); // from its beginning
            QVERIFY(!s.session->player().error());
        } else {
            QVERIFY(s.playing().isEmpty());
            QCOMPARE(s.session->player().error(),
                     std::optional<QString>("Bağlantı hatası. İnternet bağlantınızı kontrol edin."));
        }
        if (comesBack == "slot end") {
            s.advance(117s); // 09:22:59: C still stands in
            QCOMPARE(s.playing(), QStringLiteral("C"));
            s.advance(2s); // A's turn is over: the plan goes on with B, live
            QCOMPARE(s.playing(), QStringLiteral("B"));
            QCOMPARE(s.main().source(), audio::MediaSource::url("https://cdn/B"));
            return;
        }
        s.advance(58s); // 09:22:00
        QCOMPARE(s.playing(), cSaved ? QStringLiteral("C") : QString());
        s.unreachable.clear();
        s.advance(PlayerVm::retryInterval + 1s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        QCOMPARE(s.main().source(), audio::MediaSource::url("https://cdn/A"));
        const QString seek = lastSeekOrPlay(s.mainLog());
        QVERIFY2(seek.startsWith("#0 seek(0:02:0"), qPrintable(seek)); // where the plan stands: 2:00 and a little
    }

    // ---- The branch across a cut -------------------------------------------------------------------------

    void theBranchIsHeldAcrossACut_data() {
        QTest::addColumn<bool>("takenMeanwhile");
        QTest::newRow("nobody took it: claimed again") << false;
        QTest::newRow("another computer took it: this one stops") << true;
    }
    void theBranchIsHeldAcrossACut() {
        QFETCH(bool, takenMeanwhile);
        Shop s(threeTracks(QTime(9, 20)));
        s.session->goOnAir();
        s.advance(2s);
        QCOMPARE(s.playing(), QStringLiteral("A"));
        const Json mine = s.cloud.value("presence/b1")["deviceId"];
        QVERIFY(mine.is_string());

        s.cloud.cutConnection();
        QVERIFY(s.cloud.value("presence/b1").is_null()); // the backend let the claim go with the connection
        s.advance(PlayerVm::watchdogInterval + 1min);    // the watchdog's claim fails for want of a connection
        QVERIFY(!s.venueVm.isBlocked());
        QVERIFY(s.session->isOnAir());
        QVERIFY(!s.playing().isEmpty());

        if (takenMeanwhile)
            s.holdElsewhere();
        s.cloud.restoreConnection();
        s.advance(40s);
        if (takenMeanwhile) {
            QVERIFY(s.venueVm.isBlocked());
            QVERIFY(!s.session->isOnAir());
            QVERIFY(s.playing().isEmpty());
            QCOMPARE(s.cloud.value("presence/b1")["deviceId"], Json("other"));
        } else {
            QVERIFY(!s.venueVm.isBlocked());
            QCOMPARE(s.cloud.value("presence/b1")["deviceId"], mine);
            QVERIFY(!s.playing().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(OfflineTest)
#include "test_offline.moc"
