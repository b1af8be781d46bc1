// The start-up steps and the window frame over fakes: the first screen follows the stored registration, and
// the update checks that start after the first frame turn releases into dialogs.
#include "app/router/player_shell.h"
#include "app/view/app_window.h"
#include "app/view/player_page.h"
#include "app/view/player_parts.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/music_vm.h"
#include "tests/support/app_test_peer.h"
#include "tests/support/fixed_app_info.h"
#include "tests/support/recording_url_opener.h"
#include "tests/support/screenshot.h"
#include "tests/support/shop.h"
#include "tests/ui/layout_check.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// The platform the application starts on: the shop's fakes with an empty backend, which the tests fill.
struct Platform : Shop {
    FixedAppInfo appInfo{QStringLiteral("1.4.2")};
    RecordingUrlOpener opener;
    // Members are initialised in declaration order, so releases must follow the Shop base and
    // updateChecker must follow releases, appInfo and prefs; reordering these lines would hand
    // them members not yet built.
    AppReleaseService releases{cloud.firestore()};
    AppUpdateChecker updateChecker{releases, appInfo, prefs};
    std::unique_ptr<RunningApp> app;

    Platform() : Shop(ShopOptions{.seed = 3, .documents = false}) {
        // Plays wait for the test until it says otherwise.
        players.setPlayMode(FakeAudioPlayer::PlayMode::waitForTest);
    }
    // Resetting app here destroys the running application before the other members and the Shop
    // base whose fakes were given to it through ports().
    ~Platform() override { app.reset(); }

    // Bundles the Shop's fakes with appInfo and opener into the AppPlatform that runApp receives;
    // start() builds a fresh one on each call.
    AppPlatform ports() {
        return AppPlatform{clock, cloud, ntp, prefs, random, appInfo, opener, players, cache, keepAwake};
    }
    void pump() { settle(); }
    void start(bool autostart = false) {
        // runTask gives runApp up to 5 s and calls pump while it waits, so the fake backend's
        // answers reach start-up; autostart is passed on unchanged.
        app = runTask(runApp(ports(), UpdateServices{updateChecker}, autostart), 5s, [this] { pump(); });
        QVERIFY(QTest::qWaitForWindowExposed(app->window.get()));
        // repaint() draws the first frame at once, and the pump after it lets the work queued
        // behind that frame, such as the update checks, begin before the test goes on.
        app->window->repaint();
        pump();
    }
    void publish(const std::string &id, const std::string &version, bool mandatory) {
        // Each call writes one release document under appManager/<id> with this platform's name,
        // so releases published with different ids all stay in the backend.
        cloud.setDocument(QStringLiteral("appManager/") + QString::fromStdString(id),
                          Json{{"platform", AppReleaseService::platformName.toStdString()},
                               {"version", version},
                               {"isMandatory", mandatory},
                               {"downloadUrl", "https://example.com/dalvira.deb"}});
        // Pumping lets the update checker react to the new document before the test counts
        // dialogs.
        pump();
    }
    // Only visible overlays count; an overlay that has been closed but is still a child of the
    // window is left out.
    QList<view::ModalOverlay *> dialogs() const {
        QList<view::ModalOverlay *> shown;
        for (auto *overlay : app->window->findChildren<view::ModalOverlay *>())
            if (overlay->isVisible())
                shown << overlay;
        return shown;
    }
};

// Searches root and all its descendants for the first visible QPushButton whose text matches
// exactly, and returns nullptr when none does; passing a dialog's overlay keeps the search to that
// dialog's buttons.
QPushButton *buttonNamed(QWidget *root, const QString &text) {
    for (auto *button : root->findChildren<QPushButton *>())
        if (button->text() == text && button->isVisible())
            return button;
    return nullptr;
}

} // namespace

class AppTest : public QObject {
    Q_OBJECT

private slots:
    // The theme is applied once before any slot runs, so sizes and fonts match the real
    // application.
    void initTestCase() { view::applyTheme(*qApp); }

    void startsOnTheScreenOfTheStoredRegistration() {
        QCOMPARE(appVersionLabel(QStringLiteral("1.4.2")), QStringLiteral("v1.4.2"));
        Platform p;
        p.start();
        QCOMPARE(p.app->window->windowTitle(), QStringLiteral("Dalvira Şube"));
        QCOMPARE(p.app->window->router().location(), QStringLiteral("/register"));
        saveScreenshot(p.app->window.get(), QStringLiteral("app_first_screen"));

        // A second platform with the registration written to prefs before start(): with empty
        // prefs the first screen is /register, and with a stored venue it is /player.
        Platform stored;
        const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", false};
        runTask(stored.prefs.write(VenueVm::preferenceKey, venue.toStoredText()));
        stored.start();
        QVERIFY(stored.app->venueVm->isRegistered());
        QCOMPARE(stored.app->window->router().location(), QStringLiteral("/player"));
    }

    void autostartPressesStartOnceTheDayHasLoaded() {
        Platform p;
        // Overrides the constructor's waitForTest so playback begins at once and isRunning and
        // nowPlaying can be read right after start.
        p.players.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        p.cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", "https://cdn/A"}});
        p.cloud.setDocument("users/u1/branches/b1", Json{{"planId", "p1"}});
        Json plan;
        plan["allDaysPlaylists"] = Json::array(
            {Json{{"playlist", {{"playlistId", "m"}}}, {"startTimeMs", 9 * 3600000}, {"durationMs", 3600000}}});
        p.cloud.setDocument("users/u1/plans/p1", plan);
        p.cloud.setDocument(
            "users/u1/playlists/m",
            Json{{"id", "m"},
                 {"entries", Json::array({Json{{"item", {{"id", "A"}, {"title", "A"}, {"duration", "3:00"}}},
                                               {"startTimeMs", 0}}})}});
        p.cloud.setDocument("songs/A", Json::object());
        const Venue venue{"KOD-1", "u1", "b1", "Şube", "p1", "Plan", false};
        runTask(p.prefs.write(VenueVm::preferenceKey, venue.toStoredText()));
        p.start(true);
        auto *shell = qobject_cast<PlayerShell *>(p.app->window->router().currentPage());
        QVERIFY(shell);
        QVERIFY(shell->playerVm().isRunning());
        QCOMPARE(shell->playerVm().nowPlaying()->id, QStringLiteral("A"));
        // Once only: staff may stop it and it stays stopped.
        QTest::mouseClick(shell->page()->statusPanel()->stopButton(), Qt::LeftButton);
        p.pump();
        QVERIFY(!shell->playerVm().isRunning());
        // Ten seconds on with the player stopped: autostart does not press Start a second time.
        p.clock.advance(10s);
        p.pump();
        QVERIFY(!shell->playerVm().isRunning());
    }

    // The real window at its minimum size: the player screen of a registered branch, nothing cut.
    void windowWorksAtItsMinimumSize() {
        Platform p;
        // Permission to change songs, an 80-character title and a long branch name give the widest
        // texts this screen is checked with.
        p.cloud.setDocument("users/u1/branches/b1", Json{{"planId", "p1"}, {"canChangePlaylistSongs", true}});
        Json plan;
        plan["allDaysPlaylists"] = Json::array(
            {Json{{"playlist", {{"playlistId", "m"}}}, {"startTimeMs", 9 * 3600000}, {"durationMs", 3600000}}});
        p.cloud.setDocument("users/u1/plans/p1", plan);
        p.cloud.setDocument(
            "users/u1/playlists/m",
            Json{{"id", "m"},
                 {"entries", Json::array({Json{{"item",
                                                {{"id", "A"},
                                                 {"title", "İstanbul’un Işıkları Altında Çağlayan Gönüllerin Şarkısı — "
                                                           "Özel Uzun Sürüm Kaydı"},
                                                 {"duration", "3:00"}}},
                                               {"startTimeMs", 0}}})}});
        const Venue venue{"KOD-1", "u1", "b1", "Kadıköy Bağdat Caddesi Göztepe Şubesi", "p1", "Plan", true};
        runTask(p.prefs.write(VenueVm::preferenceKey, venue.toStoredText()));
        p.start();
        auto *window = p.app->window.get();
        QCOMPARE(window->minimumSize(), view::minimumWindowSize);
        window->resize(view::minimumWindowSize);
        p.pump();
        // Comparing the size after the resize shows no layout's minimum pushed the window past
        // minimumWindowSize.
        QCOMPARE(window->size(), view::minimumWindowSize);
        QCOMPARE(window->router().location(), QStringLiteral("/player"));
        const QStringList cut = cutWidgets(window);
        // On failure every cut widget that cutWidgets found is printed, one per line.
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(window, QStringLiteral("app_player_minimum"));
    }

    void updateResultsBecomeDialogs() {
        Platform p;
        p.start();
        // The checks must already be running before any release is published, so every dialog
        // below comes from a published result.
        QVERIFY(SorvaneClientAppTestPeer::updateChecksStarted(*p.app->window));
        QVERIFY(p.dialogs().isEmpty());

        // An optional release: one dialog, not two while it is open.
        p.publish("r1", "1.5.0", false);
        QCOMPARE(p.dialogs().size(), 1);
        p.publish("r2", "1.5.1", false);
        QCOMPARE(p.dialogs().size(), 1);
        QTest::mouseClick(buttonNamed(p.dialogs().first(), QStringLiteral("Şimdi Değil")), Qt::LeftButton);
        p.pump();
        QVERIFY(p.dialogs().isEmpty());

        // Closed without silencing: the next result offers it again.
        p.publish("r3", "1.5.0", false);
        QCOMPARE(p.dialogs().size(), 1);
        QTest::mouseClick(buttonNamed(p.dialogs().first(), QStringLiteral("Şimdi Değil")), Qt::LeftButton);
        p.pump();

        // A mandatory release is shown once per run, above everything.
        p.publish("r4", "2.0.0", true);
        // The optional dialog was closed just before, so this one dialog is the mandatory one; r5
        // adds no second.
        QCOMPARE(p.dialogs().size(), 1);
        p.publish("r5", "2.0.1", true);
        QCOMPARE(p.dialogs().size(), 1);
        QCOMPARE(p.dialogs().first()->objectName(), QStringLiteral("mandatoryUpdateDialog"));

        // A link the desktop cannot open: the window says so at its bottom, and the dialog stays.
        p.opener.setOutcome(RecordingUrlOpener::Outcome::fail);
        QTest::mouseClick(buttonNamed(p.dialogs().first(), QStringLiteral("Şimdi Güncelle")), Qt::LeftButton);
        p.pump();
        // One recorded open shows the click reached the opener exactly once, even though opening
        // failed.
        QCOMPARE(p.opener.opened().size(), 1);
        auto *toast = p.app->window->findChild<view::Toast *>();
        QVERIFY(toast && toast->isVisible());
        QCOMPARE(toast->text(), QStringLiteral("İndirme linki açılamadı."));
        QCOMPARE(p.dialogs().size(), 1);
    }
};

// QTEST_MAIN creates the QApplication and runs the private slots in the order they are declared.
QTEST_MAIN(AppTest)
#include "test_app.moc"
