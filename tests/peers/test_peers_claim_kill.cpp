// A branch held by a player process that dies (kill -9) goes to the next claimer: the holder claims through our
// database adapter and the gateway (tests/integration/rtdb_claim_holder.cpp), others are refused while it lives,
// the database removes its presence record when its connection dies with it, and the next claimer takes the
// branch, through our adapter on both ends. The official client watches alongside. Runs under
// tests/peers/with-peers.js with the auth and database peers; DALVIRA_TEST_CLAIM_HOLDER names the holder program.

#include "app/services/firebase_audio_source.h"
#include "tests/peers/hosted_peer_app.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/pumped_test.h"
#include "tests/support/stream_recorder.h"

#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// The exact refusal text that both the holder process (after "refused: ") and the gateway's
// ClaimResult.message must carry.
const QString heldElsewhere = QStringLiteral("Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. "
                                             "Önce o cihazın bağlantısını sonlandırın.");

// One rtdb_claim_holder process: its output lines as they come.
class Holder {
public:
    // The output handler is connected before start() so no early output is lost. Output is cut
    // into complete lines, and an unfinished tail stays in pending until its newline arrives. For
    // example, chunks "clai" then "med\nre" give the line "claimed" and leave "re" pending.
    Holder(const QString &program, const QString &branch, const QString &device) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            pending += process.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(pending.left(end));
                pending.remove(0, end + 1);
            }
        });
        // The holder's stderr goes straight to the test's stderr; only stdout is parsed into
        // lines.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {branch, device}); // inherits the peers' environment
    }
    // Holders still running when they go out of scope (the refused one, or the next one) are
    // killed and waited for up to 5 s. This keeps any of them from outliving its test row.
    ~Holder() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;
    QByteArray pending;
    QStringList lines;
};

} // namespace

class PeersClaimKillTest : public PumpedTest {
    Q_OBJECT

public:
    PeersClaimKillTest() : PumpedTest(60s, 60s) {}

protected:
    // Each pump lets the event loop deliver socket, process and timer events for at most 20 ms,
    // even when nothing arrives.
    void pump() override {
        QEventLoop loop;
        QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

private:
    FirebasePeers _peers;
    QString _holderProgram;
    SystemClock _clock;
    random::SystemSecureRandom _random;
    QTemporaryDir _dir;
    std::unique_ptr<SecondClient> _official;
    // Numbers each data row's branch (kill-1, kill-2). This way a row never meets a presence
    // record left by the one before.
    int _branches = 0;

    // The first line of a holder, waiting for it (a sign-up, a connection and a transaction).
    QString firstLine(Holder &holder) {
        // Returns as soon as the holder prints a line or ends. When neither happens, the
        // placeholder text makes a failing comparison show whether the holder ended or stayed
        // silent.
        waitUntil([&] { return !holder.lines.isEmpty() || holder.process.state() == QProcess::NotRunning; });
        return holder.lines.value(0, QStringLiteral("(no line; the holder %1)")
                                         .arg(holder.process.state() == QProcess::NotRunning
                                                  ? QStringLiteral("ended")
                                                  : QStringLiteral("is silent")));
    }

    // On a 60 s timeout, returns {"no":"event"}, so the field checks that follow fail with
    // readable values.
    QJsonObject nextOfficialValue(int watch) {
        const auto event = _official->nextEvent(watch, 60s);
        return event ? event->value(QStringLiteral("value")).toObject()
                     : QJsonObject{{QStringLiteral("no"), QStringLiteral("event")}};
    }
    // True only when an event arrived and its value is null. A timeout counts as false.
    bool nextOfficialValueIsNull(int watch) {
        const auto event = _official->nextEvent(watch, 60s);
        return event && event->value(QStringLiteral("value")).isNull();
    }

private slots:
    void initTestCase() {
        _peers = FirebasePeers::fromEnvironment();
        // Stops the whole run with the list of what is missing when the peers this test needs are
        // not configured.
        const QString missing = _peers.missing(true, false, true, false);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        _holderProgram = qEnvironmentVariable("DALVIRA_TEST_CLAIM_HOLDER");
        QVERIFY2(QFileInfo(_holderProgram).isExecutable(), "DALVIRA_TEST_CLAIM_HOLDER names no program");
        _official = std::make_unique<SecondClient>(_peers);
        QVERIFY2(_official->start(), qPrintable(_official->errorOutput()));
    }
    void cleanupTestCase() { _official.reset(); }

    void killedHoldersBranchGoesToTheNextClaimer_data() {
        QTest::addColumn<bool>("nextInThisProcess");
        QTest::newRow("next claimer: the gateway in this process") << true;
        QTest::newRow("next claimer: another holder process") << false;
    }
    void killedHoldersBranchGoesToTheNextClaimer() {
        QFETCH(bool, nextInThisProcess);
        const QString branch = QStringLiteral("kill-%1").arg(++_branches);
        const QString presence = QStringLiteral("presence/") + branch;
        // Each branch gets its own folder, so rows do not share the client's user file or snapshot
        // file.
        auto app = makeHostedPeerApp(_peers, _dir.filePath(branch), _clock, _random);
        FakeNtpClient ntp(_clock);
        FirebaseAudioSource gateway(*app, ntp, _clock);
        // Recording starts before any holder exists, so the stream's first status must be
        // released.
        auto status = recordStream(gateway.watchConnection(branch, QStringLiteral("device-c")));
        const int watch = _official->watch(presence);
        QVERIFY(watch > 0);
        // The first event on a fresh path is null: the branch starts free.
        QVERIFY(nextOfficialValueIsNull(watch));
        QVERIFY(waitUntil([&] { return !status->values.isEmpty(); }));
        QCOMPARE(status->values.last(), ConnectionStatus::released);

        // Held through a pointer so that this holder alone can be killed midway while the others
        // stay alive.
        auto holder = std::make_unique<Holder>(_holderProgram, branch, QStringLiteral("device-a"));
        QCOMPARE(firstLine(*holder), QStringLiteral("claimed"));
        const QJsonObject held = nextOfficialValue(watch);
        QCOMPARE(held.value(QStringLiteral("deviceId")).toString(), QStringLiteral("device-a"));
        QCOMPARE(held.value(QStringLiteral("connected")).toBool(), true);
        QCOMPARE(held.value(QStringLiteral("deviceName")).toString(), QString(""));
        // since must be a millisecond epoch time; zero, or a time in seconds, falls below 1.6e12.
        QVERIFY(held.value(QStringLiteral("since")).toDouble() > 1.6e12);
        // The gateway's own status stream must see the other device's claim.
        QVERIFY(waitUntil([&] { return status->values.last() == ConnectionStatus::takenOver; }));

        // While it lives, every other claimer is refused with the sentence for staff.
        Holder refused(_holderProgram, branch, QStringLiteral("device-b"));
        QCOMPARE(firstLine(refused), QStringLiteral("refused: ") + heldElsewhere);
        const ClaimResult early = run(gateway.claimBranch(branch, QStringLiteral("device-c")));
        QVERIFY(!early.ok);
        QVERIFY(!early.connectionFailed);
        // A refusal because another device holds the branch is not a connection failure; it
        // carries the sentence above.
        QCOMPARE(early.message.value_or(QString()), heldElsewhere);

        holder->process.kill(); // SIGKILL: the process has no say in what follows
        QVERIFY(holder->process.waitForFinished(10000));
        // A SIGKILLed process ends with CrashExit, not a normal exit code.
        QCOMPARE(holder->process.exitStatus(), QProcess::CrashExit);
        // The dead holder's connection dropped, so the database removes its record and the watch
        // sees null.
        QVERIFY2(nextOfficialValueIsNull(watch), "the database kept the dead holder's record");
        QVERIFY(waitUntil([&] { return status->values.last() == ConnectionStatus::released; }));
        // A one-shot read through our adapter agrees with what the official client saw.
        QVERIFY(run(app->database().get(presence)).is_null());

        if (nextInThisProcess) {
            const ClaimResult taken = run(gateway.claimBranch(branch, QStringLiteral("device-c")));
            QVERIFY2(taken.ok, qPrintable(taken.message.value_or(QString())));
            QCOMPARE(nextOfficialValue(watch).value(QStringLiteral("deviceId")).toString(), QStringLiteral("device-c"));
            // The gateway now reports the branch as its own.
            QVERIFY(waitUntil([&] { return status->values.last() == ConnectionStatus::owned; }));
            // The refused process is still alive and did not take anything meanwhile.
            QCOMPARE(refused.process.state(), QProcess::Running);
        } else {
            Holder next(_holderProgram, branch, QStringLiteral("device-d"));
            QCOMPARE(firstLine(next), QStringLiteral("claimed"));
            QCOMPARE(nextOfficialValue(watch).value(QStringLiteral("deviceId")).toString(), QStringLiteral("device-d"));
            // A claim by another process shows as takenOver, not owned.
            QVERIFY(waitUntil([&] { return status->values.last() == ConnectionStatus::takenOver; }));
            const ClaimResult late = run(gateway.claimBranch(branch, QStringLiteral("device-c")));
            // With device-d holding the branch, the gateway's late claim gets the same refusal.
            QCOMPARE(late.message.value_or(QString()), heldElsewhere);
        }
        // No errors over the whole life of the status stream, including across the kill.
        QVERIFY(status->errors.isEmpty());
        // Stops the official client's watch, so no further events on this path are kept for it.
        _official->call(
            QJsonObject{{QStringLiteral("cmd"), QStringLiteral("unwatch")}, {QStringLiteral("watch"), watch}});
    }
};

QTEST_GUILESS_MAIN(PeersClaimKillTest)
#include "test_peers_claim_kill.moc"
