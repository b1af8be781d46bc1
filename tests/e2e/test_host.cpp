// The program as staff start it: on a seeded embedded backend it opens its window and keeps running; when a
// platform service cannot be set up it names the service in one line and says the application may not work.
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
};

QTEST_GUILESS_MAIN(HostTest)
#include "test_host.moc"
