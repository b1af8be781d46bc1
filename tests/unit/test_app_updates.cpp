// Maintenance flag, release records, the update check, version comparison and the update view model that opens
// a release's download link.
#include "app/services/app_update_checker.h"
#include "app/utils/version_utils.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/update_vm.h"
#include "core/async.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fixed_app_info.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_url_opener.h"
#include "tests/support/run_task.h"
#include "tests/support/stream_recorder.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

template <typename T> using Collector = StreamRecorder<T>;

Json release(const char *version, bool mandatory = false, const char *platform = "linux") {
    return Json{{"platform", platform},
                {"isActive", true},
                {"version", version},
                {"isMandatory", mandatory},
                {"downloadUrl", std::string("https://example.com/") + version}};
}

// A browser that takes a second of the fake clock to come up, and then opens the link or fails.
class SlowUrlOpener final : public url_opener::UrlOpener {
public:
    explicit SlowUrlOpener(FakeClock &clock) : _clock(clock) {}
    QCoro::Task<bool> open(QUrl url) override {
        opened.append(url);
        const bool failing = fails;
        co_await _clock.sleep(1s);
        if (failing)
            throw url_opener::OpenError("no browser");
        co_return true;
    }

    QList<QUrl> opened;
    bool fails = false;

private:
    FakeClock &_clock;
};

} // namespace

Q_DECLARE_METATYPE(dalvira::test::RecordingUrlOpener::Outcome)

class AppUpdatesTest : public QObject {
    Q_OBJECT

private slots:
    void compare_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("result");
        QTest::newRow("trailing zero") << "1.2"
                                       << "1.2.0" << 0;
        QTest::newRow("numeric not textual") << "1.10"
                                             << "1.9" << 1;
        QTest::newRow("letters count as zero") << "1.2.a"
                                               << "1.2" << 0;
        QTest::newRow("whole numbers") << "2"
                                       << "10" << -1;
        QTest::newRow("patch") << "1.4.2"
                               << "1.4.3" << -1;
        QTest::newRow("empty") << ""
                               << "0" << 0;
        QTest::newRow("huge part") << "1.99999999999999999999"
                                   << "1.1" << -1; // not an integer: 0
    }
    void compare() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, result);
        QCOMPARE(compareVersions(a, b), result);
        QCOMPARE(compareVersions(b, a), -result);
    }

    void maintenanceFlagFollowsTheDocument() {
        FakeClock clock;
        FakeCloud cloud(clock);
        MaintenanceVm vm(cloud.firestore());
        int notifications = 0;
        QObject::connect(&vm, &MaintenanceVm::changed, [&] { ++notifications; });
        cloud.settle();
        QVERIFY(!vm.isUnderMaintenance()); // no document
        QCOMPARE(notifications, 1);
        cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", true}});
        cloud.settle();
        QVERIFY(vm.isUnderMaintenance());
        cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", true}, {"other", 1}});
        cloud.settle();
        QCOMPARE(notifications, 3); // the same value notifies again
        cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", "yes"}});
        cloud.settle();
        QVERIFY(vm.isUnderMaintenance()); // an unreadable flag keeps the last value
        QCOMPARE(notifications, 3);
        cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", nullptr}});
        cloud.settle();
        QVERIFY(!vm.isUnderMaintenance());
        vm.dispose();
        QCOMPARE(cloud.openListeners(), 0);
    }

    void latestRelease() {
        auto snap = [](std::initializer_list<std::pair<const char *, Json>> docs) {
            cloud::QuerySnapshot s;
            for (const auto &[id, data] : docs)
                s.documents.append({QStringLiteral("appManager/") + id, id, true, data});
            return s;
        };
        // The document id stands in for a missing platform.
        QCOMPARE(AppReleaseService::latestFor(snap({{"linux", Json{{"version", "1.0.0"}}}}))->version, "1.0.0");
        // An inactive newer release loses to an active older one; other platforms are ignored.
        Json off = release("3.0.0");
        off["isActive"] = false;
        QCOMPARE(AppReleaseService::latestFor(
                     snap({{"a", off}, {"b", release("2.0.0")}, {"c", release("9.0", false, "macos")}}))
                     ->version,
                 "2.0.0");
        // Equal versions: the earlier document wins.
        const auto first = AppReleaseService::latestFor(snap({{"a", release("2.0", true)}, {"b", release("2.0.0")}}));
        QVERIFY(first->isMandatory);
        QCOMPARE(first->downloadUrl, "https://example.com/2.0");
        // No version: ignored.
        QVERIFY(!AppReleaseService::latestFor(snap({{"a", Json{{"platform", "linux"}}}})));
        QCOMPARE(AppReleaseService::platformName, QStringLiteral("linux"));
        // A field of the wrong kind fails the whole snapshot.
        QVERIFY_THROWS_EXCEPTION(TypeError, AppReleaseService::latestFor(snap({{"a", Json{{"version", 2}}}})));
    }

    void updateCheck_data() {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<int>("status");
        QTest::newRow("mandatory newer") << "1.4.2"
                                         << "1.4.3" << true << "" << int(AppUpdateStatus::forceUpdate);
        QTest::newRow("mandatory same") << "1.4.2"
                                        << "1.4.2" << true << "" << int(AppUpdateStatus::upToDate);
        QTest::newRow("optional newer") << "1.4.2"
                                        << "1.5" << false << "" << int(AppUpdateStatus::updateAvailable);
        QTest::newRow("optional dismissed") << "1.4.2"
                                            << "1.5" << false << "1.5" << int(AppUpdateStatus::upToDate);
        QTest::newRow("higher than dismissed") << "1.4.2"
                                               << "1.6" << false << "1.5" << int(AppUpdateStatus::updateAvailable);
        QTest::newRow("mandatory though dismissed") << "1.4.2"
                                                    << "1.5" << true << "1.5" << int(AppUpdateStatus::forceUpdate);
        QTest::newRow("installed is newer") << "2.0"
                                            << "1.9" << false << "" << int(AppUpdateStatus::upToDate);
    }
    void updateCheck() {
        QFETCH(QString, installed);
        QFETCH(QString, version);
        QFETCH(bool, mandatory);
        QFETCH(QString, dismissed);
        QFETCH(int, status);
        FakeClock clock;
        FakeCloud cloud(clock);
        FixedAppInfo app(installed);
        InMemoryPreferencesStore prefs;
        if (!dismissed.isEmpty())
            prefs = InMemoryPreferencesStore({{AppUpdateChecker::dismissedKey, dismissed}});
        cloud.setDocument("appManager/r1", release(version.toUtf8().constData(), mandatory));
        AppReleaseService releases(cloud.firestore());
        AppUpdateChecker checker(releases, app, prefs);
        Collector<AppUpdateCheckResult> c(checker.watch());
        cloud.settle();
        QCOMPARE(c.values.size(), 1);
        QCOMPARE(int(c.values[0].status), status);
        QCOMPARE(c.values[0].release.has_value(), status != int(AppUpdateStatus::upToDate));
    }

    void dismissSilencesThatVersionOnly() {
        FakeClock clock;
        FakeCloud cloud(clock);
        FixedAppInfo app("1.0");
        InMemoryPreferencesStore prefs;
        cloud.setDocument("appManager/r1", release("1.1"));
        AppReleaseService releases(cloud.firestore());
        AppUpdateChecker checker(releases, app, prefs);
        Collector<AppUpdateCheckResult> c(checker.watch());
        cloud.settle();
        runTask(checker.dismissOptionalUpdate("1.1"));
        cloud.setDocument("appManager/r1", release("1.1")); // any change produces a new result
        cloud.settle();
        cloud.setDocument("appManager/r2", release("1.2"));
        cloud.settle();
        QCOMPARE(c.values.size(), 3);
        QCOMPARE(c.values[0].status, AppUpdateStatus::updateAvailable);
        QCOMPARE(c.values[1].status, AppUpdateStatus::upToDate);
        QCOMPARE(c.values[2].status, AppUpdateStatus::updateAvailable);
        QCOMPARE(c.values[2].release->version, QStringLiteral("1.2"));
        // A broken snapshot gives no result; later ones still do.
        cloud.setDocument("appManager/r3", Json{{"version", 3}});
        cloud.settle();
        QCOMPARE(c.errors.size(), 1);
        cloud.deleteDocument("appManager/r3");
        cloud.settle();
        QCOMPARE(c.values.size(), 4);
    }

    // Only an opener that fails with an error leaves the Turkish message; an empty or unparsable link never
    // reaches the opener, and a link the opener refuses without an error is not a failure.
    void openDownload_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<RecordingUrlOpener::Outcome>("outcome");
        QTest::addColumn<int>("opened");
        QTest::addColumn<QString>("error");
        using Outcome = RecordingUrlOpener::Outcome;
        QTest::newRow("empty") << "" << Outcome::fail << 0 << QString();
        QTest::newRow("unparsable") << "http://[::1" << Outcome::fail << 0 << QString();
        QTest::newRow("opened") << "https://example.com/x" << Outcome::open << 1 << QString();
        QTest::newRow("refused") << "ftp://example.com/x" << Outcome::refuse << 1 << QString();
        QTest::newRow("fails") << "https://example.com/x" << Outcome::fail << 1 << "İndirme linki açılamadı.";
    }
    void openDownload() {
        QFETCH(QString, url);
        QFETCH(RecordingUrlOpener::Outcome, outcome);
        QFETCH(int, opened);
        QFETCH(QString, error);
        RecordingUrlOpener opener;
        opener.setOutcome(outcome);
        UpdateVm vm(opener);
        QList<bool> openingAtNotice;
        connect(&vm, &UpdateVm::changed, &vm, [&] { openingAtNotice << vm.isOpening(); });
        runTask(vm.openDownload(url));
        QCOMPARE(opener.opened().size(), opened);
        if (opened)
            QCOMPARE(opener.opened().first(), QUrl(url));
        QCOMPARE(vm.downloadError().value_or(QString()), error);
        QVERIFY(!vm.isOpening());
        // A link that reaches the opener notifies when the attempt starts and when it ends; one that does not,
        // once.
        QCOMPARE(openingAtNotice, opened ? QList<bool>({true, false}) : QList<bool>({false}));
    }

    // A failure stands until the next attempt starts; a click while the browser comes up is not a second attempt;
    // a view model disposed while the browser comes up is left alone.
    void attemptsFollowOneAnother() {
        FakeClock clock;
        SlowUrlOpener opener(clock);
        opener.fails = true;
        UpdateVm vm(opener);
        utils::startDetached(vm.openDownload(QStringLiteral("https://example.com/a")), QStringLiteral("a"));
        QVERIFY(vm.isOpening());
        utils::startDetached(vm.openDownload(QStringLiteral("https://example.com/b")), QStringLiteral("b"));
        clock.advance(1s);
        QCOMPARE(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/a"))});
        QCOMPARE(vm.downloadError(), std::optional<QString>(UpdateVm::downloadFailedText));
        QVERIFY(!vm.isOpening());

        opener.fails = false;
        utils::startDetached(vm.openDownload(QStringLiteral("https://example.com/b")), QStringLiteral("b"));
        QVERIFY(vm.isOpening());
        QVERIFY(!vm.downloadError());
        clock.advance(1s);
        QCOMPARE(opener.opened.size(), 2);
        QVERIFY(!vm.downloadError());
        QVERIFY(!vm.isOpening());

        opener.fails = true;
        auto disposed = std::make_unique<UpdateVm>(opener);
        int notices = 0;
        connect(disposed.get(), &UpdateVm::changed, this, [&] { ++notices; });
        utils::startDetached(disposed->openDownload(QStringLiteral("https://example.com/c")), QStringLiteral("c"));
        disposed.reset();
        clock.advance(1s);
        QCOMPARE(opener.opened.size(), 3);
        QCOMPARE(notices, 1);
    }
};

QTEST_GUILESS_MAIN(AppUpdatesTest)
#include "test_app_updates.moc"
