// One playing copy per computer, with the real programs on a copy of the demo backend: a second copy with the
// same folders (headless or the window) says so and ends with status 3 while the first keeps playing and
// holding the branch; another computer passes the lock and meets the branch claim instead; a copy killed
// without warning does not stand in the way of the next one; --help and --version run beside a playing copy;
// and under systemd the player reports readiness, watchdog pings and its shut-down on the notify socket.
#include "tests/e2e/e2e_support.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace dalvira::e2e;

namespace {

const QString alreadyRunningLine = QStringLiteral(
    "[Dalvira] error: Dalvira bu bilgisayarda zaten çalışıyor. Aynı bilgisayarda yalnızca bir oynatıcı açık "
    "olabilir.");
const QString heldText = QStringLiteral(
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.");

QStringList headlessArgs(const QString &db, const QStringList &more) {
    return QStringList{"--local-cloud", db, "--headless"} + more;
}

// The line of the demo branch in the admin tool's presence list ("demo-branch: held by <device> since <time>").
QString presenceOfDemoBranch(const QString &db) {
    for (const QString &line : tool(db, {"presence"}).out.split('\n'))
        if (line.startsWith("demo-branch: "))
            return line;
    return QString();
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a file.
class NotifySocket {
public:
    explicit NotifySocket(const QString &path) : _path(QFile::encodeName(path)) {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _path.constData(), sizeof address.sun_path - 1);
        _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (_fd >= 0)
            ::close(_fd);
        ::unlink(_path.constData());
    }
    bool bound() const { return _bound; }

    // Waits until `message` has arrived `count` times in all; the number of times it has.
    int waitFor(const QByteArray &message, int count, int timeoutMs) {
        (void)QTest::qWaitFor(
            [&] {
                _drain();
                return _messages.count(message) >= count;
            },
            timeoutMs);
        _drain();
        return int(_messages.count(message));
    }
    const QList<QByteArray> &messages() const { return _messages; }

private:
    void _drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            _messages << QByteArray(buffer, qsizetype(n));
    }

    QByteArray _path;
    int _fd = -1;
    bool _bound = false;
    QList<QByteArray> _messages;
};

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir _seed;

    // A fresh backend for one test: a copy of the seeded demo database and its media.
    QString backend(const Computer &owner) {
        const QString folder = owner.home.path() + "/backend";
        if (!copyTree(_seed.filePath("backend"), folder))
            qWarning() << "could not copy the demo backend";
        return folder + "/cloud.sqlite";
    }

private slots:
    void initTestCase() {
        QVERIFY(QFile::exists(bin("Dalvira")));
        QDir().mkpath(_seed.filePath("backend"));
        const ToolResult r = tool(_seed.filePath("backend/cloud.sqlite"), {"demo"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
    }

    void copiesBesideAPlayingCopyDoNotPlay() {
        Computer shop;
        const QString db = backend(shop);
        Program first(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(first.waitForLine("[Dalvira] playing: ", 40000) >= 0, qPrintable(first.output()));
        const QString held = presenceOfDemoBranch(db);
        QVERIFY2(held.contains("held by"), qPrintable(held));

        const struct {
            const char *what;
            QStringList arguments;
        } copies[] = {
            {"headless", headlessArgs(db, {"--autostart"})},
            {"headless with a code", headlessArgs(db, {"--code", "DEMO-1", "--autostart"})},
            // The window shows the message in a dialog that closes itself after ten seconds.
            {"window", {"--local-cloud", db}},
            {"window with autostart", {"--local-cloud", db, "--autostart"}},
        };
        for (const auto &copy : copies) {
            Program second(shop, "Dalvira", copy.arguments);
            const int code = second.waitForExit(60000);
            QVERIFY2(code == 3,
                     qPrintable(QString("%1 ended with %2:\n%3").arg(copy.what).arg(code).arg(second.output())));
            // It opened nothing: no start-up line, no service set up, only the reason.
            QCOMPARE(second.lines(), QStringList{alreadyRunningLine});
        }

        // Commands that play nothing run beside it.
        Program help(shop, "Dalvira", {"--help"});
        QCOMPARE(help.waitForExit(20000), 0);
        QVERIFY2(help.lines().contains("usage: Dalvira [--local-cloud PATH] [--autostart] [--screenshot FILE]"),
                 qPrintable(help.output()));
        Program version(shop, "Dalvira", {"--local-cloud", db, "--version"});
        QCOMPARE(version.waitForExit(20000), 0);
        QCOMPARE(version.lines(), (QStringList{"Dalvira " DALVIRA_VERSION, "backend: local " + db}));

        // Another computer on the same backend is not held back by this computer's lock: it starts, and the
        // branch claim refuses it.
        Computer other;
        Program elsewhere(other, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(elsewhere.waitForLine("[Dalvira] error: " + heldText, 30000) >= 0, qPrintable(elsewhere.output()));
        QVERIFY(elsewhere.waitForLine("[Dalvira] started: ", 0) >= 0);
        QVERIFY(!elsewhere.lines().contains(alreadyRunningLine));
        elsewhere.signal(SIGTERM);
        QCOMPARE(elsewhere.waitForExit(15000), 0);

        // The first copy still holds the branch, claimed at the same moment as before, and goes on reporting.
        QVERIFY(first.running());
        QCOMPARE(presenceOfDemoBranch(db), held);
        const int before = first.lineCount();
        QCOMPARE(tool(db, {"set", "globalConfig/appSettings", R"({"isUnderMaintain": true})"}).exitCode, 0);
        QVERIFY2(first.waitForLine("[Dalvira] maintenance: on", 20000, before) >= 0, qPrintable(first.output()));
        first.signal(SIGTERM);
        QCOMPARE(first.waitForExit(15000), 0);
    }

    void aKilledCopyDoesNotStandInTheWay() {
        Computer shop;
        const QString db = backend(shop);
        {
            Program first(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
            QVERIFY2(first.waitForLine("[Dalvira] playing: ", 40000) >= 0, qPrintable(first.output()));
            first.killHard();
        }
        // Its lock file is left behind, naming a process that is gone.
        QVERIFY(QFile::exists(shop.configFolder() + "/player.lock"));

        Program next(shop, "Dalvira", headlessArgs(db, {"--autostart"}));
        // The backend lets go of the dead connection's claim after 15 s without a heartbeat.
        QVERIFY2(next.waitForLine("[Dalvira] playing: ", 60000) >= 0, qPrintable(next.output()));
        QVERIFY(!next.lines().contains(alreadyRunningLine));
        // And it holds the lock in turn.
        Program second(shop, "Dalvira", headlessArgs(db, {"--autostart"}));
        QCOMPARE(second.waitForExit(30000), 3);
        next.signal(SIGTERM);
        QCOMPARE(next.waitForExit(15000), 0);
    }

    void versionNamesTheBackendInUse_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environmentPath");
        QTest::addColumn<QString>("expected"); // relative to the computer's home when not absolute
        QTest::newRow("option") << QStringList{"--local-cloud", "/srv/dalvira/shop.sqlite", "--version"} << QString()
                                << "/srv/dalvira/shop.sqlite";
        QTest::newRow("option with =") << QStringList{"--version", "--local-cloud=/srv/a.sqlite"} << QString()
                                       << "/srv/a.sqlite";
        QTest::newRow("environment") << QStringList{"--version"} << "/srv/dalvira/env.sqlite"
                                     << "/srv/dalvira/env.sqlite";
        QTest::newRow("data folder") << QStringList{"--version"} << QString() << "data/Dalvira/Dalvira/cloud.sqlite";
    }

    void versionNamesTheBackendInUse() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environmentPath);
        QFETCH(QString, expected);
        Computer computer;
        QProcessEnvironment extra;
        if (!environmentPath.isEmpty())
            extra.insert("DALVIRA_LOCAL_CLOUD", environmentPath);
        Program version(computer, "Dalvira", arguments, extra);
        QCOMPARE(version.waitForExit(20000), 0);
        const QString path = QDir(computer.home.path()).absoluteFilePath(expected);
        QCOMPARE(version.lines(), (QStringList{"Dalvira " DALVIRA_VERSION, "backend: local " + path}));
        // Nothing was created: not the backend, not the lock.
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(computer.configFolder() + "/player.lock"));
    }

    void reportsToTheServiceManager() {
        Computer shop;
        const QString db = backend(shop);
        NotifySocket manager(shop.home.filePath("notify"));
        QVERIFY(manager.bound());
        QProcessEnvironment systemd;
        systemd.insert("NOTIFY_SOCKET", shop.home.filePath("notify"));
        systemd.insert("WATCHDOG_USEC", "2000000");
        Program player(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}), systemd);
        QVERIFY2(manager.waitFor("READY=1", 1, 40000) == 1, qPrintable(player.output()));
        QVERIFY(player.waitForLine("[Dalvira] started: ", 5000) >= 0);
        // One ping a second while the event loop runs.
        const int pings = int(manager.messages().count("WATCHDOG=1"));
        QVERIFY2(manager.waitFor("WATCHDOG=1", pings + 3, 20000) >= pings + 3, qPrintable(player.output()));

        player.signal(SIGTERM);
        QCOMPARE(player.waitForExit(15000), 0);
        QCOMPARE(manager.waitFor("STOPPING=1", 1, 5000), 1);
        QCOMPARE(manager.messages().count("READY=1"), 1);
        QCOMPARE(manager.messages().count("STOPPING=1"), 1);
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
