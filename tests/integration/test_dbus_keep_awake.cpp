// The D-Bus keep-awake against a screen-saver service on a private session bus (the test runs under
// dbus-run-session). The service lives in this process on a connection of its own, so every call really
// crosses the bus daemon. A second run without any session bus checks that case.
#include "platform/keep_awake/dbus_keep_awake.h"
#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QtTest>

#include <memory>
#include <optional>

using namespace dalvira;
using namespace dalvira::keep_awake;
using namespace dalvira::test;

namespace {

// The fixed bus name the screen saver is published under. Each Desktop registers it on its own
// connection and gives it up in its destructor, so the next test's Desktop can take it again.
const QString screenSaverName = QStringLiteral("org.freedesktop.ScreenSaver");

// The desktop's screen saver as the freedesktop interface describes it; records each call.
class ScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    // One entry per call received, in arrival order, recorded before the call is answered, so
    // refused calls appear too. Tests compare it word for word against inhibitCall and "UnInhibit
    // <cookie>".
    QStringList calls;
    // Cookies granted and not yet given back. Tests clear it to play a screen saver that no longer
    // knows its clients.
    QSet<uint> held;
    // When set, Inhibit answers with an AccessDenied error and grants no cookie.
    bool refuse = false;
    // Grants count up from 41, so the first Inhibit of a fixture gets 41 and the next 42, whether
    // or not 41 was released. Tests check these exact numbers.
    uint nextCookie = 41;

public slots:
    // Once sendErrorReply is called, QtDBus sends the error to the caller instead of a reply, so
    // the 0 returned here never reaches it.
    uint Inhibit(const QString &applicationName, const QString &reason) {
        calls << QStringLiteral("Inhibit %1 / %2").arg(applicationName, reason);
        if (refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("inhibition not allowed"));
            return 0;
        }
        held.insert(nextCookie);
        return nextCookie++;
    }
    // Releasing a cookie that is not held answers InvalidArgs.
    // refusedReleaseFailsAndForgetsTheCookie depends on this.
    void UnInhibit(uint cookie) {
        calls << QStringLiteral("UnInhibit %1").arg(cookie);
        if (!held.remove(cookie))
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown cookie"));
    }
};

// Owns the service name on its own bus connection for the life of the fixture.
class Desktop {
public:
    // connectToBus returns an existing connection when the name is already in use. The counter
    // gives every fixture a connection name of its own, e.g. "screen-saver-1" and then
    // "screen-saver-2". The path lets tests publish at the short path or at a path nobody looks
    // at.
    explicit Desktop(const QString &path = QStringLiteral("/org/freedesktop/ScreenSaver"))
        : _name(QStringLiteral("screen-saver-%1").arg(++_instances)),
          _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, _name)) {
        // qFatal ends the whole run instead of failing one test, since no test here means anything
        // without a bus.
        if (!_bus.isConnected())
            qFatal("no session bus: run the test under dbus-run-session");
        // The object is exported only at the given path, while the name covers the whole
        // connection. A wrong path therefore still leaves the name owned.
        if (!_bus.registerObject(path, &screenSaver, QDBusConnection::ExportAllSlots) ||
            !_bus.registerService(screenSaverName))
            qFatal("cannot publish the test screen saver");
    }
    // The name is released before the connection closes, so a later fixture can register it right
    // away.
    ~Desktop() {
        _bus.unregisterService(screenSaverName);
        QDBusConnection::disconnectFromBus(_name);
    }
    // The service object is registered with the bus by address, so a Desktop must stay where it
    // was built.
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    ScreenSaver screenSaver;

private:
    // Never reset, so connection names stay distinct across every test in the process.
    static inline int _instances = 0;
    QString _name;
    QDBusConnection _bus;
};

// done turns true once the task has ended, whether normally or with a KeepAwakeError. error stays
// empty on success.
struct Outcome {
    bool done = false;
    QString error;
};

// Starts an operation without waiting, as the player does, and keeps what became of it.
std::shared_ptr<Outcome> start(QCoro::Task<void> task) {
    // Shared between the caller and the coroutine, which may still be running after start returns.
    auto outcome = std::make_shared<Outcome>();
    // The lambda captures nothing and takes the task and outcome by value, so both live in the
    // coroutine's own frame rather than in a lambda object that is gone at the end of this
    // statement.
    [](QCoro::Task<void> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const KeepAwakeError &e) {
            o->error = QString::fromUtf8(e.what());
        }
        o->done = true;
    }(std::move(task), outcome);
    return outcome;
}

// The exact Inhibit entry the keep-awake is expected to produce. The non-ASCII reason checks that
// the text crosses the bus unchanged.
const QString inhibitCall = QStringLiteral("Inhibit Dalvira / Müzik çalıyor");

} // namespace

class DbusKeepAwakeTest : public QObject {
    Q_OBJECT

private slots:
    // Without a session bus, Desktop would abort the process, so in that run every test but
    // withoutASessionBus is skipped.
    void init() {
        if (qEnvironmentVariableIsSet("DALVIRA_TEST_NO_SESSION_BUS") &&
            QString::fromLatin1(QTest::currentTestFunction()) != QLatin1String("withoutASessionBus"))
            QSKIP("this run has no session bus");
    }

    void inhibitsOnceAndReleases_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("freedesktop path") << "/org/freedesktop/ScreenSaver";
        QTest::newRow("short path of older desktops") << "/ScreenSaver";
    }
    // Enabling twice must cost one Inhibit, and disabling twice one UnInhibit. A later enable gets
    // cookie 42, which shows that a new grant was asked for.
    void inhibitsOnceAndReleases() {
        QFETCH(QString, path);
        Desktop desktop(path);
        DbusKeepAwake keepAwake;

        runTask(keepAwake.enable());
        runTask(keepAwake.enable());
        QVERIFY(keepAwake.isInhibiting());
        QCOMPARE(desktop.screenSaver.calls, QStringList{inhibitCall});
        QCOMPARE(desktop.screenSaver.held, QSet<uint>{41});

        runTask(keepAwake.disable());
        runTask(keepAwake.disable());
        QVERIFY(!keepAwake.isInhibiting());
        QCOMPARE(desktop.screenSaver.calls, (QStringList{inhibitCall, "UnInhibit 41"}));
        QVERIFY(desktop.screenSaver.held.isEmpty());

        // Playing again takes a fresh inhibition.
        runTask(keepAwake.enable());
        QCOMPARE(desktop.screenSaver.held, QSet<uint>{42});
    }

    // With nothing held, disable finishes without sending any call.
    void disableWithoutInhibitionAsksNothing() {
        Desktop desktop;
        DbusKeepAwake keepAwake;
        runTask(keepAwake.disable());
        QVERIFY(desktop.screenSaver.calls.isEmpty());
    }

    // held is the number of cookies still granted once every operation has finished.
    void overlappingCallsRunInCallOrder_data() {
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("held");
        QTest::newRow("stop while the start still waits")
            << QStringList{"enable", "disable"} << QStringList{inhibitCall, "UnInhibit 41"} << 0;
        QTest::newRow("two starts") << QStringList{"enable", "enable"} << QStringList{inhibitCall} << 1;
        QTest::newRow("start, stop, start")
            << QStringList{"enable", "disable", "enable"} << QStringList{inhibitCall, "UnInhibit 41", inhibitCall} << 1;
    }
    // All operations start before any has finished, so later ones begin while the first Inhibit is
    // still on the bus. QTRY_VERIFY runs the event loop until every one is done. The expected
    // calls then prove that they reached the service in the order they were started.
    void overlappingCallsRunInCallOrder() {
        QFETCH(QStringList, operations);
        QFETCH(QStringList, calls);
        QFETCH(int, held);
        Desktop desktop;
        DbusKeepAwake keepAwake;

        QList<std::shared_ptr<Outcome>> outcomes;
        for (const auto &op : operations)
            outcomes << start(op == QLatin1String("enable") ? keepAwake.enable() : keepAwake.disable());
        QTRY_VERIFY(std::all_of(outcomes.begin(), outcomes.end(), [](const auto &o) { return o->done; }));
        for (const auto &o : outcomes)
            QCOMPARE(o->error, QString());
        QCOMPARE(desktop.screenSaver.calls, calls);
        QCOMPARE(desktop.screenSaver.held.size(), held);
        // Exactly one held cookie must match the keep-awake reporting that it is inhibiting.
        QCOMPARE(keepAwake.isInhibiting(), held == 1);
    }

    // The AccessDenied error name must appear in the message. Because the failure leaves no cookie
    // behind, the second attempt succeeds once refuse is cleared.
    void refusedInhibitionFailsAndCanBeRetried() {
        Desktop desktop;
        desktop.screenSaver.refuse = true;
        DbusKeepAwake keepAwake;
        try {
            runTask(keepAwake.enable());
            QFAIL("a refused inhibition passed as success");
        } catch (const KeepAwakeError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("AccessDenied"), e.what());
        }
        QVERIFY(!keepAwake.isInhibiting());

        desktop.screenSaver.refuse = false;
        runTask(keepAwake.enable());
        QVERIFY(keepAwake.isInhibiting());
        QCOMPARE(desktop.screenSaver.held.size(), 1);
    }

    // UnInhibit now gets InvalidArgs, so disable throws. Even so, the keep-awake drops cookie 41,
    // and the next enable asks again and gets 42.
    void refusedReleaseFailsAndForgetsTheCookie() {
        Desktop desktop;
        DbusKeepAwake keepAwake;
        runTask(keepAwake.enable());
        desktop.screenSaver.held.clear(); // the screen saver restarted and forgot us
        QVERIFY_THROWS_EXCEPTION(KeepAwakeError, runTask(keepAwake.disable()));
        QVERIFY(!keepAwake.isInhibiting());
        runTask(keepAwake.enable());
        QCOMPARE(desktop.screenSaver.held, QSet<uint>{42});
    }

    // Without a Desktop nobody owns the name, and the bus daemon itself answers ServiceUnknown. A
    // disable afterwards has nothing to release and must not throw.
    void noScreenSaverOnTheBus() {
        DbusKeepAwake keepAwake;
        try {
            runTask(keepAwake.enable());
            QFAIL("enabled without a screen saver");
        } catch (const KeepAwakeError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("ServiceUnknown"), e.what());
        }
        QVERIFY(!keepAwake.isInhibiting());
        runTask(keepAwake.disable());
    }

    // The object sits at /elsewhere, so no call reaches the exported slots.
    void nameOwnedButNoScreenSaverObject() {
        // Both paths are tried and both answer that no such object exists.
        Desktop desktop(QStringLiteral("/elsewhere"));
        DbusKeepAwake keepAwake;
        QVERIFY_THROWS_EXCEPTION(KeepAwakeError, runTask(keepAwake.enable()));
        QVERIFY(desktop.screenSaver.calls.isEmpty());
    }

    // A connection to an address that leads nowhere is never connected. The named connection is
    // removed at the end so that it does not outlive the test.
    void busAddressLeadsNowhere() {
        DbusKeepAwake keepAwake(
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/dalvira-bus"), "nowhere"));
        QVERIFY_THROWS_EXCEPTION(KeepAwakeError, runTask(keepAwake.enable()));
        runTask(keepAwake.disable());
        QDBusConnection::disconnectFromBus("nowhere");
    }

    // The UnInhibit sent on destruction arrives asynchronously, so QTRY_COMPARE keeps the event
    // loop running until it is recorded.
    void destroyingReleasesTheInhibition() {
        Desktop desktop;
        auto keepAwake = std::make_unique<DbusKeepAwake>();
        runTask(keepAwake->enable());
        keepAwake.reset();
        QTRY_COMPARE(desktop.screenSaver.calls, (QStringList{inhibitCall, "UnInhibit 41"}));
        QVERIFY(desktop.screenSaver.held.isEmpty());
    }

    void destroyedWhileCallsAreUnderWay() {
        // The inhibition granted after the object is gone is handed back; the waiting stop ends quietly.
        Desktop desktop;
        auto keepAwake = std::make_unique<DbusKeepAwake>();
        auto enabling = start(keepAwake->enable());
        auto disabling = start(keepAwake->disable());
        // Destroying the keep-awake ends the waiting disable at once, which is why done is checked
        // without waiting. The enable still completes, and its cookie 41 is given back.
        keepAwake.reset();
        QVERIFY(disabling->done);
        QTRY_VERIFY(enabling->done);
        QCOMPARE(enabling->error, QString());
        QTRY_COMPARE(desktop.screenSaver.calls, (QStringList{inhibitCall, "UnInhibit 41"}));
        QVERIFY(desktop.screenSaver.held.isEmpty());
    }

    // Runs only when the environment variable marks the second, bus-less run; otherwise it is
    // skipped.
    void withoutASessionBus() {
        if (!qEnvironmentVariableIsSet("DALVIRA_TEST_NO_SESSION_BUS"))
            QSKIP("runs in the test's second, bus-less run");
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
        DbusKeepAwake keepAwake;
        try {
            runTask(keepAwake.enable());
            QFAIL("enabled without a session bus");
        } catch (const KeepAwakeError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("no session bus"), e.what());
        }
        runTask(keepAwake.disable());
    }
};

// Runs a QCoreApplication without widgets. Its event loop is what carries the D-Bus traffic and
// resumes the coroutines.
QTEST_GUILESS_MAIN(DbusKeepAwakeTest)
#include "test_dbus_keep_awake.moc"
