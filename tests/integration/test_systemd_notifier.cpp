// SystemdNotifier against a real unix datagram socket standing in for the service manager, on virtual time: the
// messages it sends, the watchdog's rhythm, and the environments under which it must stay silent.
#include "platform/service_manager/systemd_notifier.h"
#include "tests/support/fake_clock.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using dalvira::Duration;
using dalvira::service_manager::SystemdNotifier;
using dalvira::test::FakeClock;
using namespace std::chrono_literals;

namespace {

// The service manager's end: a datagram socket bound to a path or to an abstract name ("@...").
class ServiceManagerSocket {
public:
    // Builds a Linux unix datagram address from the name and binds it. A name beginning with '@'
    // has that byte replaced by NUL, which puts the socket in the abstract namespace with no file
    // on disk. The address length counts only the name's own bytes, with no trailing NUL. For an
    // abstract name, every counted byte is part of the name, so "@dalvira-test-notify-123" (24
    // bytes) is bound with length offsetof(sun_path) + 24. A failed socket() or bind() leaves
    // bound() false, and each test checks it before going on.
    explicit ServiceManagerSocket(const QByteArray &name) : _name(name) {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zero-initialised address supplies the NUL that ends a path name.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (name.startsWith('@'))
            address.sun_path[0] = '\0';
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
        // _bound needs both a descriptor and a successful bind.
        _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    }
    // Each test function reuses the same "notify" path in the shared temporary directory. Without
    // the unlink in close(), the next bind to that path would fail.
    ~ServiceManagerSocket() { close(); }
    // Closing twice is harmless, because _fd is reset to -1 and a second unlink of a missing file
    // is ignored. neverWaitsForTheServiceManager calls this early, so that later sends find no
    // receiver.
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
        if (!_name.startsWith('@'))
            ::unlink(_name.constData());
    }

    bool bound() const { return _bound; }
    // The messages that have arrived since the last call.
    QList<QByteArray> received() {
        QList<QByteArray> messages;
        char buffer[4096];
        ssize_t n;
        // MSG_DONTWAIT ends the loop as soon as the queue is empty (recv returns -1). It also ends
        // at once after close(), when _fd is -1. Each datagram becomes one element, cut at 4096
        // bytes.
        while ((n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            messages << QByteArray(buffer, qsizetype(n));
        return messages;
    }

private:
    QByteArray _name;
    int _fd = -1;
    bool _bound = false;
};

// Starts from an empty environment rather than the process's own, so the notifier sees only the
// listed variables. A repeated name keeps its last value.
QProcessEnvironment environmentWith(const QList<std::pair<QString, QString>> &variables) {
    QProcessEnvironment env;
    for (const auto &[name, value] : variables)
        env.insert(name, value);
    return env;
}

// Builds an expected list of n identical messages, e.g. times(4, "WATCHDOG=1") for four pings.
QList<QByteArray> times(int n, const QByteArray &message) {
    return QList<QByteArray>(n, message);
}

} // namespace

class TestSystemdNotifier : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QByteArray socketPath() const { return QFile::encodeName(_dir.filePath(QStringLiteral("notify"))); }
    // The pid keeps abstract names of test runs started at the same time from colliding.
    static QByteArray abstractName() { return "@dalvira-test-notify-" + QByteArray::number(::getpid()); }

private slots:
    // Runs the same test once against a socket file and once against an abstract name.
    void reportsReadyWatchdogAndStopping_data() {
        QTest::addColumn<bool>("abstract");
        QTest::newRow("socket file") << false;
        QTest::newRow("abstract name") << true;
    }

    void reportsReadyWatchdogAndStopping() {
        QFETCH(bool, abstract);
        const QByteArray name = abstract ? abstractName() : socketPath();
        ServiceManagerSocket manager(name);
        QVERIFY(manager.bound());
        FakeClock clock;
        {
            // WATCHDOG_USEC is in microseconds: 10000000 is 10 s, and the notifier pings every
            // half of that, 5 s.
            SystemdNotifier notifier(clock, environmentWith({{"NOTIFY_SOCKET", QString::fromLocal8Bit(name)},
                                                             {"WATCHDOG_USEC", "10000000"}}));
            QVERIFY(notifier.enabled());
            QCOMPARE(notifier.watchdogInterval(), std::optional<Duration>(5s));
            // Constructing the notifier sends nothing by itself.
            QCOMPARE(manager.received(), QList<QByteArray>());

            notifier.ready();
            QCOMPARE(manager.received(), QList<QByteArray>{"READY=1"});

            // Every half of the watchdog time, from the event loop's timers.
            clock.advance(4999ms);
            // At 4999 ms the first ping is still 1 ms away. It arrives exactly at 5000 ms.
            QCOMPARE(manager.received(), QList<QByteArray>());
            clock.advance(1ms);
            QCOMPARE(manager.received(), QList<QByteArray>{"WATCHDOG=1"});
            // Going from 5 s to 25 s passes pings at 10, 15, 20 and 25 s, which is four.
            clock.advance(20s);
            QCOMPARE(manager.received(), times(4, "WATCHDOG=1"));

            notifier.stopping();
            // A second stopping() sends nothing more; only one STOPPING=1 is expected.
            notifier.stopping();
            QCOMPARE(manager.received(), QList<QByteArray>{"STOPPING=1"});
        }
        // Gone with the notifier: no ping from a program that has ended.
        QCOMPARE(clock.pendingTimers(), 0);
        clock.advance(1min);
        QCOMPARE(manager.received(), QList<QByteArray>());
    }

    void watchdogOnlyWhenMeantForThisProcess_data() {
        QTest::addColumn<QString>("usec");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<int>("pingsPerMinute");
        const QString self = QString::number(::getpid());
        QTest::newRow("no watchdog") << QString() << QString() << 0;
        // A 3 s watchdog gives a 1.5 s interval, so 60 s hold pings at 1.5, 3, … 60 s, which is
        // 40.
        QTest::newRow("3 s, no pid") << "3000000" << QString() << 40;
        QTest::newRow("3 s, this process") << "3000000" << self << 40;
        // A WATCHDOG_PID naming another process turns the watchdog off for this one.
        QTest::newRow("3 s, another process") << "3000000" << QString::number(::getpid() + 1) << 0;
        QTest::newRow("zero") << "0" << QString() << 0;
        QTest::newRow("not a number") << "30s" << QString() << 0;
        QTest::newRow("negative") << "-3000000" << QString() << 0;
    }

    void watchdogOnlyWhenMeantForThisProcess() {
        QFETCH(QString, usec);
        QFETCH(QString, pid);
        QFETCH(int, pingsPerMinute);
        ServiceManagerSocket manager(socketPath());
        QVERIFY(manager.bound());
        FakeClock clock;
        QProcessEnvironment env = environmentWith({{"NOTIFY_SOCKET", QString::fromLocal8Bit(socketPath())}});
        // A null QString leaves the variable unset, which is a different case from an empty value.
        if (!usec.isNull())
            env.insert("WATCHDOG_USEC", usec);
        if (!pid.isNull())
            env.insert("WATCHDOG_PID", pid);
        SystemdNotifier notifier(clock, env);
        // Read as the service manager does, as they come: the socket's queue holds only a few.
        QList<QByteArray> received;
        // Sixty one-second steps reach exactly 60 s, so the ping due at 60 s is counted too.
        for (int second = 0; second < 60; ++second) {
            clock.advance(1s);
            received += manager.received();
        }
        QCOMPARE(received, times(pingsPerMinute, "WATCHDOG=1"));
        // Readiness is reported either way.
        notifier.ready();
        QCOMPARE(manager.received(), QList<QByteArray>{"READY=1"});
    }

    void silentWithoutAServiceManager_data() {
        QTest::addColumn<QString>("notifySocket");
        QTest::newRow("unset") << QString();
        QTest::newRow("relative path") << "run/notify";
        QTest::newRow("only the at sign") << "@";
        QTest::newRow("vsock address") << "vsock:2:1234";
        // "/" plus 200 characters is 201 bytes, more than sun_path holds.
        QTest::newRow("longer than a socket address") << "/" + QString(200, 'x');
    }

    void silentWithoutAServiceManager() {
        QFETCH(QString, notifySocket);
        FakeClock clock;
        // WATCHDOG_USEC is set, so a watchdog timer would appear if the notifier wrongly enabled
        // itself. The pendingTimers check below relies on that.
        QProcessEnvironment env = environmentWith({{"WATCHDOG_USEC", "1000000"}});
        if (!notifySocket.isNull())
            env.insert("NOTIFY_SOCKET", notifySocket);
        SystemdNotifier notifier(clock, env);
        QVERIFY(!notifier.enabled());
        QVERIFY(!notifier.notify("READY=1"));
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // A service manager that stopped reading, or went away, never holds up the event loop.
    void neverWaitsForTheServiceManager() {
        ServiceManagerSocket manager(socketPath());
        QVERIFY(manager.bound());
        FakeClock clock;
        SystemdNotifier notifier(clock, environmentWith({{"NOTIFY_SOCKET", QString::fromLocal8Bit(socketPath())}}));
        int refused = 0;
        // Nothing is read during these 5000 sends, so the receiving queue fills. A refused send
        // must come back as false rather than block the caller.
        for (int i = 0; i < 5000; ++i)
            refused += notifier.notify("WATCHDOG=1") ? 0 : 1;
        QVERIFY2(refused > 0, "the socket's queue never filled up");
        const qsizetype queued = manager.received().size();
        // Every accepted message must be waiting in the queue: accepted plus refused equals 5000.
        // Draining the queue here also makes room for the READY=1 that follows.
        QCOMPARE(queued + refused, 5000);
        QVERIFY(notifier.notify("READY=1"));

        manager.close();
        // The socket is closed and its file removed, so the send has no receiver and must report
        // failure.
        QVERIFY(!notifier.notify("STOPPING=1"));
    }
};

// Uses a core application without a GUI, and runs each test function of the class in turn.
QTEST_GUILESS_MAIN(TestSystemdNotifier)
#include "test_systemd_notifier.moc"
