// The program as staff start it: on a seeded embedded backend it opens its window and keeps running; when a
// platform service cannot be set up it names the service in one line and says the application may not work;
// --version and the headless player's first line name the backend in use.
#include "tests/e2e/e2e_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString bin(const QString &name) {
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("DALVIRA_BIN")) + QLatin1Char('/') + name;
}

QProcessEnvironment environment(const QTemporaryDir &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    env.insert(QStringLiteral("DALVIRA_AUDIO_OUTPUT"), QStringLiteral("null"));
    return env;
}

} // namespace

class HostTest : public QObject {
    Q_OBJECT

private slots:
    void runsOnTheDemoBackend() {
        QTemporaryDir home;
        const QString db = home.path() + QStringLiteral("/cloud.sqlite");
        QProcess seed;
        seed.setProcessEnvironment(environment(home));
        seed.start(bin(QStringLiteral("dalvira-cloud")), {QStringLiteral("--local-cloud"), db, QStringLiteral("demo")});
        QVERIFY(seed.waitForFinished(60000));
        QCOMPARE(seed.exitCode(), 0);

        QProcess player;
        player.setProcessEnvironment(environment(home));
        player.start(bin(QStringLiteral("Dalvira")), {QStringLiteral("--local-cloud"), db});
        QVERIFY(player.waitForStarted());
        // Still running after a while: the window is up and nothing failed at start.
        QVERIFY2(!player.waitForFinished(3000), qPrintable(player.readAllStandardError()));
        QVERIFY(!player.readAllStandardOutput().contains("Failed to register"));
        player.terminate();
        player.waitForFinished(10000);
    }

    void failedRegistrationIsNamed() {
        QTemporaryDir home;
        QProcess player;
        player.setProcessEnvironment(environment(home));
        // A database inside /proc cannot be created.
        player.start(bin(QStringLiteral("Dalvira")),
                     {QStringLiteral("--local-cloud"), QStringLiteral("/proc/dalvira/cloud.sqlite")});
        QVERIFY(player.waitForFinished(30000));
        const QString out = QString::fromUtf8(player.readAllStandardOutput());
        QVERIFY2(out.contains(QStringLiteral("Failed to register cloud backend: ")), qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("The application may not work as expected.")));
        QCOMPARE(out.count(QStringLiteral("Failed to register")), 1); // the other services were set up
        QVERIFY(player.exitCode() != 0);
    }

    void versionNamesTheBackend_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("database"); // under the computer's home; empty: the build's default
        QTest::newRow("option") << QStringList{"--version", "--local-cloud", "shop/a.sqlite"} << ""
                                << "shop/a.sqlite";
        QTest::newRow("option with equals sign") << QStringList{"--local-cloud=b.sqlite", "--version"} << ""
                                                 << "b.sqlite";
        QTest::newRow("variable") << QStringList{"--version"} << "c.sqlite"
                                  << "c.sqlite";
        QTest::newRow("nothing named") << QStringList{"--version"} << ""
                                       << "";
    }
    // A named database is the embedded backend's, as an absolute path; with nothing named, a build without a
    // hosted project uses the data folder's, and one with a project names the project.
    void versionNamesTheBackend() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, variable);
        QFETCH(QString, database);
        dalvira::e2e::Computer computer;
        QProcess program;
        QProcessEnvironment env = computer.environment();
        if (!variable.isEmpty())
            env.insert(QStringLiteral("DALVIRA_LOCAL_CLOUD"), variable);
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(computer.home.path());
        program.start(bin(QStringLiteral("Dalvira")), arguments);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(program.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(QStringLiteral("Dalvira ")), qPrintable(lines[0]));
        const QString project = qEnvironmentVariable("DALVIRA_BUILD_PROJECT");
        QString expected;
        if (!database.isEmpty())
            expected = QStringLiteral("backend: local ") + computer.home.path() + u'/' + database;
        else if (project.isEmpty())
            expected = QStringLiteral("backend: local ") + computer.home.path() +
                       QStringLiteral("/data/Dalvira/Dalvira/cloud.sqlite");
        else
            expected = QStringLiteral("backend: hosted ") + project;
        QCOMPARE(lines[1], expected);
    }

    // The window's first frame shows the screen of the stored registration. The download cache's index is opened
    // only after that frame, and the player of a registered computer still plays through the cache.
    void windowShowsTheRightScreenFirstThenPlays_data() {
        QTest::addColumn<bool>("registered");
        QTest::newRow("first start: registration screen") << false;
        QTest::newRow("registered: player screen, then playing") << true;
    }
    void windowShowsTheRightScreenFirstThenPlays() {
        QFETCH(bool, registered);
        dalvira::e2e::Computer computer;
        const QString db = computer.home.path() + QStringLiteral("/cloud.sqlite");
        const auto seeded = dalvira::e2e::tool(db, {QStringLiteral("demo")});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        if (registered) {
            dalvira::e2e::Program headless(computer, QStringLiteral("Dalvira"),
                                           {QStringLiteral("--local-cloud"), db, QStringLiteral("--headless"),
                                            QStringLiteral("--code"), QStringLiteral("DEMO-1")});
            QVERIFY2(headless.waitForLine(QStringLiteral("[Dalvira] registered"), 60000) >= 0,
                     qPrintable(headless.output()));
            headless.signal(SIGTERM);
            QCOMPARE(headless.waitForExit(15000), 0);
        }
        // The registration left an index; without it, the one found after playing is the window's own.
        const QString index = computer.home.path() + QStringLiteral("/cache/Dalvira/Dalvira/media/index.sqlite");
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(index + suffix);
        QVERIFY(!QFileInfo::exists(index));

        dalvira::e2e::Program window(computer, QStringLiteral("Dalvira"),
                                     {QStringLiteral("--local-cloud"), db, QStringLiteral("--autostart")});
        const int frame = window.waitForLine(QStringLiteral("[Dalvira] first frame"), 30000);
        QVERIFY2(frame >= 0, qPrintable(window.output()));
        const int screen = window.waitForLine(QStringLiteral("[Dalvira] screen: "), 0);
        QVERIFY2(screen >= 0 && screen < frame, qPrintable(window.output()));
        QCOMPARE(window.line(screen), registered ? QStringLiteral("[Dalvira] screen: /player")
                                                 : QStringLiteral("[Dalvira] screen: /register"));
        if (registered) {
            QVERIFY2(window.waitForLine(QStringLiteral("[Player] playback started"), 60000, frame) > frame,
                     qPrintable(window.output()));
            QVERIFY(QFileInfo::exists(index));
        }
        QVERIFY2(!window.output().contains(QStringLiteral("Failed to register")), qPrintable(window.output()));
        window.signal(SIGTERM);
        QCOMPARE(window.waitForExit(15000), 0);
    }

    // The headless player's first line says which backend it plays from.
    void headlessFirstLineNamesTheBackend() {
        dalvira::e2e::Computer computer;
        const QString db = computer.home.path() + QStringLiteral("/cloud.sqlite");
        dalvira::e2e::Program player(computer, QStringLiteral("Dalvira"),
                                     {QStringLiteral("--headless"), QStringLiteral("--local-cloud"), db});
        const int line = player.waitForLine(QStringLiteral("[Dalvira] started: "), 30000);
        QVERIFY2(line == 0, qPrintable(player.output()));
        QVERIFY2(player.line(line).endsWith(QStringLiteral(", backend: local ") + db), qPrintable(player.line(line)));
        player.signal(SIGTERM);
        QCOMPARE(player.waitForExit(15000), 0);
    }
};

QTEST_GUILESS_MAIN(HostTest)
#include "test_host.moc"
