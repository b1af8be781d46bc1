// The registered branch: registration, the stored branch, the claim and its re-claim back-off, and the
// device id it claims with.
#include "app/services/device_identity.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "tests/support/shop.h"

#include <QLoggingCategory>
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

// A branch whose code is KOD-1, nothing registered yet.
ShopOptions unregistered() {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    return o;
}

struct Fixture : Shop {
    int notifications = 0;

    Fixture() : Shop(unregistered()) {
        QObject::connect(&venueVm, &VenueVm::changed, [this] { ++notifications; });
    }
    ~Fixture() override { QLoggingCategory::setFilterRules(QString()); }
    QString deviceId() { return runTask(identity.getOrCreate()); }
    // Claims of the branch called so far (each is one transaction on the presence record).
    int claims() const { return cloud.databaseCalls(FakeCloud::DatabaseOp::Transaction); }
    // Every claim failing for lack of connection logs a warning; these tests make dozens of them.
    void quietClaimFailures() { QLoggingCategory::setFilterRules(QStringLiteral("dalvira.gateway.warning=false")); }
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
        QVERIFY(!runTask(f.venueVm.registerVenue(code)));
        QCOMPARE(f.venueVm.error().value_or(QString()), error);
        QVERIFY(!f.venueVm.isLoading());
        QVERIFY(!f.venueVm.isRegistered());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.cloud.functionCalls().size(), functionCalls);
        if (fault != 1)
            QCOMPARE(f.cloud.value("presence"), Json()); // nothing was claimed
    }

    void registerStoresTheClaimedBranch() {
        Fixture f;
        QList<bool> loadingSeen;
        QObject::connect(&f.venueVm, &VenueVm::changed, [&] { loadingSeen << f.venueVm.isLoading(); });
        QVERIFY(runTask(f.venueVm.registerVenue("  KOD-1  ")));
        QCOMPARE(loadingSeen, (QList<bool>{true, false})); // notifies when it starts and when it ends
        QCOMPARE(f.venueVm.venue()->code, QStringLiteral("KOD-1"));
        QCOMPARE(f.venueVm.venue()->branchName, QStringLiteral("Kadıköy Şubesi"));
        QCOMPARE(*f.prefs.value(VenueVm::preferenceKey), f.venueVm.venue()->toStoredText());
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        f.settle();
        QCOMPARE(f.cloud.openValueListeners("presence/b1"), 1);
        QVERIFY(!f.venueVm.isBlocked());
    }

    void restoredBranchIsClaimedInTheBackground() {
        Fixture f;
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
        runTask(f.venueVm.loadPersisted());
        QCOMPARE(f.venueVm.venue(), std::optional<Venue>(stored));
        QVERIFY(!f.venueVm.isBlocked());
        f.settle();
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        QVERIFY(!f.venueVm.isBlocked());
    }

    void restoredBranchHeldElsewhereIsBlocked() {
        Fixture f;
        f.holdElsewhere();
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
        runTask(f.venueVm.loadPersisted());
        f.settle();
        QVERIFY(f.venueVm.isRegistered());
        QVERIFY(f.venueVm.isBlocked());
        QCOMPARE(f.venueVm.blockedMessage().value_or(QString()), heldText);

        // Retry after the other computer let go.
        f.cloud.setValue("presence/b1", Json());
        runTask(f.venueVm.retryClaim());
        QVERIFY(!f.venueVm.isBlocked());
        QVERIFY(!f.venueVm.blockedMessage());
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
        runTask(f.venueVm.loadPersisted());
        f.settle();
        QVERIFY(!f.venueVm.isRegistered());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.notifications, 0);
        QCOMPARE(f.cloud.value("presence"), Json());
    }

    void takeOverBlocksAtOnce() {
        Fixture f;
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
        f.settle();
        f.holdElsewhere();
        f.settle();
        QVERIFY(f.venueVm.isBlocked());
        QCOMPARE(f.venueVm.blockedMessage().value_or(QString()), takenOverText);
        QCOMPARE(f.cloud.openValueListeners("presence/b1"), 0);
        f.clock.advance(1min);
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json("other")); // no re-claim
    }

    // The presence record vanishes and the connection is gone: every re-claim fails for lack of connection.
    // Attempt k comes at the table's time after the loss, never earlier, and none of them blocks.
    void reclaimBackOff_data() {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("atSeconds");
        QTest::newRow("1st, after 1 s") << 1 << 1;
        QTest::newRow("2nd, 2 s later") << 2 << 3;
        QTest::newRow("3rd, 4 s later") << 3 << 7;
        QTest::newRow("4th, 8 s later") << 4 << 15;
        QTest::newRow("5th, 15 s later") << 5 << 30;
        QTest::newRow("6th, 30 s later") << 6 << 60;
        QTest::newRow("7th, 30 s later") << 7 << 90;
        QTest::newRow("12th, still every 30 s") << 12 << 240;
    }
    void reclaimBackOff() {
        QFETCH(int, attempt);
        QFETCH(int, atSeconds);
        Fixture f;
        f.quietClaimFailures();
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
        f.settle();
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        const int before = f.claims();
        f.clock.advance(std::chrono::seconds(atSeconds) - 1ms);
        f.settle();
        QCOMPARE(f.claims() - before, attempt - 1);
        f.clock.advance(1ms);
        f.settle();
        QCOMPARE(f.claims() - before, attempt);
        QVERIFY(!f.venueVm.isBlocked());
        QCOMPARE(f.notifications, 2); // the registration's start and end only
    }

    // A network blip of any length: re-claims fail for lack of connection, then one gets through. The computer
    // is never blocked, and once the claim is back the branch is watched again.
    void blipOfFailedReclaimsNeverBlocks_data() {
        QTest::addColumn<int>("failures");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
        QTest::newRow("five (the old limit)") << 5;
        QTest::newRow("six") << 6;
        QTest::newRow("twenty") << 20;
    }
    void blipOfFailedReclaimsNeverBlocks() {
        QFETCH(int, failures);
        Fixture f;
        f.quietClaimFailures();
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
        f.settle();
        bool everBlocked = false;
        QObject::connect(&f.venueVm, &VenueVm::changed, [&] { everBlocked |= f.venueVm.isBlocked(); });
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        const int before = f.claims();
        for (int second = 0; f.claims() - before < failures && second < 30 * failures; ++second) {
            f.clock.advance(1s);
            f.settle();
        }
        QCOMPARE(f.claims() - before, failures);
        QVERIFY(!f.venueVm.isBlocked());
        f.cloud.clearFailures();
        f.clock.advance(30s); // the longest wait between two attempts
        f.settle();
        QCOMPARE(f.claims() - before, failures + 1);
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
        QCOMPARE(f.cloud.openValueListeners("presence/b1"), 1);
        QVERIFY(!f.venueVm.isBlocked());
        QVERIFY(!everBlocked);
        // Held again: no more attempts.
        f.clock.advance(5min);
        f.settle();
        QCOMPARE(f.claims() - before, failures + 1);
    }

    // Start-up while the network is down: the stored branch is not blocked and its claim is tried again and
    // again; once the network is back the claim gets through, or, if another computer took the branch
    // meanwhile, that refusal blocks with its own message.
    void startUpWithoutConnection_data() {
        QTest::addColumn<bool>("takenMeanwhile");
        QTest::newRow("branch still free") << false;
        QTest::newRow("taken by another computer meanwhile") << true;
    }
    void startUpWithoutConnection() {
        QFETCH(bool, takenMeanwhile);
        Fixture f;
        f.quietClaimFailures();
        f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        runTask(f.venueVm.loadPersisted());
        f.settle();
        QCOMPARE(f.claims(), 1);
        QVERIFY(f.venueVm.isRegistered());
        QVERIFY(!f.venueVm.isBlocked());
        QVERIFY(!f.venueVm.blockedMessage());
        // Ten minutes without a connection: 1, 3, 7, 15, 30 s, then every 30 s: 24 attempts in all.
        f.clock.advance(10min);
        f.settle();
        QCOMPARE(f.claims(), 1 + 5 + (600 - 30) / 30);
        QVERIFY(!f.venueVm.isBlocked());

        if (takenMeanwhile)
            f.holdElsewhere();
        f.cloud.clearFailures();
        f.clock.advance(30s);
        f.settle();
        QCOMPARE(f.venueVm.isBlocked(), takenMeanwhile);
        if (takenMeanwhile) {
            QCOMPARE(f.venueVm.blockedMessage().value_or(QString()), heldText);
            QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json("other"));
        } else {
            QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
            QCOMPARE(f.cloud.openValueListeners("presence/b1"), 1);
        }
        // Either way the attempts stop: held, or blocked until staff retry.
        const int settled = f.claims();
        f.clock.advance(5min);
        f.settle();
        QCOMPARE(f.claims(), settled);
    }

    // Staff retry a branch that was taken over while the network is down: it stays blocked, says why, and is
    // not claimed in the background.
    void retryWithoutConnectionStaysBlocked() {
        Fixture f;
        f.quietClaimFailures();
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
        f.settle();
        f.holdElsewhere();
        f.settle();
        QVERIFY(f.venueVm.isBlocked());
        f.cloud.failDatabase(FakeCloud::DatabaseOp::Transaction, cloud::DatabaseError("disconnected", std::nullopt));
        runTask(f.venueVm.retryClaim());
        QVERIFY(f.venueVm.isBlocked());
        QCOMPARE(f.venueVm.blockedMessage().value_or(QString()),
                 QStringLiteral("Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin."));
        const int claims = f.claims();
        f.clock.advance(5min);
        f.settle();
        QCOMPARE(f.claims(), claims);
    }

    // Staff change the branch while a claim of it is still under way (the fake holds the claim open): the
    // claim that completes afterwards lets go of the branch, nothing watches it and nothing claims it again.
    void unregisterWinsOverClaimInFlight_data() {
        QTest::addColumn<QString>("claim");
        QTest::newRow("the claim at start-up") << "startup";
        QTest::newRow("staff pressed retry") << "retry";
        QTest::newRow("a re-claim after the presence was lost") << "reclaim";
    }
    void unregisterWinsOverClaimInFlight() {
        QFETCH(QString, claim);
        Fixture f;
        if (claim == QLatin1String("startup")) {
            f.prefs = InMemoryPreferencesStore({{VenueVm::preferenceKey, stored.toStoredText()}});
            f.cloud.holdTransactions();
            runTask(f.venueVm.loadPersisted());
        } else {
            QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
            f.settle();
            if (claim == QLatin1String("retry")) {
                f.holdElsewhere(); // taken over, then the other computer lets go
                f.settle();
                QVERIFY(f.venueVm.isBlocked());
                f.cloud.setValue("presence/b1", Json());
                f.cloud.holdTransactions();
                utils::startDetached(f.venueVm.retryClaim(), QStringLiteral("retry"));
            } else {
                f.cloud.holdTransactions();
                f.cloud.setValue("presence/b1", Json());
                f.settle();
                f.clock.advance(1s);
            }
        }
        f.settle();
        QCOMPARE(f.cloud.heldTransactions(), 1);

        runTask(f.venueVm.unregister(), 5s, [&f] { f.settle(); });
        QVERIFY(!f.venueVm.isRegistered());
        f.cloud.releaseTransactions();
        f.settle();
        QCOMPARE(f.cloud.heldTransactions(), 0);
        QCOMPARE(f.cloud.value("presence/b1"), Json());
        QCOMPARE(f.cloud.openValueListeners(), 0);
        QVERIFY(!f.venueVm.isRegistered());
        QVERIFY(!f.venueVm.isBlocked());

        // Nothing re-arms: no claim, no watch, however long the program runs.
        const int claims = f.claims();
        f.clock.advance(10min);
        f.settle();
        QCOMPARE(f.claims(), claims);
        QCOMPARE(f.cloud.value("presence/b1"), Json());
        QCOMPARE(f.cloud.openValueListeners(), 0);
        QVERIFY(!f.venueVm.isRegistered());
    }

    void reclaimSucceedsAndBackOffRestarts() {
        Fixture f;
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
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
        QVERIFY(!f.venueVm.isBlocked());
        // Released again: the first attempt comes after one second again.
        f.cloud.setValue("presence/b1", Json());
        f.settle();
        f.clock.advance(1s);
        f.settle();
        QCOMPARE(f.cloud.value("presence/b1")["deviceId"], Json(f.deviceId().toStdString()));
    }

    void reclaimDelays_data() {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("seconds");
        QTest::newRow("none failed") << 0 << 1;
        QTest::newRow("negative") << -1 << 1;
        QTest::newRow("one") << 1 << 2;
        QTest::newRow("two") << 2 << 4;
        QTest::newRow("three") << 3 << 8;
        QTest::newRow("four") << 4 << 15;
        QTest::newRow("five") << 5 << 30;
        QTest::newRow("many") << 1000 << 30;
    }
    void reclaimDelays() {
        QFETCH(int, attempts);
        QFETCH(int, seconds);
        QCOMPARE(VenueVm::reclaimDelay(attempts), Duration(std::chrono::seconds(seconds)));
    }

    void unregisterReleasesAndForgets() {
        Fixture f;
        QVERIFY(runTask(f.venueVm.registerVenue("KOD-1")));
        f.settle();
        runTask(f.venueVm.unregister());
        QVERIFY(!f.venueVm.isRegistered());
        QVERIFY(f.cloud.value("presence/b1").is_null());
        QVERIFY(!f.prefs.value(VenueVm::preferenceKey));
        QCOMPARE(f.cloud.openValueListeners(), 0);

        Fixture g; // nothing registered: still removes the key and notifies
        runTask(g.venueVm.unregister());
        QCOMPARE(g.notifications, 1);
    }

    void disposedVmIgnoresLateResults() {
        auto f = std::make_unique<Fixture>();
        f->cloud.setFunctionDelay(5s);
        auto pending = f->venueVm.registerVenue("KOD-1");
        f->venueVm.dispose();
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
