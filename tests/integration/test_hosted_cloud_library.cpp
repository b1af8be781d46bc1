// The hosted backend's library as the program opens it: nothing of gRPC, protobuf or abseil is in the process
// before, a library that cannot be used is named in the reason (and no cloud is made), bad settings are refused
// before any library is opened, and the real library builds the hosted cloud from the settings handed to it.
#include "host/hosted_cloud.h"
#include "platform/plugins/library_path.h"
#include "tests/support/fake_clock.h"
#include "tests/support/seeded_secure_random.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

using namespace dalvira;
using cloud::firebase::EmulatorHost;
using cloud::firebase::FirebaseConfig;
using host::HostedCloudLibrary;

namespace {

// The libraries of the process whose file names start with one of `prefixes`.
QStringList mapped(const QStringList &prefixes) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no /proc/self/maps)")};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString name = QString::fromLocal8Bit(line.mid(line.lastIndexOf('/') + 1));
        for (const QString &prefix : prefixes)
            if (name.startsWith(prefix) && name.contains(QLatin1String(".so")) && !found.contains(name))
                found << name;
    }
    return found;
}

const QStringList hostedLibraries{QStringLiteral("libdalvira_cloud_firebase"), QStringLiteral("libgrpc"),
                                  QStringLiteral("libprotobuf"), QStringLiteral("libabsl")};

// A project on emulators that nothing listens on: building the cloud needs no server.
FirebaseConfig emulatorProject() {
    FirebaseConfig config;
    config.projectId = QStringLiteral("demo-library");
    config.authEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), 9};
    config.databaseEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), 9};
    config.firestoreEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), 9};
    config.functionsEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), 9};
    return config;
}

QString makeError(HostedCloudLibrary &library, const FirebaseConfig &config, const QString &folder) {
    test::FakeClock clock;
    test::SeededSecureRandom random;
    try {
        auto cloud = library.makeCloud(config, clock, random, folder + QStringLiteral("/user.json"), folder);
        return cloud ? QStringLiteral("(a cloud was made)") : QStringLiteral("(null, no error)");
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace

class HostedCloudLibraryTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // This test links none of them: they come only with the library opened below.
        const QStringList loaded = mapped(hostedLibraries);
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded.join(' ')));
    }

    void aLibraryThatCannotBeUsedIsNamed_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("named");
        QTest::newRow("missing") << _dir.filePath(QStringLiteral("libdalvira_cloud_firebase.so"))
                                 << QStringLiteral("libdalvira_cloud_firebase.so");
        // A real library without the entry point.
        QTest::newRow("not the hosted backend's library")
            << plugins::besidePlatformLibrary(QStringLiteral("dalvira_core")) << QStringLiteral("libdalvira_core.so");
    }

    void aLibraryThatCannotBeUsedIsNamed() {
        QFETCH(QString, path);
        QFETCH(QString, named);
        HostedCloudLibrary library(path);
        const std::optional<QString> problem = library.open();
        QVERIFY(problem.has_value());
        QVERIFY2(problem->contains(named), qPrintable(*problem));
        // Asked again (as the program's start does after its check), it still refuses, with the same reason.
        const QString error = makeError(library, emulatorProject(), _dir.path());
        QCOMPARE(error, *problem);
        const QStringList loaded = mapped(hostedLibraries);
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded.join(' ')));
    }

    void settingsThatCannotReachTheServicesAreRefusedFirst() {
        FirebaseConfig config = emulatorProject();
        config.authEmulator.reset(); // the hosted service wants an API key
        HostedCloudLibrary library(_dir.filePath(QStringLiteral("missing.so")));
        const QString error = makeError(library, config, _dir.path());
        QVERIFY2(error.contains(QLatin1String("DALVIRA_FIREBASE_API_KEY")), qPrintable(error));
    }

    // Last: the library stays loaded for the rest of the process.
    void theLibraryBuildsTheHostedCloudFromTheSettings() {
        // A user kept by an earlier start of the same project on the same emulator: the cloud's authentication
        // must read it from the file handed in, and accept it only for the project in the settings handed in.
        const QString userFile = _dir.filePath(QStringLiteral("hosted-user.json"));
        QFile file(userFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"service":"demo-library@127.0.0.1:9","uid":"shop-computer-7","refreshToken":"kept-refresh"})");
        file.close();

        HostedCloudLibrary library;
        const std::optional<QString> problem = library.open();
        QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
        const QStringList loaded = mapped(hostedLibraries);
        for (const QString &prefix : hostedLibraries)
            QVERIFY2(!mapped({prefix}).isEmpty(), qPrintable(prefix + " is not mapped: " + loaded.join(' ')));

        test::FakeClock clock;
        test::SeededSecureRandom random;
        std::unique_ptr<cloud::CloudApp> cloud =
            library.makeCloud(emulatorProject(), clock, random, userFile, _dir.filePath(QStringLiteral("cache")));
        QVERIFY(cloud);
        const std::optional<cloud::User> user = cloud->auth().currentUser();
        QVERIFY(user.has_value());
        QCOMPARE(user->uid, QStringLiteral("shop-computer-7"));
    }
};

QTEST_GUILESS_MAIN(HostedCloudLibraryTest)
#include "test_hosted_cloud_library.moc"
