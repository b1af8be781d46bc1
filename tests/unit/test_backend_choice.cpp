// Which backend the program runs on, from its arguments, the environment and the build's hosted project, and
// how it names that backend (never with the key).

#include "host/backend_choice.h"

#include <QtTest>

using namespace dalvira;
using cloud::firebase::EmulatorHost;
using cloud::firebase::FirebaseConfig;
using host::Backend;

Q_DECLARE_METATYPE(Backend)

class TestBackendChoice : public QObject {
    Q_OBJECT

private slots:
    void choice_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<bool>("hostedProject");
        QTest::addColumn<Backend>("expected");
        const QStringList program{"Dalvira"};
        QTest::newRow("demo build") << program << "" << false << Backend::local;
        QTest::newRow("demo build, headless")
            << program + QStringList{"--headless", "--code", "K-1"} << "" << false << Backend::local;
        QTest::newRow("project build") << program << "" << true << Backend::hosted;
        QTest::newRow("project build, headless")
            << program + QStringList{"--headless", "--autostart"} << "" << true << Backend::hosted;
        QTest::newRow("option names a database")
            << program + QStringList{"--local-cloud", "/tmp/c.sqlite"} << "" << true << Backend::local;
        QTest::newRow("option with equals sign")
            << program + QStringList{"--headless", "--local-cloud=/tmp/c.sqlite"} << "" << true << Backend::local;
        QTest::newRow("variable names a database") << program << "/tmp/c.sqlite" << true << Backend::local;
        QTest::newRow("option without a path")
            << program + QStringList{"--local-cloud"} << "" << true << Backend::hosted;
        QTest::newRow("option with an empty path")
            << program + QStringList{"--local-cloud="} << "" << true << Backend::hosted;
        QTest::newRow("option and variable, demo build")
            << program + QStringList{"--local-cloud", "a.sqlite"} << "b.sqlite" << false << Backend::local;
    }
    void choice() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, variable);
        QFETCH(bool, hostedProject);
        QFETCH(Backend, expected);
        QCOMPARE(host::chooseBackend(arguments, variable, hostedProject), expected);
    }

    void description_data() {
        QTest::addColumn<Backend>("backend");
        QTest::addColumn<QStringList>("emulators"); // auth, functions, database, firestore hosts; empty: none
        QTest::addColumn<QString>("expected");
        QTest::newRow("embedded") << Backend::local << QStringList{} << "local /data/Dalvira/cloud.sqlite";
        QTest::newRow("hosted") << Backend::hosted << QStringList{} << "hosted demo-dalvira";
        QTest::newRow("hosted on emulators")
            << Backend::hosted << QStringList{"127.0.0.1", "127.0.0.1", "", "localhost"}
            << "hosted demo-dalvira (emulators: auth 127.0.0.1:9099, functions 127.0.0.1:5001, firestore "
               "localhost:8080)";
        QTest::newRow("database emulator on IPv6") << Backend::hosted << QStringList{"", "", "::1", ""}
                                                   << "hosted demo-dalvira (emulators: database [::1]:9000)";
    }
    void description() {
        QFETCH(Backend, backend);
        QFETCH(QStringList, emulators);
        QFETCH(QString, expected);
        FirebaseConfig config;
        config.projectId = QStringLiteral("demo-dalvira");
        config.apiKey = QStringLiteral("AIza-key-of-the-build");
        const auto at = [&](int i, quint16 port) -> std::optional<EmulatorHost> {
            if (emulators.value(i).isEmpty())
                return std::nullopt;
            return EmulatorHost{emulators[i], port};
        };
        config.authEmulator = at(0, 9099);
        config.functionsEmulator = at(1, 5001);
        config.databaseEmulator = at(2, 9000);
        config.firestoreEmulator = at(3, 8080);
        const QString text = host::describeBackend(backend, QStringLiteral("/data/Dalvira/cloud.sqlite"), config);
        QCOMPARE(text, expected);
        QVERIFY(!text.contains(config.apiKey));
    }
};

QTEST_GUILESS_MAIN(TestBackendChoice)
#include "test_backend_choice.moc"
