// Several processes on one embedded-backend file: changes travel between them (at once, through the file
// system's report on the database, and by the poll where that report is missing), claims stay exclusive, and the
// on-disconnect removals of a process run when it dies or exits. The peers are cloud_peer processes and the
// admin tool.

#include "platform/clock/system_clock.h"
#include "platform/cloud/local/local_cloud.h"
#include "tests/support/cloud_contract.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;
using namespace std::chrono_literals;

class LocalCloudProcessesTest : public QObject {
    Q_OBJECT

    QString peerPath() const { return QCoreApplication::applicationDirPath() + "/cloud_peer"; }
    // Both executables are looked for beside the test binary.
    QString toolPath() const { return QCoreApplication::applicationDirPath() + "/dalvira-cloud"; }
    QString dbPath() const { return _dir->filePath("cloud.sqlite"); }

    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds watchdog) {
        // The deadline is in real time; with the SystemClock the apps' own timers also run as real
        // time passes in processEvents.
        QDeadlineTimer deadline(watchdog);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

    std::unique_ptr<QProcess> startPeer(const QStringList &args) {
        auto p = std::make_unique<QProcess>();
        // The peer's stderr goes to the test's stderr, while stdout stays readable by the test for
        // claim counts and the held line.
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The database path always comes first, before the peer's command and its arguments.
        p->start(peerPath(), QStringList{dbPath()} + args);
        // A peer that does not start is only logged; the caller's wait for it or its exit-code
        // check then fails.
        if (!p->waitForStarted(10000))
            qWarning() << "cloud_peer did not start" << p->errorString();
        return p;
    }

private slots:
    // Every test gets a new folder and app; cleanup drops the app before the folder, so no app is
    // left on a file being removed.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _app = std::make_unique<LocalCloudApp>(dbPath(), _clock);
    }
    void cleanup() {
        _app.reset();
        _dir.reset();
    }

    void listenerSeesAnotherProcessWrite() {
        auto r = recordStream(_app->firestore().watchDocument("songs/s1"));
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }, 5s));
        auto peer = startPeer({"write-doc", "songs/s1", R"({"duration": 42, "title": "Yağmur"})"});
        QVERIFY(peer->waitForFinished(30000));
        QCOMPARE(peer->exitCode(), 0);
        // The write is committed; the report on the database file must bring it within a second.
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }, 1s));
        DALVIRA_COMPARE_JSON(r->values[1].data, (Json{{"duration", 42}, {"title", "Yağmur"}}));
    }

    void anotherProcessWriteArrivesWithoutThePoll_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("node");
        // The first word picks the executable and is taken off before the rest is passed on; the
        // admin tool gets the file as --db, the peer as its first argument.
        QTest::newRow("second player writes a document")
            << QStringList{"peer", "write-doc", "songs/s1", R"({"duration": 42})"} << false;
        QTest::newRow("admin tool writes a document")
            << QStringList{"tool", "--force", "set", "songs/s1", R"({"duration": 42})"} << false;
        QTest::newRow("admin tool sets a node")
            << QStringList{"tool", "db-set", "presence/b1", R"({"connected": true})"} << true;
    }
    void anotherProcessWriteArrivesWithoutThePoll() {
        QFETCH(QStringList, command);
        QFETCH(bool, node);
        // A poll an hour apart cannot be what brings the change within the test's wait.
        LocalCloudOptions options;
        options.pollInterval = std::chrono::hours(1);
        LocalCloudApp listener(dbPath(), _clock, options);
        auto doc = recordStream(listener.firestore().watchDocument("songs/s1"));
        auto presence = recordStream(listener.database().watchValue("presence/b1"));
        QVERIFY(waitUntil([&] { return doc->values.size() == 1 && presence->values.size() == 1; }, 5s));

        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (command.takeFirst() == "peer")
            writer.start(peerPath(), QStringList{dbPath()} + command);
        else
            writer.start(toolPath(), QStringList{"--db", dbPath()} + command);
        QVERIFY2(writer.waitForFinished(30000), qPrintable(writer.errorString()));
        QCOMPARE(writer.exitCode(), 0);

        if (node) {
            // The 20 s wait is far below the hour's poll, so only the report on the file can bring
            // the change in time.
            QVERIFY(waitUntil([&] { return presence->values.size() == 2; }, 20s));
            DALVIRA_COMPARE_JSON(presence->values[1], (Json{{"connected", true}}));
        } else {
            QVERIFY(waitUntil([&] { return doc->values.size() == 2; }, 20s));
            DALVIRA_COMPARE_JSON(doc->values[1].data, (Json{{"duration", 42}}));
        }
    }

    void pollCatchesWhatNoReportAnnounced() {
        // Files that cannot be watched (a share without change reports): the poll alone brings the change.
        LocalCloudOptions options;
        options.watchFiles = false;
        // With watching off, a 200 ms poll keeps the test short while still being the only path
        // the change can take.
        options.unwatchedPollInterval = 200ms;
        LocalCloudApp listener(dbPath(), _clock, options);
        auto r = recordStream(listener.firestore().watchDocument("songs/s1"));
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }, 5s));
        auto peer = startPeer({"write-doc", "songs/s1", R"({"duration": 42})"});
        QVERIFY(peer->waitForFinished(30000));
        QCOMPARE(peer->exitCode(), 0);
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }, 20s));
        DALVIRA_COMPARE_JSON(r->values[1].data, (Json{{"duration", 42}}));
    }

    void concurrentClaimsNeverOverlap() {
        // Both peers claim the same node at once, each under its own device name.
        auto a = startPeer({"claim", "presence/b1", "device-a", "100"});
        auto b = startPeer({"claim", "presence/b1", "device-b", "100"});
        QVERIFY(a->waitForFinished(100000));
        QVERIFY(b->waitForFinished(100000));
        QCOMPARE(a->exitCode(), 0);
        QCOMPARE(b->exitCode(), 0);
        // Each peer prints on stdout how many times it held the claim, and both must have held it
        // at least once.
        const int heldA = a->readAllStandardOutput().trimmed().toInt();
        const int heldB = b->readAllStandardOutput().trimmed().toInt();
        qInfo() << "claims held: a" << heldA << "b" << heldB;
        QVERIFY(heldA > 0);
        QVERIFY(heldB > 0);
        // These nodes are read from this process after both peers exit: no overlap recorded, no
        // holder left, both peers counted as ready, and the claimed node gone.
        QVERIFY2(_app->getNode("stats/overlaps").is_null(), _app->getNode("stats/overlaps").dump().c_str());
        QVERIFY(_app->getNode("stats/holders").is_null());
        DALVIRA_COMPARE_JSON(_app->getNode("stats/ready"), Json(2));
        QVERIFY(_app->getNode("presence/b1").is_null());
    }

    void killedProcessLosesItsClaimWithinTwentySeconds() {
        // Default liveness settings: a connection silent for 15 s is dead.
        auto r = recordStream(_app->database().watchValue("presence/b7"));
        auto peer = startPeer({"hold", "presence/b7", "device-k"});
        // The peer prints held once its claim is in place; the node is then read from this process
        // to confirm it.
        QVERIFY(peer->waitForReadyRead(30000));
        QCOMPARE(peer->readLine().trimmed(), QByteArray("held"));
        DALVIRA_COMPARE_JSON(_app->getNode("presence/b7/deviceId"), Json("device-k"));
        QVERIFY(_app->getNode("presence/b7/since").is_number_integer());

        QElapsedTimer sinceKill;
        // kill gives the peer no chance to clean up, so only the liveness check can remove its
        // claim; 20 s leaves margin over the 15 s of silence.
        peer->kill();
        sinceKill.start();
        QVERIFY(peer->waitForFinished(10000));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty() && r->values.last().is_null(); }, 20s));
        qInfo() << "claim of the killed process removed after" << sinceKill.elapsed() << "ms";
        QVERIFY(_app->getNode("presence/b7").is_null());
    }

    void cleanExitRemovesItsClaimAtOnce() {
        auto peer = startPeer({"hold-and-exit", "presence/b8", "device-e"});
        QVERIFY(peer->waitForFinished(30000));
        QCOMPARE(peer->exitCode(), 0);
        // The peer prints the node it held as JSON before it exits.
        const Json held = Json::parse(peer->readAllStandardOutput().trimmed().toStdString());
        DALVIRA_COMPARE_JSON(held["deviceId"], Json("device-e"));
        QVERIFY(_app->getNode("presence/b8").is_null());
        // After the clean exit the peer's connection row is gone at once, not after 15 s.
        QVERIFY(_app->connections().size() == 1); // only this process is left
    }

private:
    // Real time, so heartbeats, polls and reaping run on their own as the tests wait.
    SystemClock _clock;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<LocalCloudApp> _app;
};

QTEST_GUILESS_MAIN(LocalCloudProcessesTest)
#include "test_local_cloud_processes.moc"
