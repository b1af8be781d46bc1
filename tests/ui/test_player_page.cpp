// The player screen over the real view models and engine, with the backend in memory and scripted audio
// players: coordination, the status panel, the track lists, manual controls, the blocked view and the change of
// branch. The computer's zone is the backend's (TZ=Europe/Istanbul); the clock starts on Wednesday
// 2026-12-16 at 09:20, inside the morning window (09:00–11:00: A 3:00, B 4:30, announcement N 0:30).
#include "app/router/player_shell.h"
#include "app/router/router.h"
#include "app/view/app_update/app_update_dialog.h"
#include "app/view/connection_blocked_view.h"
#include "app/view/player_page.h"
#include "app/view/register_page.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "tests/support/recording_url_opener.h"
#include "tests/support/screenshot.h"
#include "tests/support/shop.h"
#include "tests/ui/layout_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::internal;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// Titles of 80 characters with Turkish letters, for the narrow windows.
const std::map<std::string, std::string> longTitles{
    {"A", "İstanbul’un Işıkları Altında Çağlayan Gönüllerin Şarkısı — Özel Uzun Sürüm Kaydı"},
    {"B", "Gönül Dağı’nın Ötesinde Işıl Işıl Yanan Çıralar, Üşüyen Şehrin Şarkısı (Canlı) 2"},
    {"N", "Kapanış Anonsu: Değerli Müşterilerimiz, Mağazamız Yirmi Dakika İçinde Kapanıyor"}};

ShopTrack track(const std::string &id, const std::string &duration, bool announcement, bool longTitle) {
    const std::string title = longTitle ? longTitles.at(id) : id == "N" ? "Kapanış Anonsu" : "Parça " + id;
    return ShopTrack(id, duration, title, announcement);
}

struct Options {
    bool canChange = true;
    bool withPlan = true;
    bool emptyDay = false;
    bool longTitles = false;
    std::string branchName = "Kadıköy Şubesi";
    QTime start = QTime(9, 20);
};

ShopOptions shopFor(const Options &options) {
    ShopOptions o;
    o.now = QDateTime(QDate(2026, 12, 16), options.start);
    o.branchName = QString::fromStdString(options.branchName);
    o.withPlan = options.withPlan;
    o.canChangePlaylistSongs = options.canChange;
    if (options.emptyDay)
        o.windows.clear();
    o.tracks = {track("A", "3:00", false, options.longTitles), track("B", "4:30", false, options.longTitles),
                track("N", "0:30", true, options.longTitles)};
    o.session = true;
    return o;
}

// The application's objects of a registered computer showing the player screen in a window.
struct Env : Shop {
    MusicVm *musicVm = nullptr;
    PlayerVm *playerVm = nullptr;
    QWidget window;
    PlayerPage *page = nullptr;

    explicit Env(Options options = {}, QSize size = {1280, 800}) : Shop(shopFor(options)) {
        progress = false; // the screen is looked at, not the progress of the track
        musicVm = &session->music();
        playerVm = &session->player();
        page = new PlayerPage(venueVm, *session, clock, QStringLiteral("v1.4.2"));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
        window.resize(size);
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            qWarning("window not active");
        pump();
    }
    ~Env() override { delete page; }
    void pump() { settle(); }
    StatusPanel *status() const { return page->statusPanel(); }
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
            ids << page->tileAt(i)->row().item.id;
        return ids;
    }
};

view::ModalOverlay *overlayOf(QWidget &window) {
    return window.findChild<view::ModalOverlay *>();
}

// Where a point of `widget` lies in its window.
QPoint inWindow(QWidget *widget, QPoint point) {
    return widget->mapTo(widget->window(), point);
}

// A point in a row of the list, `fraction` of the way down the row.
QPoint rowPoint(QListWidget *list, int row, double fraction) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    return {rect.center().x(), rect.top() + int(rect.height() * fraction)};
}

// Mouse gestures as the windowing system delivers them: the widget under the pointer gets the event (over a
// list, the row's tile, which hands it on to the list) and keeps the mouse until the button is released.
struct Mouse {
    QWidget &window;
    void press(QWidget *widget, QPoint at) {
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, inWindow(widget, at));
    }
    // Moves in small steps, as a hand does.
    void moveTo(QWidget *widget, QPoint from, QPoint to) {
        for (int step = 1; step <= 8; ++step)
            QTest::mouseMove(window.windowHandle(), inWindow(widget, from + (to - from) * step / 8));
    }
    void release(QWidget *widget, QPoint at) {
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, inWindow(widget, at));
    }
    void click(QWidget *widget, QPoint at) {
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(widget, at));
    }
};

// Presses Tab (or Shift+Tab) where the keyboard focus is, and returns where it is afterwards.
QWidget *pressTab(QWidget &window, bool back = false) {
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QTest::keyClick(target, Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
    return QApplication::focusWidget();
}

// Counts, per widget of a window, the paint events and the style changes (a style sheet applied again).
class RenderCounter : public QObject {
public:
    explicit RenderCounter(QWidget &window) {
        for (auto *widget : window.findChildren<QWidget *>())
            widget->installEventFilter(this);
    }
    int paints(const QObject *widget) const { return _paints.value(widget); }
    int styleChanges() const { return _styleChanges; }
    void reset() {
        _paints.clear();
        _styleChanges = 0;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++_paints[watched];
        if (event->type() == QEvent::StyleChange)
            ++_styleChanges;
        return false;
    }

private:
    QHash<const QObject *, int> _paints;
    int _styleChanges = 0;
};

// The names of the icons the player screen uses; none may ever be shown as text.
const QStringList ligatureNames{"swap_horiz",  "calendar_today", "settings",  "schedule",   "library_music",
                                "music_note",  "equalizer",      "campaign",  "play_arrow", "pause_circle_outline",
                                "stop",        "skip_previous",  "skip_next", "pause",      "error_outline",
                                "queue_music", "link_off",       "refresh"};

QStringList ligaturesShown(QWidget &window) {
    QStringList shown;
    for (auto *label : window.findChildren<QLabel *>())
        if (label->isVisibleTo(&window) && ligatureNames.contains(label->text()))
            shown << label->text();
    for (auto *button : window.findChildren<QAbstractButton *>())
        if (button->isVisibleTo(&window) && ligatureNames.contains(button->text()))
            shown << button->text();
    return shown;
}

// Every row's check box (where it has one) lies inside the list's visible width, and a long title is cut
// with "…" and given whole in the row's tooltip.
void checkRows(PlayerPage *page, bool expectBoxes) {
    auto *list = page->trackList();
    const QRect viewport = list->viewport()->rect();
    for (int row = 0; row < list->count(); ++row) {
        auto *tile = page->tileAt(row);
        QVERIFY(tile);
        QVERIFY(tile->width() <= viewport.width() && tile->width() >= viewport.width() - 2 * list->spacing());
        auto *box = tile->checkBox();
        QCOMPARE(box->isVisibleTo(tile), expectBoxes);
        if (expectBoxes) {
            const QRect boxRect(box->mapTo(list->viewport(), QPoint(0, 0)), box->size());
            QVERIFY2(boxRect.left() >= 0 && boxRect.right() <= viewport.right(),
                     qPrintable(QStringLiteral("row %1: check box at x %2–%3, list %4 wide")
                                    .arg(row)
                                    .arg(boxRect.left())
                                    .arg(boxRect.right())
                                    .arg(viewport.width())));
            QVERIFY(box->width() >= 20 && box->height() >= 20);
        }
        auto *title = tile->titleLabel();
        if (title->isElided()) {
            QVERIFY(title->text().endsWith(QChar(0x2026)));
            QCOMPARE(tile->toolTip(), tile->row().item.title);
        }
    }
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
        QCOMPARE(formatDate(at), date);
        QCOMPARE(formatTime(at), time);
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

    // A minimised window does no work for what nobody sees: its clock stops ticking and the engine's reports
    // are not rendered; restored, it shows the time and the playback as they are now.
    void minimisedWindowRestsAndCatchesUp() {
        Env env;
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:00"));
        const int timersShown = env.clock.pendingTimers();

        env.window.showMinimized();
        env.pump();
        QTRY_VERIFY(env.window.isMinimized());
        QCOMPARE(env.clock.pendingTimers(), timersShown - 1);
        env.advance(3s);
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:00"));

        env.window.showNormal();
        env.pump();
        QTRY_VERIFY(!env.window.isMinimized());
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:03"));
        QCOMPARE(env.clock.pendingTimers(), timersShown);
        env.advance(1s);
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:04"));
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
        QCOMPARE(env.status()->errorText(), PlayerSession::nothingSwitchedOnText);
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

    // A playlist of the day that cannot be read: the music goes on with its last readable version, and the
    // panel says so in both modes until the document reads again.
    void unreadableDocumentIsShownAsAWarning() {
        Env env;
        env.click(env.status()->startButton());
        const QString playing = env.status()->statusText();
        QVERIFY(playing.startsWith(QStringLiteral("Çalıyor: Parça ")));
        QVERIFY(env.status()->warningText().isEmpty());
        env.cloud.setDocument("users/u1/playlists/m",
                              Json{{"id", "m"}, {"entries", {Json{{"item", {{"id", "A"}, {"duration", 60}}}}}}});
        env.pump();
        const QString warning = QStringLiteral("\"m\" çalma listesi okunamadı; listenin son okunabilen hâli çalıyor.");
        QCOMPARE(env.status()->warningText(), warning);
        QCOMPARE(env.status()->statusText(), playing);
        QVERIFY(env.status()->errorText().isEmpty());
        saveScreenshot(&env.window, QStringLiteral("player_wide_warning"));
        env.click(env.page->modeToggle()->manualSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::manual);
        QCOMPARE(env.status()->warningText(), warning);
        env.cloud.setDocument("users/u1/playlists/m",
                              Json{{"id", "m"},
                                   {"entries", Json::array({Shop::entryJson(track("A", "3:00", false, false)),
                                                            Shop::entryJson(track("B", "4:30", false, false))})}});
        env.pump();
        QVERIFY(env.status()->warningText().isEmpty());
    }

    // The backend cannot be reached: the plan kept on the computer plays on, and the panel says so in both
    // modes until the backend answers again.
    void offlinePlanIsAnnounced() {
        Env env;
        env.click(env.status()->startButton());
        const QString playing = env.status()->statusText();
        QVERIFY(playing.startsWith(QStringLiteral("Çalıyor: Parça ")));
        QVERIFY(env.status()->offlineText().isEmpty());
        env.cloud.serveFromCache(true);
        env.pump();
        const QString notice = QStringLiteral("Çevrimdışı: son bilinen plan çalınıyor.");
        QCOMPARE(env.status()->offlineText(), notice);
        QVERIFY(env.musicVm->isFromCache());
        QCOMPARE(env.status()->statusText(), playing);
        QVERIFY(env.status()->errorText().isEmpty());
        saveScreenshot(&env.window, QStringLiteral("player_wide_offline"));
        env.click(env.page->modeToggle()->manualSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::manual);
        QCOMPARE(env.status()->offlineText(), notice);
        env.cloud.serveFromCache(false);
        env.pump();
        QVERIFY(env.status()->offlineText().isEmpty());
        QVERIFY(!env.musicVm->isFromCache());
    }

    void checkBoxAndRowToggleAlike() {
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        // Switch B off by its check box while the engine runs.
        env.click(env.page->tileAt(1)->checkBox());
        QVERIFY(!env.musicVm->isActive(env.page->tileAt(1)->row().item));
        QVERIFY(!env.page->tileAt(1)->checkBox()->isChecked());
        // A tap on the row has the same effect as the box.
        env.clickRow(1);
        QVERIFY(env.musicVm->isActive(env.page->tileAt(1)->row().item));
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
        QVERIFY(env.musicVm->isActive(tile->row().item));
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
        QVERIFY(env.page->tileAt(1)->row().isCurrent);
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

        // Back to scheduled: the manual track stops, and the branch, still on air, rejoins the plan at once
        // (09:20 is B's turn in the loop of A, B and N).
        env.click(env.page->modeToggle()->scheduledSegment());
        QCOMPARE(env.playerVm->mode(), PlayerMode::scheduled);
        QVERIFY(!env.playerVm->isManualPlaying());
        QVERIFY(!env.status()->manualControls());
        QVERIFY(env.playerVm->isRunning());
        QCOMPARE(env.status()->statusText(), QStringLiteral("Çalıyor: Parça B"));
    }

    // Staff drag a row of the manual list with the mouse: press on it, move, let go. A line shows where it will
    // land while it moves; the drop reorders the list and plays nothing.
    void dragReordersManualList_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("overRow");
        QTest::addColumn<double>("fraction"); // where in that row the pointer is let go
        QTest::addColumn<QStringList>("order");
        QTest::newRow("first row to the end") << 0 << 2 << 0.8 << QStringList{"B", "N", "A"};
        QTest::newRow("last row to the top") << 2 << 0 << 0.2 << QStringList{"N", "A", "B"};
        QTest::newRow("down by one") << 0 << 1 << 0.8 << QStringList{"B", "A", "N"};
        QTest::newRow("the playing row up by one") << 1 << 0 << 0.2 << QStringList{"B", "A", "N"};
        QTest::newRow("let go where it was") << 1 << 1 << 0.8 << QStringList{"A", "B", "N"};
    }
    void dragReordersManualList() {
        QFETCH(int, from);
        QFETCH(int, overRow);
        QFETCH(double, fraction);
        QFETCH(QStringList, order);
        Env env;
        env.click(env.page->modeToggle()->manualSegment());
        env.clickRow(1); // B plays
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("B"));
        auto *list = env.page->trackList();
        QVERIFY(list->isReorderable());
        auto *viewport = list->viewport();

        Mouse mouse{env.window};
        const QPoint start = rowPoint(list, from, 0.5);
        const QPoint end = rowPoint(list, overRow, fraction);
        mouse.press(viewport, start);
        mouse.moveTo(viewport, start, end);
        QVERIFY(list->isDragging());
        QCOMPARE(list->dropIndex(), fraction < 0.5 ? overRow : overRow + 1);
        QVERIFY(list->findChild<QWidget *>(QStringLiteral("dropIndicator"))->isVisible());
        QVERIFY(list->tileAt(from)->isLifted());
        if (from == 0 && overRow == 2)
            saveScreenshot(&env.window, QStringLiteral("player_manual_dragging"));
        mouse.release(viewport, end);
        env.pump();

        QCOMPARE(env.rowIds(), order);
        QVERIFY(!list->isDragging());
        QVERIFY(!list->findChild<QWidget *>(QStringLiteral("dropIndicator"))->isVisible());
        // Nothing was tapped: B still plays, and its row, wherever it is now, is the current one.
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("B"));
        QVERIFY(env.playerVm->isManualPlaying());
        const int rowOfB = static_cast<int>(order.indexOf(QStringLiteral("B")));
        for (int row = 0; row < 3; ++row)
            QCOMPARE(env.page->tileAt(row)->row().isCurrent, row == rowOfB);
        for (int row = 0; row < 3; ++row)
            QVERIFY(!env.page->tileAt(row)->isLifted());

        // A short press and release on a row is still a tap.
        mouse.click(viewport, rowPoint(list, 0, 0.5));
        env.pump();
        QCOMPARE(env.playerVm->manualNowPlaying()->id, order[0]);
    }

    // Keyboard users reach the list with Tab, move along it with the arrows, carry the row they are on with
    // Alt+Up and Alt+Down, and play it with Enter.
    void keyboardMovesTheFocusedRow() {
        Env env;
        env.click(env.page->modeToggle()->manualSegment());
        auto *list = env.page->trackList();
        int presses = 0;
        do
            pressTab(env.window);
        while (QApplication::focusWidget() != list && ++presses < 12);
        QCOMPARE(QApplication::focusWidget(), list);
        QCOMPARE(list->currentRow(), 0);
        QVERIFY(env.page->tileAt(0)->hasKeyboardFocus());
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(env.page->tileAt(1)->hasKeyboardFocus());
        QVERIFY(!env.page->tileAt(0)->hasKeyboardFocus());

        QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier);
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"B", "A", "N"}));
        QCOMPARE(list->currentRow(), 0);
        QVERIFY(env.page->tileAt(0)->hasKeyboardFocus());
        QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier); // already at the top
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"B", "A", "N"}));
        QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
        QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"A", "N", "B"}));
        QCOMPARE(list->currentRow(), 2);
        QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier); // already at the end
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"A", "N", "B"}));
        QVERIFY(!env.playerVm->manualNowPlaying()); // moving plays nothing
        saveScreenshot(&env.window, QStringLiteral("player_manual_keyboard"));

        QTest::keyClick(list, Qt::Key_Return);
        env.pump();
        QCOMPARE(env.playerVm->manualNowPlaying()->id, QStringLiteral("B"));
        QCOMPARE(QApplication::focusWidget(), list);
    }

    // The day list cannot be reordered: a drag over it moves nothing and Alt+Up does nothing.
    void dayListIsNotReordered() {
        Env env;
        auto *list = env.page->trackList();
        QVERIFY(!list->isReorderable());
        Mouse mouse{env.window};
        const QPoint start = rowPoint(list, 0, 0.5);
        const QPoint end = rowPoint(list, 2, 0.8);
        mouse.press(list->viewport(), start);
        mouse.moveTo(list->viewport(), start, end);
        QVERIFY(!list->isDragging());
        mouse.release(list->viewport(), end);
        list->setFocus(Qt::TabFocusReason);
        QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
        env.pump();
        QCOMPARE(env.rowIds(), (QStringList{"A", "B", "N"}));
    }

    // Every width from the window's minimum up, with titles of 80 characters: nothing is cut, the check boxes
    // stay in sight, the clock and the mode switch are whole.
    void narrowWindows_data() {
        QTest::addColumn<QSize>("size");
        const QSize minimum = view::minimumWindowSize;
        QTest::newRow("minimum size") << minimum;
        QTest::newRow("minimum width") << QSize(minimum.width(), 800);
        QTest::newRow("480") << QSize(480, 800);
        QTest::newRow("899") << QSize(899, 800);
        QTest::newRow("900") << QSize(900, 800);
        QTest::newRow("999") << QSize(999, 800);
        QTest::newRow("1000") << QSize(1000, 800);
        QTest::newRow("1280") << QSize(1280, 800);
    }
    void narrowWindows() {
        QFETCH(QSize, size);
        Options options;
        options.longTitles = true;
        options.branchName = "Kadıköy Bağdat Caddesi Göztepe Işıklar Şubesi — Anadolu Yakası Merkez Mağaza";
        Env env(options, size);
        QCOMPARE(env.window.size(), size); // the page fits; it did not push the window wider
        QCOMPARE(env.page->tileAt(0)->row().item.title.size(), 80);
        const QString name = QStringLiteral("player_%1x%2").arg(size.width()).arg(size.height());

        checkRows(env.page, true);
        QVERIFY(env.page->isModeToggleShown());
        for (auto *label : env.window.findChildren<QLabel *>())
            QVERIFY2(label->font().pixelSize() > 0, qPrintable(describe(label))); // logical pixels, not points
        QStringList cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, name + QStringLiteral("_day"));

        env.click(env.status()->startButton());
        env.main().emitDuration(180s);
        env.main().emitPosition(60s);
        env.pump();
        QVERIFY(env.status()->statusText().startsWith(QStringLiteral("Çalıyor: ")));
        QCOMPARE(env.window.size(), size);
        cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, name + QStringLiteral("_playing"));

        env.click(env.page->modeToggle()->manualSegment());
        env.clickRow(1);
        env.players.last()->emitDuration(270s);
        env.players.last()->emitPosition(95s);
        env.pump();
        QCOMPARE(env.window.size(), size);
        checkRows(env.page, false);
        cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, name + QStringLiteral("_manual"));
    }

    // The list area's messages at the narrowest and a wide window: wrapped, not cut.
    void listMessagesAtEveryWidth_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QSize>("size");
        for (const char *state : {"no plan", "empty day"}) {
            QTest::addRow("%s, minimum", state) << QString::fromLatin1(state) << view::minimumWindowSize;
            QTest::addRow("%s, 1280", state) << QString::fromLatin1(state) << QSize(1280, 800);
        }
    }
    void listMessagesAtEveryWidth() {
        QFETCH(QString, state);
        QFETCH(QSize, size);
        Options options;
        options.withPlan = state != QLatin1String("no plan");
        options.emptyDay = state == QLatin1String("empty day");
        Env env(options, size);
        QCOMPARE(env.window.size(), size);
        QCOMPARE(env.page->listArea(), options.withPlan ? PlayerPage::ListArea::empty : PlayerPage::ListArea::error);
        const QStringList cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, QStringLiteral("player_%1x%2_%3")
                                        .arg(size.width())
                                        .arg(size.height())
                                        .arg(options.withPlan ? QStringLiteral("empty") : QStringLiteral("error")));
    }

    // Without the icon font the controls carry their names as text and no icon turns into a ligature word.
    void iconsFallBackToTextLabels() {
        view::applyTheme(*qApp,
                         view::IconFontSource{{QStringLiteral("Olmayan Simgeler")}, QStringLiteral("/yok/simge.ttf")});
        auto restore = qScopeGuard([] { view::applyTheme(*qApp); });
        QVERIFY(!view::hasIconFont());
        Options options;
        options.longTitles = true;
        Env env(options, view::minimumWindowSize);
        QCOMPARE(env.page->changeBranchButton()->text(), QStringLiteral("Şube Değiştir"));
        QVERIFY(ligaturesShown(env.window).isEmpty());
        QStringList cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, QStringLiteral("player_no_icon_font"));

        env.click(env.page->modeToggle()->manualSegment());
        env.clickRow(0);
        auto *controls = env.status()->manualControls();
        QCOMPARE(controls->previousButton()->text(), QStringLiteral("Önceki"));
        QCOMPARE(controls->playPauseButton()->text(), QStringLiteral("Duraklat"));
        QCOMPARE(controls->nextButton()->text(), QStringLiteral("Sonraki"));
        env.click(controls->playPauseButton());
        QCOMPARE(controls->playPauseButton()->text(), QStringLiteral("Çal"));
        QCOMPARE(env.window.size(), view::minimumWindowSize);
        QVERIFY(ligaturesShown(env.window).isEmpty());
        cut = cutWidgets(&env.window);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        saveScreenshot(&env.window, QStringLiteral("player_no_icon_font_manual"));
    }

    // Position reports repaint the progress and nothing else; a clock tick repaints the clock. Nothing is
    // styled again and no icon is drawn again.
    void rendersOnlyWhatChanged() {
        Env env;
        env.click(env.status()->startButton());
        QVERIFY(env.playerVm->isRunning());
        env.main().emitDuration(180s);
        env.main().emitPosition(60s);
        env.pump();
        QCoreApplication::processEvents();
        auto *progressBar = env.status()->progress()->findChild<view::ThinProgressBar *>();
        QVERIFY(progressBar);
        QLabel *statusIcon = nullptr;
        for (auto *label : env.status()->findChildren<QLabel *>())
            if (label->isVisible() && label->property("icon").toString() == env.status()->statusIcon())
                statusIcon = label;
        QVERIFY(statusIcon);
        const qint64 stopIcon = env.status()->stopButton()->icon().cacheKey();
        const qint64 startIcon = env.status()->startButton()->icon().cacheKey();
        const qint64 statusPixmap = statusIcon->pixmap().cacheKey();
        RenderCounter counter(env.window);

        for (int i = 1; i <= 10; ++i) {
            env.main().emitPosition(60s + i * 200ms);
            env.pump();
        }
        QCOMPARE(counter.styleChanges(), 0);
        QVERIFY(counter.paints(progressBar) >= 1);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(counter.paints(env.page->tileAt(row)), 0);
        QCOMPARE(counter.paints(env.page->dayHeader()->clockWidget()), 0);
        QCOMPARE(counter.paints(env.page->modeToggle()->scheduledSegment()), 0);
        QCOMPARE(counter.paints(env.status()->statusLabel()), 0);
        QCOMPARE(counter.paints(env.status()->startButton()), 0);
        QCOMPARE(env.status()->stopButton()->icon().cacheKey(), stopIcon);
        QCOMPARE(env.status()->startButton()->icon().cacheKey(), startIcon);
        QCOMPARE(statusIcon->pixmap().cacheKey(), statusPixmap);
        QCOMPARE(env.status()->progress()->elapsedText(), QStringLiteral("1:02"));

        counter.reset();
        env.advance(1s);
        QCOMPARE(env.page->dayHeader()->clockLabel(), QStringLiteral("16.12.2026 • 09:20:01"));
        QCOMPARE(counter.styleChanges(), 0);
        QVERIFY(counter.paints(env.page->dayHeader()->clockWidget()) >= 1);
        for (int row = 0; row < 3; ++row)
            QCOMPARE(counter.paints(env.page->tileAt(row)), 0);
        QCOMPARE(counter.paints(env.status()->statusLabel()), 0);
    }

    // The mandatory update stands over the player: the keyboard goes round its one button, and neither keys
    // nor the mouse reach "Başlat" beneath it.
    void mandatoryUpdateLeavesNothingBeneathReachable() {
        Env env;
        RecordingUrlOpener opener;
        UpdateVm updates(opener);
        const AppReleaseInfo release{QStringLiteral("3.0.0"), true, QStringLiteral("https://example.com/d.deb")};
        utils::startDetached(showMandatoryUpdateDialog(&env.window, release, &updates), QStringLiteral("dialog"));
        auto *overlay = overlayOf(env.window);
        QVERIFY(overlay);
        auto *start = env.status()->startButton();
        QVERIFY(start->isEnabled());
        QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));

        for (int i = 0; i < 20; ++i) {
            QWidget *focused = pressTab(env.window, i % 3 == 2);
            QVERIFY2(focused && overlay->isAncestorOf(focused), qPrintable(focused ? describe(focused) : "none"));
            QTest::keyClick(focused, Qt::Key_Space);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            env.pump();
        }
        QVERIFY(!env.playerVm->isRunning());
        QVERIFY(!opener.opened().isEmpty()); // Space reached the dialog's own button

        // The mouse on "Başlat" meets the dialog's scrim.
        Mouse mouse{env.window};
        mouse.click(start, start->rect().center());
        mouse.click(env.page->modeToggle()->manualSegment(), QPoint(10, 10));
        env.pump();
        QVERIFY(!env.playerVm->isRunning());
        QCOMPARE(env.playerVm->mode(), PlayerMode::scheduled);

        // A control beneath that takes the focus does not keep it.
        env.page->trackList()->setFocus(Qt::OtherFocusReason);
        QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down, Qt::AltModifier);
        env.pump();
        QVERIFY(!env.playerVm->isRunning());
        saveScreenshot(&env.window, QStringLiteral("player_mandatory_update"));
    }

    // The change-of-branch question keeps the keyboard too, and gives it back where it was once answered.
    void changeBranchQuestionHoldsTheKeyboard() {
        Env env;
        env.page->changeBranchButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(env.page->changeBranchButton(), Qt::Key_Space);
        auto *overlay = overlayOf(env.window);
        QVERIFY(overlay);
        QCOMPARE(qobject_cast<QPushButton *>(QApplication::focusWidget())->text(), QStringLiteral("Vazgeç"));
        QCOMPARE(qobject_cast<QPushButton *>(pressTab(env.window))->text(), QStringLiteral("Evet, Değiştir"));
        QCOMPARE(qobject_cast<QPushButton *>(pressTab(env.window))->text(), QStringLiteral("Vazgeç"));
        QCOMPARE(qobject_cast<QPushButton *>(pressTab(env.window, true))->text(), QStringLiteral("Evet, Değiştir"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        env.pump();
        QVERIFY(env.venueVm.isRegistered());
        QCOMPARE(QApplication::focusWidget(), env.page->changeBranchButton());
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
        ShopOptions options;
        options.branchName = QStringLiteral("Şube");
        Shop shop(options);
        MaintenanceVm maintenanceVm{shop.cloud.firestore()};
        auto pump = [&] { shop.settle(); };
        RouteBuilders builders;
        builders.registerPage = [&] { return new RegisterPage(shop.venueVm, QStringLiteral("v1")); };
        builders.playerShell = [&] {
            return new PlayerShell(shop.source, shop.venueVm, shop.platform(), QStringLiteral("v1"));
        };
        auto owned = createRouter(shop.venueVm, maintenanceVm, builders);
        Router *router = owned.get();
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(owned.release());
        window.resize(1100, 700);
        window.show();

        runTask(shop.venueVm.registerVenue("KOD-1"), 5s, pump);
        QCOMPARE(router->location(), QStringLiteral("/player"));
        auto *shell = qobject_cast<PlayerShell *>(router->currentPage());
        QVERIFY(shell);
        QPointer<MusicVm> music(&shell->musicVm());
        QPointer<PlayerVm> engine(&shell->playerVm());
        QPointer<AnnouncementVm> announcements(&shell->announcementVm());

        runTask(shop.venueVm.unregister(), 5s, pump);
        QCOMPARE(router->location(), QStringLiteral("/register"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(music.isNull());
        QVERIFY(engine.isNull());
        QVERIFY(announcements.isNull());

        runTask(shop.venueVm.registerVenue("KOD-1"), 5s, pump);
        auto *again = qobject_cast<PlayerShell *>(router->currentPage());
        QVERIFY(again);
        QVERIFY(&again->musicVm() != nullptr);
        maintenanceVm.dispose();
        shop.venueVm.dispose();
    }
};

QTEST_MAIN(PlayerPageTest)
#include "test_player_page.moc"
