// The player screen over the real view models and engine, with the backend in memory and scripted audio
// players: coordination, the status panel, the track lists, manual controls, the blocked view and the change of
// branch. The computer's zone is the backend's (TZ=Europe/Istanbul); the clock starts on Wednesday
// 2026-12-16 at 09:20, inside the morning window (09:00–11:00: A 3:00, B 4:30, announcement N 0:30).
#include "app/router/player_shell.h"
#include "app/router/router.h"
#include "app/utils/async.h"
#include "app/view/connection_blocked_view.h"
#include "app/view/player_page.h"
#include "app/view/register_page.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/run_task.h"
#include "tests/support/screenshot.h"
#include "tests/support/seeded_secure_random.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::internal;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

Json entry(const std::string &id, const std::string &duration, const std::string &type = "song") {
    return Json{
        {"item",
         {{"id", id}, {"title", id == "N" ? "Kapanış Anonsu" : "Parça " + id}, {"duration", duration}, {"type", type}}},
        {"startTimeMs", 0}};
}

struct Options {
    bool canChange = true;
    bool withPlan = true;
    bool emptyDay = false;
    std::string branchName = "Kadıköy Şubesi";
    QTime start = QTime(9, 20);
};

// The application's objects of a registered computer showing the player screen in a window.
struct Env {
    FakeClock clock{QDateTime(QDate(2026, 12, 16), QTime(9, 20))};
    FakeCloud cloud{clock};
    FakeNtpClient ntp{clock};
    FirebaseAudioSource source{cloud, ntp, clock};
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random{7};
    DeviceIdentity identity{prefs, random};
    VenueVm venueVm{source, identity, prefs, clock};
    FakeAudioPlayerFactory players;
    InMemoryDownloadCache cache;
    RecordingKeepAwake keepAwake;
    QStringList lines;
    std::unique_ptr<PlayerSession> session;
    MusicVm *musicVm = nullptr;
    PlayerVm *playerVm = nullptr;
    QWidget window;
    PlayerPage *page = nullptr;

    explicit Env(Options options = {}, QSize size = {1280, 800}) {
        clock.setNow(QDateTime(QDate(2026, 12, 16), options.start));
        players.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        cloud.setFunctionHandler("validateBranchCode", [options](const Json &) {
            return Json{{"userId", "u1"}, {"branchId", "b1"}, {"branchName", options.branchName}};
        });
        cloud.setFunctionHandler("getSignedSongUrl", [](const Json &request) {
            return Json{{"url", "https://cdn/" + request.value("songId", std::string())}};
        });
        cloud.setFunctionHandler("getSignedAnnouncementUrl", [](const Json &request) {
            return Json{{"url", "https://cdn/" + request.value("announcementId", std::string())}};
        });
        Json branch{{"canChangePlaylistSongs", options.canChange}};
        if (options.withPlan)
            branch["planId"] = "p1";
        cloud.setDocument("users/u1/branches/b1", branch);
        Json plan;
        plan["allDaysPlaylists"] = Json::array();
        if (!options.emptyDay)
            plan["allDaysPlaylists"].push_back(
                Json{{"playlist", {{"playlistId", "m"}}}, {"startTimeMs", 9 * 3600000}, {"durationMs", 7200000}});
        cloud.setDocument("users/u1/plans/p1", plan);
        cloud.setDocument("users/u1/playlists/m", Json{{"id", "m"},
                                                       {"entries", Json::array({entry("A", "3:00"), entry("B", "4:30"),
                                                                                entry("N", "0:30", "announcement")})}});
        for (const char *s : {"A", "B"})
            cloud.setDocument(QStringLiteral("songs/") + s, Json::object());
        cloud.setDocument("users/u1/announcements/N", Json::object());

        runTask(venueVm.registerVenue("KOD-1"), 5s, [this] { pump(); });
        session = std::make_unique<PlayerSession>(
            source, venueVm,
            PlayerPlatform{clock, players, cache, keepAwake, identity, [this](const QString &l) { lines << l; }},
            *venueVm.venue());
        musicVm = &session->music();
        playerVm = &session->player();
        page = new PlayerPage(venueVm, *session, clock, QStringLiteral("v1.4.2"));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
        window.resize(size);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("window not exposed");
        pump();
    }
    ~Env() {
        delete page;
        session->dispose();
        venueVm.dispose();
    }
    void pump() {
        for (int i = 0; i < 8; ++i) {
            cloud.settle();
            clock.flush();
            QCoreApplication::processEvents();
        }
    }
    void advance(Duration d) {
        clock.advance(d);
        pump();
    }
    StatusPanel *status() const { return page->statusPanel(); }
    FakeAudioPlayer &main() { return *players.player(0); }
    void clickRow(int row) {
        auto *list = page->trackList();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
        pump();
    }
    void click(QAbstractButton *button) {
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
    }
    QStringList rowIds() const {
        QStringList ids;
        for (int i = 0; i < page->trackList()->count(); ++i)
            ids << page->tileAt(i)->spec().item.id;
        return ids;
    }
    void holdElsewhere() { cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}}); }
};

view::ModalOverlay *overlayOf(QWidget &window) {
    return window.findChild<view::ModalOverlay *>();
}
QPushButton *buttonNamed(QWidget *root, const QString &text) {
    for (auto *button : root->findChildren<QPushButton *>())
        if (button->text() == text && button->isVisible())
            return button;
    return nullptr;
}

} // namespace

class PlayerPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        view::applyTheme(*qApp);
        QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600);
    }

    void dateAndTimeTexts_data() {
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");
        QTest::newRow("morning") << QDateTime(QDate(2025, 3, 7), QTime(9, 5, 3)) << "07.03.2025"
                                 << "09:05:03";
        QTest::newRow("midnight") << QDateTime(QDate(2025, 12, 31), QTime(0, 0)) << "31.12.2025"
                                  << "00:00:00";
        QTest::newRow("evening") << QDateTime(QDate(999, 1, 1), QTime(23, 59, 59)) << "01.01.999"
                                 << "23:59:59";
    }
    void dateAndTimeTexts() {
        QFETCH(QDateTime, at);
        QFETCH(QString, date);
        QFETCH(QString, time);
        QCOMPARE(_formatDate(at), date);
        QCOMPARE(_formatTime(at), time);
    }

    void dragValueRounding_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("rounded");
        QTest::newRow("83 456.6") << 83456.6 << qint64(83457);
        QTest::newRow("83 456.4") << 83456.4 << qint64(83456);
        QTest::newRow("half") << 0.5 << qint64(1);
        QTest::newRow("zero") << 0.0 << qint64(0);
    }
    void dragValueRounding() {
        QFETCH(double, value);
        QFETCH(qint64, rounded);
        QCOMPARE(roundToWholeMillis(value), rounded);
    }

    void headerTitleAndClock() {
        Env env;
        QCOMPARE(env.page->currentView(), PlayerPage::View::player);
        QCOMPARE(env.page->titleText(), QStringLiteral("Kadıköy Şubesi"));
        QCOMPARE(env.page->versionText(), QStringLiteral("v1.4.2"));
        QCOMPARE(env.page->dayHeader()->dayLabel(), QStringLiteral("Çarşamba"));
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:00"));
        env.advance(1s);
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:01"));
        QCOMPARE(env.rowIds(), (QStringList{"A", "B", "N"}));
        QVERIFY(env.page->isModeToggleShown());
    }

    void emptyBranchNameShowsCalar() {
        Options options;
        options.branchName = "";
        Env env(options);
        QCOMPARE(env.page->titleText(), QStringLiteral("Çalar"));
    }

    void layoutByWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("1000") << 1000 << true;
        QTest::newRow("999") << 999 << false;
    }
    void layoutByWidth() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        Env env({}, {width, 800});
        QCOMPARE(env.page->isWideLayout(), wide);
        QCOMPARE(env.status()->isWide(), wide);
        saveScreenshot(&env.window, wide ? QStringLiteral("player_wide_idle") : QStringLiteral("player_narrow_idle"));
    }

    void startAndStop() {
        Env env;
        auto *start = env.status()->startButton();
        auto *stop = env.status()->stopButton();
        QVERIFY(start->isEnabled());
        QVERIFY(!stop->isEnabled());
        QCOMPARE(env.status()->statusText(), QStringLiteral("Şu an çalmıyor"));

        // While the start is under way both buttons are disabled and "Başlat" shows the spinner.
        env.ntp.setDelay(2s); // the start waits for the clock's synchronisation
        env.click(start);
        QVERIFY(env.playerVm->isLoading());
        QVERIFY(!start->isEnabled());
        QVERIFY(!stop->isEnabled());
        QVERIFY(env.status()->isShowingSpinner());
        saveScreenshot(&env.window, QStringLiteral("player_wide_starting"));
        env.advance(2s);

        QVERIFY(env.playerVm->isRunning());
        QCOMPARE(env.status()->statusText(),
                 QStringLiteral("Çalıyor: Parça B")); // 20:02 into the window: A 3:00 + B 4:30 + N 0:30 loop
        QCOMPARE(env.status()->statusIcon(), QStringLiteral("equalizer"));
        QVERIFY(!start->isEnabled());
        QVERIFY(stop->isEnabled());
        QVERIFY(!env.status()->isShowingSpinner());
        env.main().emitDuration(180s);
        env.main().emitPosition(60s);
        env.pump();
        QVERIFY(env.status()->progress()->isVisible());
        QCOMPARE(env.status()->progress()->elapsedText(), QStringLiteral("1:00"));
        QCOMPARE(env.status()->progress()->totalText(), QStringLiteral("3:00"));
        QCOMPARE(env.status()->progress()->fraction(), 1.0 / 3.0);
        saveScreenshot(&env.window, QStringLiteral("player_wide_running"));

        env.click(stop);
        QVERIFY(!env.playerVm->isRunning());
        QCOMPARE(env.status()->statusText(), QStringLiteral("Şu an çalmıyor"));
        QVERIFY(start->isEnabled());
    }

    void runningBetweenWindows() {
        Options options;
        options.start = QTime(8, 30); // half an hour before the morning window
        Env env(options);
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        QCOMPARE(env.status()->statusIcon(), QStringLiteral("equalizer"));
        QCOMPARE(env.status()->statusText(), QStringLiteral("Şu an çalmıyor"));
        QVERIFY(!env.status()->progress()->isVisible());
        QVERIFY(!env.status()->startButton()->isEnabled());
        QVERIFY(env.status()->stopButton()->isEnabled());
    }

    // On air with nothing to play: the panel says why, "Durdur" ends it, and a track switched on again plays
    // without anyone pressing "Başlat".
    void onAirWithNothingToPlaySaysWhy() {
        Env env;
        for (int row = 0; row < 3; ++row)
            env.clickRow(row); // every track switched off
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        QVERIFY(!env.playerVm->nowPlaying());
        QCOMPARE(env.status()->statusText(), QStringLiteral("Şu an çalmıyor"));
        QCOMPARE(env.status()->errorText(), PlayerSession::nothingPlannedText);
        QVERIFY(!env.status()->startButton()->isEnabled());
        QVERIFY(env.status()->stopButton()->isEnabled());
        saveScreenshot(&env.window, QStringLiteral("player_wide_nothing_to_play"));
        env.clickRow(1);
        QCOMPARE(env.status()->statusText(), QStringLiteral("Çalıyor: Parça B"));
        env.click(env.status()->stopButton());
        QVERIFY(!env.playerVm->isRunning());
        QVERIFY(env.status()->startButton()->isEnabled());
        QVERIFY(env.status()->errorText().isEmpty());
    }

    void checkBoxAndRowToggleAlike() {
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        // Switch B off by its check box while the engine runs.
        env.click(env.page->tileAt(1)->checkBox());
        QVERIFY(!env.musicVm->isActive(env.page->tileAt(1)->spec().item));
        QVERIFY(!env.page->tileAt(1)->checkBox()->isChecked());
        // A tap on the row has the same effect as the box.
        env.clickRow(1);
        QVERIFY(env.musicVm->isActive(env.page->tileAt(1)->spec().item));
        QVERIFY(env.page->tileAt(1)->checkBox()->isChecked());
    }

    // "Başlat" stays usable whatever the schedule says: on air, the panel says why nothing plays, and the
    // music comes as soon as the plan is assigned.
    void listErrorLeavesStartUsable() {
        Options options;
        options.withPlan = false;
        Env env(options, {1280, 800});
        QCOMPARE(env.page->listArea(), PlayerPage::ListArea::error);
        QCOMPARE(env.page->listMessage(), QStringLiteral("Bu şubeye henüz bir yayın planı atanmamış."));
        QVERIFY(env.status()->startButton()->isEnabled());
        QVERIFY(env.status()->errorText().isEmpty()); // not on air: nothing to explain
        saveScreenshot(&env.window, QStringLiteral("player_wide_error"));
        env.click(env.status()->startButton());
        QCOMPARE(env.status()->errorText(), QStringLiteral("Bu şubeye henüz bir yayın planı atanmamış."));
        env.cloud.setDocument("users/u1/branches/b1", Json{{"canChangePlaylistSongs", true}, {"planId", "p1"}});
        env.pump();
        QCOMPARE(env.status()->statusText(), QStringLiteral("Çalıyor: Parça B"));
    }

    void emptyDay() {
        Options options;
        options.emptyDay = true;
        Env env(options, {900, 800});
        QCOMPARE(env.page->listArea(), PlayerPage::ListArea::empty);
        saveScreenshot(&env.window, QStringLiteral("player_narrow_empty"));
        // Manual mode with an empty day shows the empty text too.
        env.click(env.page->modeToggle()->manualSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::manual);
        QCOMPARE(env.page->listArea(), PlayerPage::ListArea::empty);
    }

    void dayListWithoutPermissionIsDimmed() {
        Options options;
        options.canChange = false;
        Env env(options);
        QVERIFY(!env.page->isModeToggleShown());
        auto *tile = env.page->tileAt(0);
        QVERIFY(tile->isDimmed());
        QVERIFY(!tile->checkBox()->isVisible());
        QVERIFY(!(env.page->trackList()->item(0)->flags() & Qt::ItemIsEnabled));
        env.clickRow(0);
        QVERIFY(env.musicVm->isActive(tile->spec().item));
        QCOMPARE(env.page->tileAt(2)->leadingIcon(), QStringLiteral("campaign"));
        QCOMPARE(env.page->tileAt(2)->subtitle(), QStringLiteral("Anons · 0:30"));
        QCOMPARE(env.page->tileAt(0)->subtitle(), QStringLiteral("Şarkı · 3:00"));
        saveScreenshot(&env.window, QStringLiteral("player_wide_no_permission"));
    }

    void manualRowsAndControls() {
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        env.click(env.page->modeToggle()->manualSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::manual);
        QVERIFY(!env.playerVm->isRunning()); // entering manual mode stopped scheduled playback

        auto *controls = env.status()->manualControls();
        QVERIFY(controls);
        QCOMPARE(controls->titleText(), QStringLiteral("Listeden bir parça seçin"));
        QVERIFY(!controls->slider()->isEnabled());
        QVERIFY(!controls->previousButton()->isEnabled());
        QVERIFY(!controls->playPauseButton()->isEnabled());
        QVERIFY(!controls->nextButton()->isEnabled());
        QCOMPARE(env.rowIds(), (QStringList{"A", "B", "N"}));
        QVERIFY(!env.page->tileAt(0)->checkBox()->isVisible());

        // Tapping a row plays it; tapping it again pauses and resumes it.
        env.clickRow(1);
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("B"));
        QVERIFY(env.page->tileAt(1)->spec().isCurrent);
        QVERIFY(env.page->tileAt(1)->hasTrailingEqualizer());
        QCOMPARE(env.page->tileAt(1)->leadingIcon(), QStringLiteral("equalizer"));
        QVERIFY(env.playerVm->isManualPlaying());
        QCOMPARE(controls->playPauseButton()->toolTip(), QStringLiteral("Duraklat"));
        env.clickRow(1);
        QVERIFY(!env.playerVm->isManualPlaying());
        QCOMPARE(controls->playPauseButton()->toolTip(), QStringLiteral("Çal"));
        env.clickRow(1);
        QVERIFY(env.playerVm->isManualPlaying());
        env.clickRow(0);
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("A"));

        // On the first track "previous" changes nothing and stays enabled.
        env.click(controls->previousButton());
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("A"));
        QVERIFY(controls->previousButton()->isEnabled());
        env.click(controls->nextButton());
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("B"));

        // A position beyond the duration puts the slider at its end.
        env.players.last()->emitDuration(100s);
        env.players.last()->emitPosition(120s);
        env.pump();
        QCOMPARE(controls->slider()->value(), 100000.0);
        QCOMPARE(controls->elapsedText(), QStringLiteral("1:40"));
        saveScreenshot(&env.window, QStringLiteral("player_wide_manual"));

        // A drop moves a row: B before A.
        env.page->trackList()->model()->moveRow(QModelIndex(), 1, QModelIndex(), 0);
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"B", "A", "N"}));
        QVERIFY(env.page->tileAt(0)->spec().isCurrent);

        // Back to scheduled: the manual track stops, and the branch, still on air, rejoins the plan at once
        // (09:20 is B's turn in the loop of A, B and N).
        env.click(env.page->modeToggle()->scheduledSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::scheduled);
        QVERIFY(!env.playerVm->isManualPlaying());
        QVERIFY(!env.status()->manualControls());
        QVERIFY(env.playerVm->isRunning());
        QCOMPARE(env.status()->statusText(), QStringLiteral("Çalıyor: Parça B"));
    }

    void sliderDragSeeksToWholeMilliseconds() {
        Env env;
        env.click(env.page->modeToggle()->manualSegment());
        env.clickRow(0);
        auto &player = *env.players.last();
        player.emitDuration(834566ms);
        env.pump();
        auto *slider = env.status()->manualControls()->slider();
        slider->setFixedWidth(500 + 2 * SeekSlider::thumbRadius);
        env.pump();
        QCOMPARE(slider->width(), 512);
        // 50 of 500 pixels: a tenth of 834 566 ms is 83 456.6 ms.
        const QPoint at(SeekSlider::thumbRadius + 50, slider->height() / 2);
        player.clearCalls();
        QTest::mousePress(slider, Qt::LeftButton, {}, at);
        QCOMPARE(*env.status()->manualControls()->dragValue(), 83456.6);
        player.emitPosition(5s); // ignored while dragging
        env.pump();
        QCOMPARE(slider->value(), 83456.6);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, at);
        env.pump();
        QVERIFY(!env.status()->manualControls()->dragValue());
        bool sought = false;
        for (const auto &call : player.calls())
            if (call.kind == AudioCall::Kind::seek)
                sought = call.position == Duration(83457ms);
        QVERIFY(sought);
    }

    void withdrawnPermissionLeavesManualMode() {
        Env env;
        env.click(env.page->modeToggle()->manualSegment());
        env.clickRow(0);
        QVERIFY(env.playerVm->isManualPlaying());
        env.cloud.updateDocument("users/u1/branches/b1", Json{{"canChangePlaylistSongs", false}});
        env.pump();
        QCOMPARE(env.playerVm->mode(), PlayerMode::scheduled);
        QVERIFY(!env.playerVm->isManualPlaying());
        QVERIFY(!env.page->isModeToggleShown());
    }

    void takenOverShowsBlockedView() {
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        env.holdElsewhere();
        env.pump();
        QVERIFY(env.venueVm.isBlocked());
        QVERIFY(!env.playerVm->isRunning());
        QCOMPARE(env.page->currentView(), PlayerPage::View::blocked);
        QCOMPARE(env.page->blockedView()->message(),
                 QStringLiteral("Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir."));
        saveScreenshot(&env.window, QStringLiteral("player_blocked"));

        // Retrying while the other computer holds the branch leaves the view with the refusal text.
        env.click(env.page->blockedView()->retryButton());
        QCOMPARE(env.page->currentView(), PlayerPage::View::blocked);
        QVERIFY(!env.page->blockedView()->message().isEmpty());
        QVERIFY(env.venueVm.isRegistered());

        // Once the branch is free, a retry brings the player back and follows the schedule again.
        env.cloud.setValue("presence/b1", Json());
        env.click(env.page->blockedView()->retryButton());
        QCOMPARE(env.page->currentView(), PlayerPage::View::player);
        QCOMPARE(env.rowIds(), (QStringList{"A", "B", "N"}));
    }

    void changeBranchDialog_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("unregistered");
        QTest::newRow("Vazgeç") << "no" << false;
        QTest::newRow("click outside") << "outside" << false;
        QTest::newRow("Evet, Değiştir") << "yes" << true;
    }
    void changeBranchDialog() {
        QFETCH(QString, how);
        QFETCH(bool, unregistered);
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        QTest::mouseClick(env.page->changeBranchButton(), Qt::LeftButton);
        auto *overlay = overlayOf(env.window);
        QVERIFY(overlay);
        QCoreApplication::processEvents();
        if (how == QLatin1String("yes"))
            saveScreenshot(&env.window, QStringLiteral("player_change_branch_dialog"));
        if (how == QLatin1String("no"))
            env.click(buttonNamed(overlay, QStringLiteral("Vazgeç")));
        else if (how == QLatin1String("yes"))
            env.click(buttonNamed(overlay, QStringLiteral("Evet, Değiştir")));
        else {
            QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
            env.pump();
        }
        QCOMPARE(!env.venueVm.isRegistered(), unregistered);
        QCOMPARE(env.playerVm->isRunning(), !unregistered);
        if (unregistered) {
            QCOMPARE(env.page->currentView(), PlayerPage::View::empty);
            QCOMPARE(env.cloud.value("presence/b1"), Json());
        }
    }

    // The shell through the routes: unregistering disposes its view models, registering creates new ones.
    void shellLivesWithThePlayerRoute() {
        FakeClock clock{QDateTime(QDate(2026, 12, 16), QTime(9, 20))};
        FakeCloud cloud{clock};
        FakeNtpClient ntp{clock};
        FirebaseAudioSource source{cloud, ntp, clock};
        InMemoryPreferencesStore prefs;
        SeededSecureRandom random{7};
        DeviceIdentity identity{prefs, random};
        VenueVm venueVm{source, identity, prefs, clock};
        MaintenanceVm maintenanceVm{cloud.firestore()};
        FakeAudioPlayerFactory players;
        InMemoryDownloadCache cache;
        RecordingKeepAwake keepAwake;
        cloud.setFunctionHandler("validateBranchCode", [](const Json &) {
            return Json{{"userId", "u1"}, {"branchId", "b1"}, {"branchName", "Şube"}};
        });
        auto pump = [&] {
            for (int i = 0; i < 8; ++i) {
                cloud.settle();
                clock.flush();
                QCoreApplication::processEvents();
            }
        };
        RouteBuilders builders;
        builders.registerPage = [&] { return new RegisterPage(venueVm, QStringLiteral("v1")); };
        builders.playerShell = [&] {
            return new PlayerShell(source, venueVm, PlayerPlatform{clock, players, cache, keepAwake, identity},
                                   QStringLiteral("v1"));
        };
        auto owned = createRouter(venueVm, maintenanceVm, builders);
        Router *router = owned.get();
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(owned.release());
        window.resize(1100, 700);
        window.show();

        runTask(venueVm.registerVenue("KOD-1"), 5s, pump);
        QCOMPARE(router->location(), QStringLiteral("/player"));
        auto *shell = qobject_cast<PlayerShell *>(router->currentPage());
        QVERIFY(shell);
        QPointer<MusicVm> music(&shell->musicVm());
        QPointer<PlayerVm> engine(&shell->playerVm());
        QPointer<AnnouncementVm> announcements(&shell->announcementVm());

        runTask(venueVm.unregister(), 5s, pump);
        QCOMPARE(router->location(), QStringLiteral("/register"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(music.isNull());
        QVERIFY(engine.isNull());
        QVERIFY(announcements.isNull());

        runTask(venueVm.registerVenue("KOD-1"), 5s, pump);
        auto *again = qobject_cast<PlayerShell *>(router->currentPage());
        QVERIFY(again);
        QVERIFY(&again->musicVm() != nullptr);
        maintenanceVm.dispose();
        venueVm.dispose();
    }
};

QTEST_MAIN(PlayerPageTest)
#include "test_player_page.moc"
