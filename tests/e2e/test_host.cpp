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
