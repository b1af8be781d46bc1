// The real player built for a hosted project, on the local stand-ins of its services (tests/peers/with-peers.js:
// the Auth and Functions emulators, the Realtime Database peer, Google's Firestore emulator) with the demo data
// written by the owner's official clients and the media served over HTTP: it registers with the branch code,
// joins the plan where it stands, follows the owner's edits, refuses to play on a second computer and lets it
// take over once the first dies, plays on through a minute without network (an announcement included) and is
// back on the live plan soon after, plays the last known plan when started during a cut, and the window opens
// on the player screen.
//
// Every connection of the player, the media included, goes through a relay that the test closes to cut the
// network as a pulled cable would: real sockets reset, new ones refused.
#include "tests/e2e/hosted_demo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <memory>

// QVERIFY with the player's whole output when it fails.
#define VERIFY_PLAYER(statement, program)                                                                              \
    do {                                                                                                               \
        const bool ok_ = bool(statement);                                                                              \
        if (!ok_)                                                                                                      \
            dumpOutput(program);                                                                                       \
        QVERIFY2(ok_, #statement);                                                                                     \
    } while (false)

namespace {

using namespace dalvira::e2e;
// The whole output of a player, on standard error: a failure message would cut it short.
void dumpOutput(const Program &program) {
    std::fprintf(stderr, "--- the player's output ---\n%s\n---\n", qPrintable(program.output()));
}

} // namespace

class HostedTest : public QObject {
    Q_OBJECT

    HostedDemo _demo;
    QList<Item> _morning;
    QList<Item> _evening;

    static QStringList headless(const QStringList &more = {}) { return QStringList{"--headless"} + more; }

private slots:
    void initTestCase() {
        QVERIFY(QFile::exists(bin(player)));
        const QString failed = _demo.setUp();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        _morning = HostedDemo::itemsOf(_demo.document(ownerPath + "playlists/demo-morning"));
        _evening = HostedDemo::itemsOf(_demo.document(ownerPath + "playlists/demo-evening"));
        QCOMPARE(_morning.size(), 3);
        QCOMPARE(_evening.size(), 3);
    }

    void init() { QVERIFY(_demo.resetBackend()); }

    // Registered with the code, the player joins the plan at the item and offset it calls for now, and a track
    // the owner takes out of the list that plays is replaced at once.
    void registersJoinsAndFollowsTheOwnersEdit() {
        Computer shop;
        Network network = _demo.network();
        QVERIFY(network.ready());
        Program dalvira(shop, player, headless({"--code", "DEMO-1", "--autostart"}), network.environment());
        VERIFY_PLAYER(dalvira.waitForLine("[Dalvira] started: ", 20000) == 0, dalvira);
        // The first line names the project and the emulators this computer reaches (through its relays).
        QVERIFY2(dalvira.line(0).contains(", backend: hosted " + _demo.peers.projectId + " (emulators: "),
                 qPrintable(dalvira.line(0)));
        for (const char *variable : {"FIREBASE_AUTH_EMULATOR_HOST", "DALVIRA_FUNCTIONS_EMULATOR_HOST",
                                     "FIRESTORE_EMULATOR_HOST", "FIREBASE_DATABASE_EMULATOR_HOST"})
            QVERIFY2(dalvira.line(0).contains(network.environment().value(QString::fromLatin1(variable))),
                     qPrintable(dalvira.line(0)));
        VERIFY_PLAYER(dalvira.waitForLine("[Dalvira] registered: Demo Şube", 60000) >= 0, dalvira);
        const int started = dalvira.waitForLine("[Player] playback started successfully at offset=", 60000);
        VERIFY_PLAYER(started >= 0, dalvira);
        const int playing = dalvira.waitForLine("[Dalvira] playing: demo-song", 5000);
        VERIFY_PLAYER(playing >= 0, dalvira);
        const QString mismatch =
            joinMismatch(dalvira.line(started), dalvira.readAt(started), dalvira.line(playing), _morning, _evening);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch + "\n" + dalvira.output()));
        const QString id = playingId(dalvira.line(playing));

        // The owner takes the playing track out of the list that plays now.
        const bool morning = planTimeOfDay(QDateTime::currentDateTimeUtc()) < 12 * 3600 * 1000;
        const QString listPath = ownerPath + (morning ? "playlists/demo-morning" : "playlists/demo-evening");
        Json list = _demo.readDocument(listPath);
        Json kept = Json::array();
        for (const auto &entry : list["entries"])
            if (QString::fromStdString(entry["item"]["id"].get<std::string>()) != id)
                kept.push_back(entry);
        list["entries"] = kept;
        const int from = dalvira.lineCount();
        QElapsedTimer edit;
        edit.start();
        QVERIFY(_demo.writeDocument(listPath, list));
        const int next = dalvira.waitForLine("[Dalvira] playing: ", 15000, from);
        VERIFY_PLAYER(next >= 0, dalvira);
        VERIFY_PLAYER(playingId(dalvira.line(next)) != id, dalvira);
        qInfo() << "the owner's edit was heard" << edit.elapsed() << "ms after it was written";
    }

    // While the first computer plays, a second one with the same code is refused; when the first dies
    // (kill -9: nothing of it runs any more), the database drops its claim and the second plays within 35 s.
    void secondComputerIsRefusedAndTakesOverAfterTheFirstDies() {
        Computer first;
        Computer second;
        Network firstNetwork = _demo.network();
        QVERIFY(firstNetwork.ready());
        auto one = std::make_unique<Program>(first, player, headless({"--code", "DEMO-1", "--autostart"}),
                                             firstNetwork.environment());
        VERIFY_PLAYER(one->waitForLine("[Dalvira] playing: ", 90000) >= 0, *one);

        // The second computer's own connections, straight to the peers.
        auto two = std::make_unique<Program>(second, player, headless({"--code", "DEMO-1", "--autostart"}));
        VERIFY_PLAYER(two->waitForLine("[Dalvira] error: " + branchHeldText, 60000) >= 0, *two);
        QCOMPARE(two->waitForLine("[Dalvira] playing: ", 0), -1);

        one->killHard();
        QElapsedTimer waited;
        waited.start();
        const int playing = two->waitForLine("[Dalvira] playing: ", 35000);
        VERIFY_PLAYER(playing >= 0, *two);
        qInfo() << "the second computer played" << waited.elapsed() << "ms after the first died";
        two->signal(SIGTERM);
        QCOMPARE(two->waitForExit(15000), 0);
    }

    // A minute without network while playing: the music goes on from the cache, an announcement due in that
    // minute plays, the plan the owner changed meanwhile is heard within 15 s of the network's return.
    // Started again during a cut, the player plays the last plan it knew.
    void playsThroughANetworkCutAndARestartDuringIt() {
        Computer shop;
        Network network = _demo.network();
        QVERIFY(network.ready());
        auto dalvira = std::make_unique<Program>(shop, player, headless({"--code", "DEMO-1", "--autostart"}),
                                                 network.environment());
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] playing: demo-song", 90000) >= 0, *dalvira);

        // The download ahead saves the day's media (the demo's announcements fire later today or tomorrow).
        VERIFY_PLAYER(QTest::qWaitFor([&] { return _demo.mediaRequested(_demo.demoFiles()); }, 120000), *dalvira);
        QTest::qWait(3000);

        // An announcement that stops the music, due well inside the cut to come.
        const QString planPath = ownerPath + "plans/demo-plan";
        Json plan = _demo.readDocument(planPath);
        const qint64 cutAt = planTimeOfDay(QDateTime::currentDateTimeUtc()) + 10000;
        if (cutAt + 90000 >= 24 * 3600 * 1000)
            QSKIP("too close to midnight for a cut inside one day");
        plan["allDaysAnnouncements"].push_back(
            Json{{"announcement", {{"announcementId", "demo-welcome"}, {"announcementTitle", "Hoş Geldiniz"}}},
                 {"fireTimeMs", cutAt + 30000},
                 {"lengthMs", 9000},
                 {"mode", "stopAndResume"}});
        QVERIFY(_demo.writeDocument(planPath, plan));
        QTest::qWait(qMax<qint64>(0, cutAt - planTimeOfDay(QDateTime::currentDateTimeUtc())));

        int from = dalvira->lineCount();
        network.cut();
        QElapsedTimer cut;
        cut.start();
        // Meanwhile the owner adds a song and plans one list of it alone for the whole day: a song this computer
        // has never heard of, so that hearing it proves the new plan arrived.
        const QString newSong = "e2e-song";
        QVERIFY(_demo.addMedia("demo/e2e-song.mp3", "demo/ogle-esintisi.mp3"));
        QVERIFY(_demo.writeDocument(
            "songs/" + newSong,
            Json{{"title", "Yeni Şarkı"}, {"isActive", true}, {"duration", 96}, {"file", "demo/e2e-song.mp3"}}));
        const Json newList{
            {"id", "e2e-list"},
            {"name", "Yeni Liste"},
            {"entries",
             Json::array({Json{
                 {"item",
                  {{"id", newSong.toStdString()}, {"title", "Yeni Şarkı"}, {"duration", "1:36"}, {"type", "song"}}},
                 {"startTimeMs", 0}}})}};
        QVERIFY(_demo.writeDocument(ownerPath + "playlists/e2e-list", newList));
        Json newPlan = plan;
        newPlan["allDaysPlaylists"] = Json::array(
            {Json{{"playlist", {{"playlistId", "e2e-list"}}}, {"startTimeMs", 0}, {"durationMs", 24 * 3600 * 1000}}});
        QVERIFY(_demo.writeDocument(planPath, newPlan));

        const int announced = dalvira->waitForLine("[Dalvira] playing: demo-welcome", 45000, from);
        VERIFY_PLAYER(announced >= 0, *dalvira);
        const int resumed = dalvira->waitForLine("[Dalvira] playing: demo-song", 20000, announced);
        VERIFY_PLAYER(resumed >= 0, *dalvira);
        QTest::qWait(int(qMax<qint64>(0, 60000 - cut.elapsed())));
        const QStringList duringCut = dalvira->linesDuring(0, from, {"[Dalvira] silent", "[Dalvira] stopped"});
        VERIFY_PLAYER(duringCut.isEmpty(), *dalvira);
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] offline", 0, from) >= 0, *dalvira);
        QVERIFY(network.restore());
        QElapsedTimer back;
        back.start();
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] online", 15000, from) >= 0, *dalvira);
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] playing: " + newSong, 15000 - int(back.elapsed()), from) >= 0,
                      *dalvira);
        qInfo() << "back on the live plan" << back.elapsed() << "ms after the network returned";

        // Started again while the network is cut, it plays the plan it last knew (the new one) from this
        // computer's copy, once the new song is saved too.
        VERIFY_PLAYER(QTest::qWaitFor([&] { return _demo.mediaRequested({"demo/e2e-song.mp3"}); }, 20000), *dalvira);
        QTest::qWait(3000);
        dalvira->signal(SIGTERM);
        QCOMPARE(dalvira->waitForExit(15000), 0);
        network.cut();
        dalvira = std::make_unique<Program>(shop, player, headless({"--autostart"}), network.environment());
        const int again = dalvira->waitForLine("[Dalvira] playing: ", 30000);
        VERIFY_PLAYER(again >= 0, *dalvira);
        QCOMPARE(playingId(dalvira->line(again)), newSong);
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] offline", 0) >= 0, *dalvira);
        QVERIFY(network.restore());
        VERIFY_PLAYER(dalvira->waitForLine("[Dalvira] online", 30000) >= 0, *dalvira);
        dalvira->signal(SIGTERM);
        QCOMPARE(dalvira->waitForExit(15000), 0);
    }

    // The window, offscreen, on the same peers: registered once headless, it opens on the player screen.
    void windowOpensOnThePlayerScreen() {
        Computer shop;
        {
            Program dalvira(shop, player, headless({"--code", "DEMO-1"}));
            VERIFY_PLAYER(dalvira.waitForLine("[Dalvira] registered: Demo Şube", 60000) >= 0, dalvira);
            dalvira.signal(SIGTERM);
            QCOMPARE(dalvira.waitForExit(15000), 0);
        }
        QString folder = QProcessEnvironment::systemEnvironment().value("DALVIRA_SCREENSHOTS");
        if (folder.isEmpty())
            folder = QDir::tempPath() + "/dalvira-screenshots";
        QDir().mkpath(folder);
        const QString shot = QDir(folder).filePath("e2e_hosted_window_player.png");
        QFile::remove(shot);
        Program window(shop, player, {"--screenshot", shot});
        VERIFY_PLAYER(window.waitForLine("[Dalvira] screen: /player", 30000) >= 0, window);
        VERIFY_PLAYER(window.waitForLine("[Dalvira] screenshot: ", 30000) >= 0, window);
        QVERIFY(QFile::exists(shot));
        window.signal(SIGTERM);
        QCOMPARE(window.waitForExit(15000), 0);
    }
};

QTEST_GUILESS_MAIN(HostedTest)
#include "test_hosted.moc"
