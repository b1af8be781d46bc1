// The live day of the demo branch through the real embedded backend: the first update, the updates that the
// owner's edits (made from another connection, as the admin tool makes them) bring while the stream is open,
// and the exclusive claim on the branch between two computers.
#include "app/model/cloud_documents.h"
#include "app/services/firebase_audio_source.h"
#include "app/utils/backend_clock.h"
#include "platform/clock/system_clock.h"
#include "tests/integration/gateway_backend_support.h"
#include "tests/support/fake_ntp_client.h"

#include <QLoggingCategory>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const QString heldText =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.";
const QString passiveText = "Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin "
                            "Şubeler sekmesinden düzenlemesi gerekiyor.";
const Venue demoVenue{"DEMO-1", "demo-owner", "demo-branch", "Demo Şube", "demo-plan", "Demo Yayın Planı", true};
const QString ownerPath = QStringLiteral("users/demo-owner/");

// One player: its own connection to the shared file and its own gateway.
struct Player {
    cloud::LocalCloudApp app;
    FakeNtpClient ntp;
    FirebaseAudioSource source;

    Player(const QString &path, Clock &clock) : app(path, clock, fastPolling()), ntp(clock), source(app, ntp, clock) {}
};

PlaylistMediaItem song(const char *id, const char *title, const char *duration) {
    return {QString::fromLatin1(id), QString::fromUtf8(title), QString::fromLatin1(duration), PlaylistItemType::song};
}

QString durationOf(const Json &pristine, const QString &path) {
    return QString::fromStdString(pristine["documents"][path.toStdString()]["duration"].get<std::string>());
}

// What the demo day looks like: the morning list until noon, the evening list after it, announcements every two
// hours from 09:00, the welcome stopping the music and the campaign playing over it.
PlaybackStateUpdate demoDay(const Json &pristine) {
    // Each item names the version of its media document, so that a replaced file is fetched anew.
    const auto versioned = [&](PlaylistMediaItem item, const QString &path) {
        item.version = mediaVersion(pristine["documents"][path.toStdString()]);
        return item;
    };
    const auto s1 = versioned(song("demo-song-1", "Sakin Sabah", "1:12"), "songs/demo-song-1");
    const auto s2 = versioned(song("demo-song-2", "Öğle Esintisi", "1:36"), "songs/demo-song-2");
    const auto s3 = versioned(song("demo-song-3", "Akşam Işıkları", "1:30"), "songs/demo-song-3");
    PlaybackStateUpdate u;
    u.ok = true;
    u.planId = "demo-plan";
    u.planName = "Demo Yayın Planı";
    u.canChangePlaylistSongs = true;
    u.segments = {{0h, 12h, {s1, s2, s3}}, {12h, 12h, {s3, s1, s2}}};
    const PlaylistMediaItem welcome =
        versioned({"demo-welcome", "Hoş Geldiniz", durationOf(pristine, ownerPath + "announcements/demo-welcome"),
                   PlaylistItemType::announcement},
                  ownerPath + "announcements/demo-welcome");
    const PlaylistMediaItem campaign =
        versioned({"demo-campaign", "Günün Kampanyası", durationOf(pristine, ownerPath + "announcements/demo-campaign"),
                   PlaylistItemType::announcement},
                  ownerPath + "announcements/demo-campaign");
    for (int h = 9, n = 0; h <= 21; h += 2, ++n)
        u.announcements.append(ResolvedScheduledAnnouncement{std::chrono::hours(h),
                                                             n % 2 == 0 ? AnnouncementInterruptMode::stopAndResume
                                                                        : AnnouncementInterruptMode::duckAndPlay,
                                                             n % 2 == 0 ? welcome : campaign});
    return u;
}

// The day the backend's clock shows now, as the day schedule asks for it.
QDateTime today() {
    return backendMidnight(backendDate(QDateTime::currentDateTimeUtc()));
}

Json document(const Json &pristine, const QString &path) {
    return pristine["documents"][path.toStdString()];
}

// What the embedded backend's functions write to the log while it is installed.
struct FunctionLog {
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;

    FunctionLog() {
        lines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("dalvira.cloud.local.functions.info=true"));
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (QLatin1String(context.category) == QLatin1String("dalvira.cloud.local.functions"))
                lines << text;
            else if (previous)
                previous(type, context, text);
        });
    }
    ~FunctionLog() {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
};

} // namespace

class GatewayPlaybackTest : public QObject {
    Q_OBJECT

    SystemClock clock;
    DemoDatabase demo;

private slots:
    void initTestCase() {
        const QString failure = demo.create(clock);
        if (!failure.isEmpty())
            QFAIL(qPrintable("demo data: " + failure));
    }

    void init() {
        cloud::LocalCloudApp admin(demo.path, clock);
        demo.reset(admin);
    }

    void firstUpdateIsTheDemoDay() {
        Player player(demo.path, clock);
        Recorder<PlaybackStateUpdate> r(player.source.watchPlaybackState(demoVenue, today()));
        QVERIFY(waitUntil(clock, [&] { return !r.values.isEmpty() || !r.errors.isEmpty(); }));
        QCOMPARE(r.errorTexts(), QStringList());
        QCOMPARE(r.values.size(), 1);
        const auto expected = demoDay(demo.pristine);
        QCOMPARE(r.values[0].segments, expected.segments);
        QCOMPARE(r.values[0].announcements, expected.announcements);
        QCOMPARE(r.values[0], expected);
    }

    // Each edit is made by another connection while the stream is open and must bring the day it describes.
    void editsReachTheOpenStream_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("playlist entries") << "playlist";
        QTest::newRow("song duration") << "song";
        QTest::newRow("announcement withdrawn") << "announcement";
        QTest::newRow("plan windows") << "plan";
        QTest::newRow("branch made passive") << "branch";
    }
    void editsReachTheOpenStream() {
        QFETCH(QString, edit);
        const Json &pristine = demo.pristine;
        Player player(demo.path, clock);
        cloud::LocalCloudApp admin(demo.path, clock);
        Recorder<PlaybackStateUpdate> r(player.source.watchPlaybackState(demoVenue, today()));
        QVERIFY(waitUntil(clock, [&] { return !r.values.isEmpty(); }));
        const PlaybackStateUpdate before = demoDay(pristine);
        QCOMPARE(r.values.last(), before);

        PlaybackStateUpdate expected = before;
        if (edit == "playlist") {
            const QString path = ownerPath + "playlists/demo-morning";
            Json list = document(pristine, path);
            list["entries"] = Json::array({list["entries"][1]});
            admin.setDocument(path, list);
            expected.segments[0].items = {before.segments[0].items[1]};
        } else if (edit == "song") {
            Json s = document(pristine, "songs/demo-song-1");
            s["duration"] = 100;
            admin.setDocument("songs/demo-song-1", s);
            for (auto &segment : expected.segments)
                for (auto &item : segment.items)
                    if (item.id == "demo-song-1") {
                        item.duration = "1:40";
                        item.version = mediaVersion(s);
                    }
        } else if (edit == "announcement") {
            const QString path = ownerPath + "announcements/demo-welcome";
            Json a = document(pristine, path);
            a["isActive"] = false;
            admin.setDocument(path, a);
            expected.announcements.removeIf(
                [](const ResolvedScheduledAnnouncement &x) { return x.item.id == "demo-welcome"; });
            QCOMPARE(expected.announcements.size(), 3);
        } else if (edit == "plan") {
            const QString path = ownerPath + "plans/demo-plan";
            Json plan = document(pristine, path);
            Json morning = plan["allDaysPlaylists"][0];
            morning["durationMs"] = 24LL * 3600 * 1000;
            plan["allDaysPlaylists"] = Json::array({morning});
            admin.setDocument(path, plan);
            expected.segments = {{0h, 24h, before.segments[0].items}};
        } else if (edit == "branch") {
            const QString path = ownerPath + "branches/demo-branch";
            Json branch = document(pristine, path);
            branch["isActive"] = false;
            admin.setDocument(path, branch);
            expected = PlaybackStateUpdate{};
            expected.message = passiveText;
        }
        QVERIFY(waitUntil(clock, [&] { return r.values.last() != before; }));
        QCOMPARE(r.values.last(), expected);
        QCOMPARE(r.errorTexts(), QStringList());

        // Nothing further comes of the one edit: a later change by the same connection reaches the player
        // through the same polling, and by then the day has not changed again.
        const auto count = r.values.size();
        Recorder<Json> marker(player.app.database().watchValue("unrelated/marker"));
        QVERIFY(waitUntil(clock, [&] { return !marker.values.isEmpty(); }));
        admin.setNode("unrelated/marker", Json(1));
        QVERIFY(waitUntil(clock, [&] { return marker.values.last() == Json(1); }));
        QCOMPARE(r.values.size(), count);
    }

    // The embedded backend's function errors reach staff as complete Turkish sentences, as the hosted
    // backend's do; the developer's English text goes to the log only.
    void functionErrorsReachStaffInTurkish_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("notFound");
        QTest::addColumn<QString>("logged");
        QTest::newRow("missing song") << "missing song"
                                      << "Bu şarkı artık bulunamıyor." << true << "no media document songs/gone";
        QTest::newRow("withdrawn song") << "withdrawn song"
                                        << "Bu şarkı yayından kaldırılmış." << true
                                        << "the media songs/demo-song-1 is withdrawn";
        QTest::newRow("song without a file")
            << "no file"
            << "Bu şarkının ses dosyası bulunamadı." << true << "the media songs/demo-song-1 names no file";
        QTest::newRow("song file outside the media folder")
            << "outside"
            << "Bu şarkının ses dosyası bulunamadı." << true << "songs/demo-song-1 has no file in the media folder";
        QTest::newRow("withdrawn announcement")
            << "withdrawn announcement"
            << "Bu anons yayından kaldırılmış." << true << "the media users/demo-owner/announcements/demo-welcome";
        QTest::newRow("code check on a closed backend")
            << "closed"
            << "Sunucu şu anda yanıt vermiyor. Lütfen biraz sonra tekrar deneyin." << false << "closed";
    }
    void functionErrorsReachStaffInTurkish() {
        QFETCH(QString, case_);
        QFETCH(QString, message);
        QFETCH(bool, notFound);
        QFETCH(QString, logged);
        Player player(demo.path, clock);
        cloud::LocalCloudApp admin(demo.path, clock);
        const QString songPath = "songs/demo-song-1";
        Json songDoc = document(demo.pristine, songPath);
        PlaylistMediaItem item = song("demo-song-1", "Sakin Sabah", "1:12");
        if (case_ == "missing song") {
            item.id = "gone";
        } else if (case_ == "withdrawn song") {
            songDoc["isActive"] = false;
            admin.setDocument(songPath, songDoc);
        } else if (case_ == "no file") {
            songDoc.erase("file");
            admin.setDocument(songPath, songDoc);
        } else if (case_ == "outside") {
            songDoc["file"] = "../cloud.sqlite";
            admin.setDocument(songPath, songDoc);
        } else if (case_ == "withdrawn announcement") {
            const QString path = ownerPath + "announcements/demo-welcome";
            Json a = document(demo.pristine, path);
            a["isActive"] = false;
            admin.setDocument(path, a);
            item = PlaylistMediaItem{"demo-welcome", "Hoş Geldiniz", "0:10", PlaylistItemType::announcement};
        }
        FunctionLog log;
        try {
            if (case_ == "closed") {
                player.app.close();
                runTask(player.source.validateVenueCode("DEMO-1"));
            } else {
                runTask(player.source.getStreamUrl(demoVenue, item));
            }
            QFAIL("no failure");
        } catch (const AudioSourceException &e) {
            QCOMPARE(e.message, message);
            QCOMPARE(e.notFound, notFound);
        }
        QVERIFY2(std::any_of(log.lines.begin(), log.lines.end(), [&](const QString &l) { return l.contains(logged); }),
                 qPrintable(log.lines.join('\n')));
    }

    void claimIsExclusiveBetweenTwoComputers() {
        Player a(demo.path, clock);
        Player b(demo.path, clock);
        cloud::LocalCloudApp admin(demo.path, clock);
        const QString refused = heldText;

        // The first claim holds; the second computer is refused with the held-elsewhere message.
        QCOMPARE(runTask(a.source.claimBranch(demoBranch, "dev-a")), (ClaimResult{true, std::nullopt}));
        QCOMPARE(runTask(b.source.claimBranch(demoBranch, "dev-b")), (ClaimResult{false, refused}));
        // Claiming again with the same device renews the claim.
        QCOMPARE(runTask(a.source.claimBranch(demoBranch, "dev-a")), (ClaimResult{true, std::nullopt}));

        // Released: the second computer can claim, and the first sees the branch taken over.
        Recorder<ConnectionStatus> aWatch(a.source.watchConnection(demoBranch, "dev-a"));
        QVERIFY(waitUntil(clock, [&] { return !aWatch.values.isEmpty(); }));
        QCOMPARE(aWatch.values.last(), ConnectionStatus::owned);
        runTask(a.source.releaseBranch(demoBranch, "dev-a"));
        QVERIFY(admin.getNode(demoPresence).is_null());
        QCOMPARE(runTask(b.source.claimBranch(demoBranch, "dev-b")), (ClaimResult{true, std::nullopt}));
        QVERIFY(waitUntil(clock, [&] { return aWatch.values.last() == ConnectionStatus::takenOver; }));
        QVERIFY(aWatch.values.contains(ConnectionStatus::released));

        // A release by a device that does not hold the branch leaves the holder alone.
        runTask(a.source.releaseBranch(demoBranch, "dev-a"));
        QCOMPARE(admin.getNode(demoPresence).value("deviceId", std::string()), std::string("dev-b"));

        // A take-over happens only once the holder's record stops saying "connected": true.
        Recorder<ConnectionStatus> bWatch(b.source.watchConnection(demoBranch, "dev-b"));
        QVERIFY(waitUntil(clock, [&] { return !bWatch.values.isEmpty(); }));
        QCOMPARE(bWatch.values.last(), ConnectionStatus::owned);
        Json record = admin.getNode(demoPresence);
        record["deviceName"] = "Kasa";
        admin.setNode(demoPresence, record); // still connected
        QCOMPARE(runTask(a.source.claimBranch(demoBranch, "dev-a")), (ClaimResult{false, refused}));
        record["connected"] = false;
        admin.setNode(demoPresence, record);
        QCOMPARE(runTask(a.source.claimBranch(demoBranch, "dev-a")), (ClaimResult{true, std::nullopt}));
        QCOMPARE(admin.getNode(demoPresence).value("deviceId", std::string()), std::string("dev-a"));
        QVERIFY(waitUntil(clock, [&] { return bWatch.values.last() == ConnectionStatus::takenOver; }));

        // When the holder's program ends its record goes with it, and the other computer can claim.
        a.app.close();
        QVERIFY(admin.getNode(demoPresence).is_null());
        QCOMPARE(runTask(b.source.claimBranch(demoBranch, "dev-b")), (ClaimResult{true, std::nullopt}));
    }
};

QTEST_GUILESS_MAIN(GatewayPlaybackTest)
#include "test_gateway_playback.moc"
