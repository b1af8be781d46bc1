// Registering a branch through the real embedded backend: two computers with their own preferences share one
// database file; the exclusive claim survives a restart, refuses a second computer and passes on after the
// first one unregisters.
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/venue_vm.h"
#include "platform/clock/system_clock.h"
#include "tests/integration/gateway_backend_support.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/seeded_secure_random.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const QString heldText =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.";

// One computer: its preferences outlive restarts; everything else is built anew by start().
struct Device {
    Clock &clock;
    QString databasePath;
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random;
    std::unique_ptr<DeviceIdentity> identity;
    std::unique_ptr<cloud::LocalCloudApp> app;
    std::unique_ptr<FakeNtpClient> ntp;
    std::unique_ptr<FirebaseAudioSource> source;
    std::unique_ptr<VenueVm> vm;

    Device(Clock &c, QString path, quint32 seed) : clock(c), databasePath(std::move(path)), random(seed) {}
    ~Device() { stop(); }

    void start() {
        identity = std::make_unique<DeviceIdentity>(prefs, random);
        app = std::make_unique<cloud::LocalCloudApp>(databasePath, clock, fastPolling());
        ntp = std::make_unique<FakeNtpClient>(clock);
        source = std::make_unique<FirebaseAudioSource>(*app, *ntp, clock);
        vm = std::make_unique<VenueVm>(*source, *identity, prefs, clock);
    }
    // The program ends: its connection closes, which runs its on-disconnect operations.
    void stop() {
        if (vm)
            vm->dispose();
        vm.reset();
        source.reset();
        ntp.reset();
        if (app)
            app->close();
        app.reset();
        identity.reset();
    }
    QString deviceId() { return runTask(identity->getOrCreate()); }
};

} // namespace

class GatewayRegistrationTest : public QObject {
    Q_OBJECT

    SystemClock clock;
    DemoDatabase demo;

private slots:
    void initTestCase() {
        const QString failure = demo.create(clock);
        if (!failure.isEmpty())
            QFAIL(qPrintable("demo data: " + failure));
    }

    void claimFollowsRegistrationAcrossTwoComputers() {
        cloud::LocalCloudApp admin(demo.path, clock);
        demo.reset(admin);
        Device first(clock, demo.path, 1);
        Device second(clock, demo.path, 2);
        first.start();
        second.start();
        const QString firstId = first.deviceId();
        const QString secondId = second.deviceId();
        QVERIFY(firstId != secondId);
        auto presenceNames = [&](const QString &id) {
            const Json node = admin.getNode(demoPresence);
            return node.is_object() && node.value("connected", false) == true &&
                   node.value("deviceId", std::string()) == id.toStdString();
        };

        // The first computer registers with the demo code.
        QVERIFY(runTask(first.vm->registerVenue(" DEMO-1 ")));
        QVERIFY(!first.vm->error());
        QCOMPARE(first.vm->venue()->userId, demoOwner);
        QCOMPARE(first.vm->venue()->branchId, demoBranch);
        QCOMPARE(first.vm->venue()->branchName, QStringLiteral("Demo Şube"));
        QCOMPARE(first.vm->venue()->planId, QStringLiteral("demo-plan"));
        QVERIFY(presenceNames(firstId));

        // A restart: the connection closes (its presence goes with it), the registration is read back from the
        // same preferences and the claim is made again in the background.
        first.stop();
        QVERIFY(admin.getNode(demoPresence).is_null());
        // A record of this very computer left behind (as after a crash) does not stand in its way.
        admin.setNode(demoPresence, Json{{"connected", true}, {"deviceId", firstId.toStdString()}, {"since", 1}});
        first.start();
        QCOMPARE(first.deviceId(), firstId);
        runTask(first.vm->loadPersisted());
        QVERIFY(first.vm->isRegistered());
        QCOMPARE(first.vm->venue()->code, QStringLiteral("DEMO-1"));
        QVERIFY(waitUntil(clock, [&] {
            const Json node = admin.getNode(demoPresence);
            return node.is_object() && node.value("since", Json(0)) != Json(1);
        }));
        QVERIFY(presenceNames(firstId));
        QVERIFY(!first.vm->isBlocked());

        // The second computer is refused while the first holds the branch.
        QVERIFY(!runTask(second.vm->registerVenue("DEMO-1")));
        QCOMPARE(second.vm->error().value_or(QString()), heldText);
        QVERIFY(!second.vm->isRegistered());
        QVERIFY(!second.prefs.value(VenueVm::preferenceKey));
        QVERIFY(presenceNames(firstId));
        QVERIFY(!first.vm->isBlocked());

        // The first computer lets go; the second can then register.
        runTask(first.vm->unregister());
        QVERIFY(!first.vm->isRegistered());
        QVERIFY(!first.prefs.value(VenueVm::preferenceKey));
        QVERIFY(admin.getNode(demoPresence).is_null());
        QVERIFY(runTask(second.vm->registerVenue("DEMO-1")));
        QVERIFY(!second.vm->error());
        QVERIFY(presenceNames(secondId));
        QVERIFY(second.prefs.value(VenueVm::preferenceKey));

        // The first computer's closing connection does not take the second one's claim with it.
        first.stop();
        QVERIFY(presenceNames(secondId));
    }
};

QTEST_GUILESS_MAIN(GatewayRegistrationTest)
#include "test_gateway_registration.moc"
