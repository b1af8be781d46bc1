// The registered branch: registration, the stored branch, the claim and its re-claim back-off, and the
// device id it claims with.
#include "app/services/device_identity.h"
#include "app/vm/venue_vm.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_secure_random.h"

#include <QRegularExpression>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const QString takenOverText = "Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir.";
const QString heldText =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.";
const Venue stored{"KOD-1", "u1", "b1", "Kadıköy Şubesi", "p1", "Plan", true};

// Preferences that answer only after a virtual delay, so that calls overlap.
class SlowPreferences final : public prefs::PreferencesStore {
public:
    SlowPreferences(Clock &clock, prefs::PreferencesStore &inner) : _clock(clock), _inner(inner) {}
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await _clock.sleep(100ms);
        co_return co_await _inner.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        co_await _clock.sleep(100ms);
        co_await _inner.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override { co_await _inner.remove(key); }

private:
    Clock &_clock;
    prefs::PreferencesStore &_inner;
};

struct Fixture {
    FakeClock clock;
    FakeCloud cloud{clock};
    FakeNtpClient ntp{clock};
    FirebaseAudioSource source{cloud, ntp, clock};
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random{7};
    DeviceIdentity identity{prefs, random};
    VenueVm vm{source, identity, prefs, clock};
    int notifications = 0;

    Fixture() {
        QObject::connect(&vm, &VenueVm::changed, [this] { ++notifications; });
        cloud.setFunctionHandler("validateBranchCode", [](const Json &request) {
            if (request.value("code", "") != "KOD-1")
                throw cloud::FunctionsError("not-found", std::nullopt);
            return Json{{"userId", "u1"}, {"branchId", "b1"}, {"branchName", "Kadıköy Şubesi"}};
        });
    }
    QString deviceId() { return runTask(identity.getOrCreate()); }
    void settle() {
        cloud.settle();
        clock.flush();
    }
    // Another computer holds the branch.
    void holdElsewhere() { cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}}); }
};

} // namespace

class VenueVmTest : public QObject {
    Q_OBJECT

private slots:
    void registerFailures_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("functionCalls");
        QTest::newRow("blanks only") << "   " << 0 << "Lütfen şube kodunu girin." << 0;
        QTest::newRow("unknown code") << "YOK" << 0 << "Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin." << 1;
        QTest::newRow("held by another computer") << "KOD-1" << 1 << heldText << 1;
        QTest::newRow("backend message") << "KOD-1" << 2 << "Kod kilitli." << 1;
        QTest::newRow("device id cannot be stored")
            << "KOD-1" << 3 << "Bağlantı hatası. İnternet bağlantınızı kontrol edin." << 1;
        QTest::newRow("answer without a branch id") << "KOD-1" << 4 << "Şube kodu doğrulanamadı." << 1;
        QTest::newRow("answer without an owner id") << "KOD-1" << 5 << "Şube kodu doğrulanamadı." << 1;
    }
    void registerFailures() {
        QFETCH(QString, code);
        QFETCH(int, fault);
        QFETCH(QString, error);
        QFETCH(int, functionCalls);
        Fixture f;
        if (fault == 1)
            f.holdElsewhere();
        if (fault == 2)
            f.cloud.failFunction("validateBranchCode",
                                 cloud::FunctionsError("internal", QStringLiteral("Kod kilitli.")));
        if (fault == 3)
            f.prefs.setFailWrites(true);
        if (fault == 4)
            f.cloud.setFunctionAnswer("validateBranchCode", Json{{"userId", "u1"}, {"branchId", ""}});
        if (fault == 5)
            f.cloud.setFunctionAnswer("validateBranchCode", Json{{"branchId", "b1"}});
        QVERIFY(!runTask(f.vm.registerVenue(code)));
        QCOMPARE(f.vm.error().value_or(QString()), error);
        QVERIFY(!f.vm.isLoading());
        QVERIFY(!f.vm.isRegistered());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.cloud.functionCalls().size(), functionCalls);
        if (fault != 1)
            QCOMPARE(f.cloud.value("presence"), Json()); // nothing was claimed
    }

    void registerStoresTheClaimedBranch() {
        Fixture f;
        QList<bool> loadingSeen;
        QObject::connect(&f.vm, &VenueVm::changed, [&] { loadingSeen << f.vm.isLoading(); });
        QVERIFY(runTask(f.vm.registerVenue("  KOD-1  ")));
        QCOMPARE(loadingSeen, (QList<bool>{true, false})); // notifies when it starts and when it ends
        QCOMPARE(f.vm.venue()->code, QStringLiteral("KOD-1"));
        QCOMPARE(f.vm.venue()->branchName, QStringLiteral("Kadıköy Şubesi"));
        QCOMPARE(*f.prefs.value(VenueVm::preferenceKey), f.vm.venue()->toStoredText());
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        f.settle();
        QCOMPARE(f.cloud.openValueListeners("presence/b1"), 1);
        QVERIFY(!f.vm.isBlocked());
    }

    void restoredBranchIsClaimedInTheBackground() {
        Fixture f;
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
        runTask(f.vm.loadPersisted());
        QCOMPARE(f.vm.venue(), std::optional<Venue>(stored));
        QVERIFY(!f.vm.isBlocked());
        f.settle();
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        QVERIFY(!f.vm.isBlocked());
    }

    void restoredBranchHeldElsewhereIsBlocked() {
        Fixture f;
        f.holdElsewhere();
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
        runTask(f.vm.loadPersisted());
        f.settle();
        QVERIFY(f.vm.isRegistered());
        QVERIFY(f.vm.isBlocked());
        QCOMPARE(f.vm.blockedMessage().value_or(QString()), heldText);

        // Retry after the other computer let go.
        f.cloud.setValue("presence/b1", Json());
        runTask(f.vm.retryClaim());
        QVERIFY(!f.vm.isBlocked());
        QVERIFY(!f.vm.blockedMessage());
    }

    void unreadableStoredBranchIsForgotten_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << "{kod";
        QTest::newRow("not an object") << "[1,2]";
        QTest::newRow("wrong kind") << R"({"code":1})";
        // An empty id would make the claim address every branch's presence at once.
        QTest::newRow("empty branch id") << R"({"code":"KOD-1","userId":"u1","branchId":""})";
        QTest::newRow("no owner id") << R"({"code":"KOD-1","branchId":"b1"})";
    }
    void unreadableStoredBranchIsForgotten() {
        QFETCH(QString, text);
        Fixture f;
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, text}});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored registration unreadable"));
        runTask(f.vm.loadPersisted());
        f.settle();
        QVERIFY(!f.vm.isRegistered());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.notifications, 0);
        QCOMPARE(f.cloud.value("presence"), Json());
    }

    void takeOverBlocksAtOnce() {
        Fixture f;
        QVERIFY(runTask(f.vm.registerVenue("KOD-1")));
        f.settle();
        f.holdElsewhere();
        f.settle();
        QVERIFY(f.vm.isBlocked());
        QCOMPARE(f.vm.blockedMessage().value_or(QString()), takenOverText);
        QCOMPARE(f.cloud.openValueListeners("presence/b1"), 0);
        f.clock.advance(1min);
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json("other")); // no re-claim
    }

    void lostPresenceIsReclaimedWithBackOff() {
        Fixture f;
        QVERIFY(runTask(f.vm.registerVenue("KOD-1")));
        f.settle();
        // The node vanishes and every claim after that fails at the database.
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        // Attempts at 1, 3, 7 and 15 s; nothing is blocked before the fifth refusal at 30 s.
        f.clock.advance(29s);
        f.settle();
        QVERIFY(!f.vm.isBlocked());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("claim failed"));
        f.clock.advance(1s);
        f.settle();
        QVERIFY(f.vm.isBlocked());
        QCOMPARE(f.vm.blockedMessage().value_or(QString()), takenOverText);
    }

    void reclaimSucceedsAndBackOffRestarts() {
        Fixture f;
        QVERIFY(runTask(f.vm.registerVenue("KOD-1")));
        f.settle();
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        // A second "released" while the timer is pending changes nothing.
        f.cloud.setValue("presence/b1", Json{{"connected", false}});
        f.settle();
        f.clock.advance(999ms);
        f.settle();
        QVERIFY(f.cloud.value("presence/b1").value("connected", false) == false);
        f.clock.advance(1ms);
        f.settle();
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        QVERIFY(!f.vm.isBlocked());
        // Released again: the first attempt comes after one second again.
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        f.clock.advance(1s);
        f.settle();
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
    }

    void reclaimDelays() {
        QCOMPARE(VenueVm::reclaimDelay(0), Duration(1s));
        QCOMPARE(VenueVm::reclaimDelay(3), Duration(8s));
        QCOMPARE(VenueVm::reclaimDelay(4), Duration(15s));
        QCOMPARE(VenueVm::reclaimDelay(9), Duration(15s));
        QCOMPARE(VenueVm::reclaimDelay(-1), Duration(1s));
    }

    void unregisterReleasesAndForgets() {
        Fixture f;
        QVERIFY(runTask(f.vm.registerVenue("KOD-1")));
        f.settle();
        runTask(f.vm.unregister());
        QVERIFY(!f.vm.isRegistered());
        QVERIFY(f.cloud.value("presence/b1").is_null());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.cloud.openValueListeners(), 0);

        Fixture g; // nothing registered: still removes the key and notifies
        runTask(g.vm.unregister());
        QCOMPARE(g.notifications, 1);
    }

    void disposedVmIgnoresLateResults() {
        auto f = std::make_unique<Fixture>();
        f->cloud.setFunctionDelay(5s);
        auto pending = f->vm.registerVenue("KOD-1");
        f->vm.dispose();
        f->clock.advance(5s);
        f->settle();
        QVERIFY(pending.isReady());
        QCOMPARE(f->cloud.openValueListeners(), 0);
    }

    // ---- device id ----------------------------------------------------------------------------------

    void deviceIdIsStableAndShared() {
        FakeClock clock;
        InMemoryPreferencesStore store;
        SlowPreferences slow(clock, store);
        SeededSecureRandom random(3);
        DeviceIdentity identity(slow, random);
        auto a = identity.getOrCreate();
        auto b = identity.getOrCreate(); // overlaps the first
        const QString first = runTask(std::move(a), 5s, [&] { clock.advance(50ms); });
        const QString second = runTask(std::move(b), 5s, [&] { clock.advance(50ms); });
        QCOMPARE(second, first);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch());
        QCOMPARE(random.calls(), 1);
        QCOMPARE(store.value(DeviceIdentity::preferenceKey), std::optional<QString>(first));
        QCOMPARE(runTask(identity.getOrCreate(), 5s, [&] { clock.advance(50ms); }), first); // held

        // A restart reads the stored id.
        SeededSecureRandom other(99);
        DeviceIdentity restarted(store, other);
        QCOMPARE(runTask(restarted.getOrCreate()), first);
        QCOMPARE(other.calls(), 0);
    }

    void failedFirstCallLetsTheNextTry() {
        InMemoryPreferencesStore store;
        store.setFailWrites(true);
        SeededSecureRandom random(3);
        DeviceIdentity identity(store, random);
        QVERIFY_THROWS_EXCEPTION(prefs::PreferencesError, runTask(identity.getOrCreate()));
        store.setFailWrites(false);
        QCOMPARE(runTask(identity.getOrCreate()).size(), 32);
    }
};

QTEST_GUILESS_MAIN(VenueVmTest)
#include "test_venue_vm.moc"
