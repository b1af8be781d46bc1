// The screens that do not need the playback engine: the navigation rules over the real view models, the
// registration screen, the maintenance notice, the connection-blocked view, the update dialogs and the
// yes-or-no dialog of the change of branch.
#include "app/router/router.h"
#include "app/services/app_update_checker.h"
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/view/app_update/app_update_dialog.h"
#include "app/view/connection_blocked_view.h"
#include "app/view/maintenance_page.h"
#include "app/view/register_page.h"
#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/update_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "tests/support/fixed_app_info.h"
#include "tests/support/recording_url_opener.h"
#include "tests/support/screenshot.h"
#include "tests/support/shop.h"
#include "tests/ui/layout_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

const QString invalidCodeText = QStringLiteral("Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.");

// The application's long-lived objects over the in-memory backend, with "KOD-1" as the one valid code.
struct Env : Shop {
    MaintenanceVm maintenanceVm{cloud.firestore()};

    Env() : Shop(ShopOptions{.now = QDateTime(QDate(2026, 12, 16), QTime(12, 0))}) {}
    ~Env() override { maintenanceVm.dispose(); }
    // Lets every due callback, listener and queued call run.
    void pump() { settle(); }
    // The codes the backend was asked to validate, in order.
    QStringList sentCodes() const {
        QStringList codes;
        for (const auto &call : cloud.functionCalls())
            if (call.name == QLatin1String("validateBranchCode"))
                codes << QString::fromStdString(call.request.value("code", std::string()));
        return codes;
    }
    void setMaintenance(bool on) {
        cloud.setDocument("globalConfig/appSettings", Json{{"isUnderMaintain", on}});
        pump();
    }
    void registerDirectly() {
        QVERIFY(runTask(venueVm.registerVenue("KOD-1"), std::chrono::seconds(5), [this] { pump(); }));
    }
};

// A top-level window of a given size holding one page.
struct Window {
    QWidget widget;
    explicit Window(QWidget *content, QSize size = {1280, 800}) {
        widget.setObjectName(QStringLiteral("page"));
        widget.setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        if (content)
            layout->addWidget(content);
        widget.resize(size);
        widget.show();
        widget.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&widget));
    }
};

// What lies beneath a dialog: a page with controls of its own, counting what reaches them.
struct PageBeneath {
    QWidget *page = new QWidget;
    QPushButton *button = new QPushButton(QStringLiteral("Başlat"), page);
    QLineEdit *field = new QLineEdit(page);
    int clicks = 0;
    PageBeneath() {
        auto *layout = new QVBoxLayout(page);
        layout->addWidget(button);
        layout->addWidget(field);
        layout->addStretch();
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    }
};

// Relative luminance and contrast as WCAG 2 defines them.
double luminance(const QColor &c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Opens one of the dialogs over `window`; returns its layer.
view::ModalOverlay *openDialog(const QString &which, QWidget *window, UpdateVm &updates) {
    if (which == QLatin1String("question"))
        utils::startDetached(view::askYesNo(window, QStringLiteral("Şube Değiştir"),
                                            QStringLiteral("Bu cihazın şube kaydı silinecek ve yayın durdurulacak. "
                                                           "Farklı bir şube koduyla tekrar kayıt olmanız gerekecek. "
                                                           "Devam etmek istiyor musunuz?"),
                                            QStringLiteral("Vazgeç"), QStringLiteral("Evet, Değiştir")),
                             QStringLiteral("ask"));
    else if (which == QLatin1String("optional"))
        utils::startDetached(
            showOptionalUpdateDialog(
                window, AppReleaseInfo{QStringLiteral("2.0.1"), false, QStringLiteral("https://example.com/d.deb")},
                []() -> QCoro::Task<void> { co_return; }, &updates),
            QStringLiteral("optional"));
    else
        utils::startDetached(showMandatoryUpdateDialog(window,
                                                       AppReleaseInfo{QStringLiteral("3.0.0"), true,
                                                                      QStringLiteral("https://example.com/d.deb")},
                                                       &updates),
                             QStringLiteral("mandatory"));
    return window->findChild<view::ModalOverlay *>();
}

QWidget *pressTab(QWidget &window, bool back = false) {
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QTest::keyClick(target, Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
    return QApplication::focusWidget();
}

// Types text key by key, Turkish letters included.
void typeText(QWidget *widget, const QString &text) {
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

QString focusName(QWidget *widget) {
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    return widget ? describe(widget) : QStringLiteral("none");
}

QCoro::Task<void> markDone(QCoro::Task<void> task, bool *done) {
    co_await std::move(task);
    *done = true;
}
QCoro::Task<void> storeAnswer(QCoro::Task<bool> task, std::optional<bool> *answer) {
    *answer = co_await std::move(task);
}

view::ModalOverlay *overlayOf(QWidget &window) {
    return window.findChild<view::ModalOverlay *>();
}

QPushButton *buttonNamed(QWidget *root, const QString &text) {
    for (auto *button : root->findChildren<QPushButton *>())
        if (button->text() == text && button->isVisible())
            return button;
    return nullptr;
}

void clickOutside(view::ModalOverlay *overlay) {
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(4, 4));
}

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The transient message of a failed download link, once it stands: at the bottom of the window, centred.
view::Toast *downloadFailedToast(QWidget &window) {
    auto *toast = window.findChild<view::Toast *>();
    if (!toast || !toast->isVisible() || toast->text() != QStringLiteral("İndirme linki açılamadı."))
        return nullptr;
    const QRect shown = toast->geometry();
    if (!window.rect().contains(shown) || shown.top() < window.height() / 2 ||
        qAbs(shown.center().x() - window.rect().center().x()) > 1)
        return nullptr;
    return toast;
}

} // namespace

Q_DECLARE_METATYPE(dalvira::test::RecordingUrlOpener::Outcome)

class ScreensTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { view::applyTheme(*qApp); }

    // ----- navigation rules ----------------------------------------------------------------------------------

    void redirectRules_data() {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("result"); // empty: stay
        QTest::newRow("unregistered, maintenance, on notice") << false << true << "/maintenance"
                                                              << "";
        QTest::newRow("unregistered, maintenance, register") << false << true << "/register"
                                                             << "/maintenance";
        QTest::newRow("unregistered, maintenance, player") << false << true << "/player"
                                                           << "/maintenance";
        QTest::newRow("unregistered, notice after maintenance") << false << false << "/maintenance"
                                                                << "/register";
        QTest::newRow("unregistered, register") << false << false << "/register"
                                                << "";
        QTest::newRow("unregistered, player") << false << false << "/player"
                                              << "/register";
        QTest::newRow("unregistered, unknown") << false << false << "/nowhere"
                                               << "/register";
        QTest::newRow("registered, notice") << true << true << "/maintenance"
                                            << "/player";
        QTest::newRow("registered, register") << true << false << "/register"
                                              << "/player";
        QTest::newRow("registered, player in maintenance") << true << true << "/player"
                                                           << "";
        QTest::newRow("registered, player") << true << false << "/player"
                                            << "";
    }
    void redirectRules() {
        QFETCH(bool, registered);
        QFETCH(bool, maintenance);
        QFETCH(QString, location);
        QFETCH(QString, result);
        QCOMPARE(Router::redirect(registered, maintenance, location).value_or(QString()), result);
    }

    void navigationFollowsTheViewModels() {
        Env env;
        int shellsBuilt = 0;
        QPointer<QWidget> shell;
        RouteBuilders builders;
        builders.registerPage = [&env] { return new RegisterPage(env.venueVm, QStringLiteral("v1.0.0")); };
        builders.maintenancePage = [] { return new MaintenancePage; };
        builders.playerShell = [&] {
            ++shellsBuilt;
            auto *placeholder = new QLabel(QStringLiteral("player"));
            shell = placeholder;
            return placeholder;
        };
        auto owned = createRouter(env.venueVm, env.maintenanceVm, builders);
        Router *router = owned.get();
        Window window(owned.release()); // the window owns the router from here

        // Unregistered and no flag yet: the registration screen.
        QCOMPARE(router->location(), QStringLiteral("/register"));
        QVERIFY(qobject_cast<RegisterPage *>(router->currentPage()));

        env.setMaintenance(true);
        QCOMPARE(router->location(), QStringLiteral("/maintenance"));
        QVERIFY(qobject_cast<MaintenancePage *>(router->currentPage()));
        router->go(QStringLiteral("/register"));
        QCOMPARE(router->location(), QStringLiteral("/maintenance"));

        env.setMaintenance(false);
        QCOMPARE(router->location(), QStringLiteral("/register"));

        // Registering through the screen moves on to the player without the screen navigating.
        auto *page = qobject_cast<RegisterPage *>(router->currentPage());
        QVERIFY(page);
        QTest::keyClicks(page->codeField(), QStringLiteral("KOD-1"));
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        env.pump();
        QCOMPARE(router->location(), QStringLiteral("/player"));
        QCOMPARE(shellsBuilt, 1);

        // Maintenance does not move a registered computer.
        env.setMaintenance(true);
        QCOMPARE(router->location(), QStringLiteral("/player"));
        QCOMPARE(shellsBuilt, 1);

        // Forgetting the branch leaves the player, whose shell is destroyed; maintenance is still on.
        runTask(env.venueVm.unregister(), 5s, [&env] { env.pump(); });
        QCOMPARE(router->location(), QStringLiteral("/maintenance"));
        flushDeletes();
        QVERIFY(shell.isNull());
        env.setMaintenance(false);
        QCOMPARE(router->location(), QStringLiteral("/register"));

        env.registerDirectly();
        QCOMPARE(router->location(), QStringLiteral("/player"));
        QCOMPARE(shellsBuilt, 2);
    }

    void storedBranchStartsOnThePlayer() {
        Env env;
        env.registerDirectly();
        RouteBuilders builders;
        builders.playerShell = [] { return new QLabel(QStringLiteral("player")); };
        auto router = createRouter(env.venueVm, env.maintenanceVm, builders);
        QCOMPARE(router->location(), QStringLiteral("/player"));
    }

    // ----- registration screen -------------------------------------------------------------------------------

    void registrationMessages() {
        Env env;
        auto *page = new RegisterPage(env.venueVm, QStringLiteral("v1.4.2"));
        Window window(page, {1100, 720});
        QVERIFY(page->isWideLayout());
        QVERIFY(!page->errorLabel()->isVisible());
        saveScreenshot(&window.widget, QStringLiteral("register_wide"));

        // Only spaces: refused at once, without a busy phase and without asking the backend.
        int busyRenderings = 0;
        connect(&env.venueVm, &VenueVm::changed, page, [&] { busyRenderings += page->isShowingSpinner(); });
        QTest::keyClicks(page->codeField(), QStringLiteral("   "));
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        QCOMPARE(page->errorLabel()->text(), QStringLiteral("Lütfen şube kodunu girin."));
        QVERIFY(page->errorLabel()->isVisible());
        QCOMPARE(busyRenderings, 0);
        QVERIFY(env.sentCodes().isEmpty());

        // A wrong code in lower case: sent as typed apart from the surrounding spaces, refused, kept in the field.
        page->codeField()->clear();
        QTest::keyClicks(page->codeField(), QStringLiteral("  abc123 "));
        QTest::keyClick(page->codeField(), Qt::Key_Return); // Enter behaves as "Kayıt Ol"
        env.pump();
        QCOMPARE(env.sentCodes(), QStringList{QStringLiteral("abc123")});
        QCOMPARE(page->errorLabel()->text(), invalidCodeText);
        QCOMPARE(page->codeField()->text(), QStringLiteral("  abc123 "));
        QVERIFY(page->errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(page->submitButton()->isEnabled());
        saveScreenshot(&window.widget, QStringLiteral("register_wide_error"));
    }

    void registrationInProgress() {
        Env env;
        env.cloud.setFunctionDelay(2s);
        auto *page = new RegisterPage(env.venueVm, QStringLiteral("v1.4.2"));
        Window window(page, {800, 720});
        QTest::keyClicks(page->codeField(), QStringLiteral("KOD-1"));
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(env.venueVm.isLoading());
        QVERIFY(page->isShowingSpinner());
        QVERIFY(!page->submitButton()->isEnabled());
        QVERIFY(!page->codeField()->isEnabled());
        saveScreenshot(&window.widget, QStringLiteral("register_narrow_loading"));

        // Neither the button nor Enter starts a second registration.
        QTest::mouseClick(page->submitButton(), Qt::LeftButton);
        QTest::keyClick(page->codeField(), Qt::Key_Return);
        env.clock.advance(2s);
        env.pump();
        QCOMPARE(env.sentCodes().size(), 1);
        QVERIFY(env.venueVm.isRegistered());
        QVERIFY(!page->isShowingSpinner());
    }

    void registrationLayoutWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("900") << 900 << true;
        QTest::newRow("899") << 899 << false;
    }
    void registrationLayoutWidth() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        Env env;
        auto *page = new RegisterPage(env.venueVm, QStringLiteral("v1.4.2"));
        Window window(page, {width, 760});
        QCOMPARE(page->isWideLayout(), wide);
        // "Kayıt Ol" is as wide as the form and 48 pixels high in both arrangements.
        QCOMPARE(page->submitButton()->height(), 48);
        QCOMPARE(page->submitButton()->width(), page->codeField()->width());
        if (!wide) {
            QTest::keyClicks(page->codeField(), QStringLiteral("XYZ-9"));
            QTest::mouseClick(page->submitButton(), Qt::LeftButton);
            env.pump();
            saveScreenshot(&window.widget, QStringLiteral("register_narrow_error"));
        }
    }

    // ----- maintenance and blocked view ----------------------------------------------------------------------

    void maintenanceNotice() {
        auto *page = new MaintenancePage;
        Window window(page, {1000, 700});
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("maintenanceTitle"))->text(),
                 QStringLiteral("Bakım Çalışması"));
        QCOMPARE(page->findChild<QLabel *>(QStringLiteral("maintenanceBody"))->text(),
                 QStringLiteral("Dalvira şu anda planlı bir bakım çalışması nedeniyle yeni şube kaydı kabul "
                                "edemiyor. Kısa süre içinde tekrar deneyin."));
        QVERIFY(page->findChildren<QPushButton *>().isEmpty());
        saveScreenshot(&window.widget, QStringLiteral("maintenance"));
    }

    void blockedViewButtons() {
        int retries = 0;
        int changes = 0;
        auto *view = new internal::ConnectionBlockedView([&] { ++retries; }, [&] { ++changes; });
        view->setMessage(QStringLiteral("Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir."));
        Window window(view, {1000, 700});
        QVERIFY(view->retryButton()->isEnabled());
        QVERIFY(view->changeBranchButton()->isEnabled());
        QTest::mouseClick(view->retryButton(), Qt::LeftButton);
        QCOMPARE(retries, 1);
        QCOMPARE(changes, 0);
        QTest::mouseClick(view->changeBranchButton(), Qt::LeftButton);
        QCOMPARE(retries, 1);
        QCOMPARE(changes, 1);
        saveScreenshot(&window.widget, QStringLiteral("blocked"));
    }

    // ----- the change-branch question ------------------------------------------------------------------------

    void yesNoDialog_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("Vazgeç") << "no" << false;
        QTest::newRow("click outside") << "outside" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("Evet, Değiştir") << "yes" << true;
    }
    void yesNoDialog() {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        Window window(new QWidget, {1100, 700});
        std::optional<bool> result;
        utils::startDetached(storeAnswer(view::askYesNo(&window.widget, QStringLiteral("Şube Değiştir"),
                                                        QStringLiteral("Bu cihazın şube kaydı silinecek."),
                                                        QStringLiteral("Vazgeç"), QStringLiteral("Evet, Değiştir")),
                                         &result),
                             QStringLiteral("ask"));
        auto *overlay = overlayOf(window.widget);
        QVERIFY(overlay);
        if (how == QLatin1String("no"))
            QTest::mouseClick(buttonNamed(overlay, QStringLiteral("Vazgeç")), Qt::LeftButton);
        else if (how == QLatin1String("yes"))
            QTest::mouseClick(buttonNamed(overlay, QStringLiteral("Evet, Değiştir")), Qt::LeftButton);
        else if (how == QLatin1String("outside"))
            clickOutside(overlay);
        else
            QTest::keyClick(overlay, Qt::Key_Escape);
        QCoreApplication::processEvents();
        QCOMPARE(result, std::optional<bool>(answer));
        flushDeletes();
        QVERIFY(!overlayOf(window.widget));
    }

    // ----- dialogs hold the keyboard --------------------------------------------------------------------------

    // Tab and Shift+Tab go round the dialog's own controls, in order, and never reach the page beneath; keys
    // typed meanwhile reach nothing beneath either.
    void dialogsHoldTheKeyboard_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QStringList>("cycle"); // what Tab visits, from the control focused on opening
        QTest::newRow("change of branch") << "question" << QStringList{"Vazgeç", "Evet, Değiştir"};
        QTest::newRow("optional update") << "optional" << QStringList{"Bir daha gösterme", "Şimdi Değil", "Güncelle"};
        QTest::newRow("mandatory update") << "mandatory" << QStringList{"Şimdi Güncelle"};
    }
    void dialogsHoldTheKeyboard() {
        QFETCH(QString, dialog);
        QFETCH(QStringList, cycle);
        RecordingUrlOpener opener;
        UpdateVm updates(opener);
        PageBeneath beneath;
        Window window(beneath.page, {900, 700});
        beneath.field->setFocus();
        QCOMPARE(QApplication::focusWidget(), beneath.field);
        auto *overlay = openDialog(dialog, &window.widget, updates);
        QVERIFY(overlay);
        QCOMPARE(focusName(QApplication::focusWidget()), cycle.first());

        QStringList forward;
        for (int i = 0; i < 2 * cycle.size(); ++i)
            forward << focusName(pressTab(window.widget));
        QCOMPARE(forward, cycle.mid(1) + cycle + cycle.mid(0, 1));
        QStringList backward;
        for (int i = 0; i < 2 * cycle.size(); ++i)
            backward << focusName(pressTab(window.widget, true));
        QStringList reversed = cycle;
        std::reverse(reversed.begin(), reversed.end());
        QCOMPARE(backward, reversed + reversed);

        // Typing and Enter go nowhere beneath, and focus taken beneath by code is brought back.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        beneath.button->setFocus();
        QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));
        QVERIFY(beneath.field->text().isEmpty());
        QCOMPARE(beneath.clicks, 0);

        // The mouse on the page's button meets the scrim: a dismissible dialog closes, the mandatory one stays.
        QTest::mouseClick(window.widget.windowHandle(), Qt::LeftButton, {},
                          beneath.button->mapTo(&window.widget, beneath.button->rect().center()));
        flushDeletes();
        QCOMPARE(beneath.clicks, 0);
        if (dialog == QLatin1String("mandatory")) {
            QCOMPARE(overlayOf(window.widget), overlay);
            QVERIFY(overlay->isAncestorOf(QApplication::focusWidget()));
            return;
        }
        // Once the dialog is gone, the keyboard is back where it was.
        QVERIFY(!overlayOf(window.widget));
        QCOMPARE(QApplication::focusWidget(), beneath.field);
    }

    // ----- every screen at every width -------------------------------------------------------------------------

    void screensAtEveryWidth_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QSize>("size");
        const QStringList screens{"register", "register_error", "maintenance", "blocked",
                                  "question", "optional",       "mandatory"};
        const QList<std::pair<const char *, QSize>> sizes{{"minimum", view::minimumWindowSize},
                                                          {"480", {480, 800}},
                                                          {"899", {899, 800}},
                                                          {"900", {900, 800}},
                                                          {"999", {999, 800}},
                                                          {"1000", {1000, 800}},
                                                          {"1280", {1280, 800}}};
        for (const auto &screen : screens)
            for (const auto &[name, size] : sizes)
                QTest::newRow(qPrintable(screen + QLatin1Char(' ') + QLatin1String(name))) << screen << size;
    }
    void screensAtEveryWidth() {
        QFETCH(QString, screen);
        QFETCH(QSize, size);
        Env env;
        RecordingUrlOpener opener;
        UpdateVm updates(opener);
        QWidget *content = nullptr;
        if (screen.startsWith(QLatin1String("register")))
            content = new RegisterPage(env.venueVm, QStringLiteral("v1.4.2"));
        else if (screen == QLatin1String("maintenance"))
            content = new MaintenancePage;
        else if (screen == QLatin1String("blocked")) {
            auto *view = new internal::ConnectionBlockedView([] {}, [] {});
            view->setMessage(QStringLiteral("Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir."));
            content = view;
        } else
            content = new RegisterPage(env.venueVm, QStringLiteral("v1.4.2"));
        Window window(content, size);
        QCOMPARE(window.widget.size(), size);
        if (screen == QLatin1String("register_error")) {
            auto *page = qobject_cast<RegisterPage *>(content);
            typeText(page->codeField(), QStringLiteral("ÇĞİÖŞÜ-YANLIŞ-KOD"));
            QTest::keyClick(page->codeField(), Qt::Key_Return);
            env.pump();
            QCOMPARE(page->errorLabel()->text(), invalidCodeText);
        }
        if (screen == QLatin1String("question") || screen == QLatin1String("optional") ||
            screen == QLatin1String("mandatory"))
            QVERIFY(openDialog(screen, &window.widget, updates));
        QCoreApplication::processEvents();
        const QStringList cut = cutWidgets(&window.widget);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
        // Every text is sized in logical pixels, not points.
        for (auto *label : window.widget.findChildren<QLabel *>())
            QVERIFY2(label->font().pixelSize() > 0, qPrintable(describe(label)));
        saveScreenshot(&window.widget, QStringLiteral("%1_%2x%3").arg(screen).arg(size.width()).arg(size.height()));
    }

    // ----- theme -----------------------------------------------------------------------------------------------

    void textContrast_data() {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::newRow("white on the primary green (filled buttons)") << QColor(Qt::white) << view::colors::primary;
        QTest::newRow("primary green on white (text buttons)") << view::colors::primary << view::colors::surface;
        QTest::newRow("muted on white") << view::colors::muted << view::colors::surface;
        QTest::newRow("muted on the rows") << view::colors::muted << view::colors::surfaceLow;
        QTest::newRow("muted on the page") << view::colors::muted << view::colors::pageBackground;
        QTest::newRow("error on white") << view::colors::error << view::colors::surface;
        QTest::newRow("text on the current row") << view::colors::onSurface << view::colors::accentContainer;
        QTest::newRow("text on the information box") << view::colors::onSurface << view::colors::tint;
    }
    void textContrast() {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QVERIFY2(contrast(text, background) >= 4.5, qPrintable(QString::number(contrast(text, background))));
    }

    // Every filled button is the one primary green with white text.
    void oneGreenForFilledButtons() {
        RecordingUrlOpener opener;
        UpdateVm updates(opener);
        Env env;
        Window window(new RegisterPage(env.venueVm, QStringLiteral("v1")), {1100, 700});
        openDialog(QStringLiteral("optional"), &window.widget, updates);
        QCoreApplication::processEvents();
        QSet<QRgb> fills;
        for (auto *button : window.widget.findChildren<QPushButton *>()) {
            if (!button->isVisible() || button->property("kind").toString() != QLatin1String("filled"))
                continue;
            const QImage face = button->grab().toImage();
            fills << face.pixel(face.width() / 2, 2); // above the label
        }
        QCOMPARE(fills.size(), 1); // "Kayıt Ol" and "Güncelle"
        QCOMPARE(QColor(*fills.begin()), view::colors::primary);
    }

    // A check box is at least 20 logical pixels, and its empty box stands out from white and from the rows.
    void checkBoxesAreLargeAndVisible() {
        Window window(new QWidget, {300, 200});
        auto *box = new QCheckBox(&window.widget);
        box->move(20, 20);
        box->show();
        QCoreApplication::processEvents();
        QVERIFY(box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) >= 20);
        QVERIFY(box->width() >= 20 && box->height() >= 20);
        for (const QColor &row : {view::colors::surface, view::colors::surfaceLow}) {
            box->setStyleSheet(QStringLiteral("QCheckBox { background: %1; }").arg(row.name()));
            box->setChecked(false);
            const QImage empty = box->grab().toImage();
            // The darkest pixel of the empty box against the row colour.
            QColor darkest = row;
            for (int y = 0; y < empty.height(); ++y)
                for (int x = 0; x < std::min(empty.width(), 24); ++x)
                    if (luminance(empty.pixelColor(x, y)) < luminance(darkest))
                        darkest = empty.pixelColor(x, y);
            QVERIFY2(contrast(darkest, row) >= 3.0, qPrintable(QString::number(contrast(darkest, row))));
            box->setChecked(true);
            const QImage ticked = box->grab().toImage();
            QVERIFY(ticked != empty);
        }
    }

    void iconFontIsFound_data() {
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("found");
        const QString installed =
            QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
        QTest::newRow("known to the font database")
            << QStringList{"Olmayan Simgeler", "Material Icons"} << QString() << true;
        QTest::newRow("only the installed file") << QStringList{"Olmayan Simgeler"} << installed << true;
        QTest::newRow("neither") << QStringList{"Olmayan Simgeler"} << QStringLiteral("/yok/simge.ttf") << false;
    }
    void iconFontIsFound() {
        QFETCH(QStringList, families);
        QFETCH(QString, file);
        QFETCH(bool, found);
        const QString family = view::findIconFontFamily(view::IconFontSource{families, file});
        QCOMPARE(family.isEmpty(), !found);
        if (found)
            QVERIFY(QFontDatabase::families().contains(family));
    }

    // ----- update dialogs ------------------------------------------------------------------------------------

    void optionalDialogClosingPaths_data() {
        QTest::addColumn<bool>("tick");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("opened");
        QTest::addColumn<bool>("linkFails");
        QTest::newRow("Şimdi Değil") << false << "later" << false << 0 << false;
        QTest::newRow("ticked, Şimdi Değil") << true << "later" << true << 0 << false;
        QTest::newRow("ticked, Güncelle") << true << "update" << true << 1 << false;
        QTest::newRow("Güncelle") << false << "update" << false << 1 << false;
        // The message outlives the dialog: it stands over the window the dialog was shown on.
        QTest::newRow("ticked, Güncelle, the link fails") << true << "update" << true << 1 << true;
        QTest::newRow("ticked, click outside") << true << "outside" << false << 0 << false;
    }
    void optionalDialogClosingPaths() {
        QFETCH(bool, tick);
        QFETCH(QString, how);
        QFETCH(bool, stored);
        QFETCH(int, opened);
        QFETCH(bool, linkFails);
        FakeClock clock;
        FakeCloud cloud(clock);
        InMemoryPreferencesStore prefs;
        FixedAppInfo appInfo(QStringLiteral("2.0.0"));
        AppReleaseService releases(cloud.firestore());
        AppUpdateChecker checker(releases, appInfo, prefs);
        RecordingUrlOpener opener;
        if (linkFails)
            opener.setOutcome(RecordingUrlOpener::Outcome::fail);
        UpdateVm updates(opener);
        Window window(new QWidget, {1100, 700});
        showDownloadErrors(&window.widget, updates, clock);

        const AppReleaseInfo release{QStringLiteral("2.0.1"), false, QStringLiteral("https://example.com/d.deb")};
        bool closed = false;
        DismissForever dismiss = [&checker] { return checker.dismissOptionalUpdate(QStringLiteral("2.0.1")); };
        utils::startDetached(markDone(showOptionalUpdateDialog(&window.widget, release, dismiss, &updates), &closed),
                             QStringLiteral("dialog"));
        auto *overlay = overlayOf(window.widget);
        QVERIFY(overlay);
        QCOMPARE(overlay->findChild<QLabel *>(QStringLiteral("dialogText"))->text(),
                 QStringLiteral("Daha iyi bir deneyim için 2.0.1 sürümüne güncelleyebilirsiniz."));
        if (tick) {
            QTest::mouseClick(overlay->findChild<QCheckBox *>(QStringLiteral("dontShowAgain")), Qt::LeftButton);
            if (how == QLatin1String("later"))
                saveScreenshot(&window.widget, QStringLiteral("update_optional"));
        }
        if (how == QLatin1String("later"))
            QTest::mouseClick(buttonNamed(overlay, QStringLiteral("Şimdi Değil")), Qt::LeftButton);
        else if (how == QLatin1String("update"))
            QTest::mouseClick(buttonNamed(overlay, QStringLiteral("Güncelle")), Qt::LeftButton);
        else
            clickOutside(overlay);
        for (int i = 0; i < 5; ++i) {
            clock.flush();
            QCoreApplication::processEvents();
        }
        QVERIFY(closed);
        QCOMPARE(opener.opened().size(), opened);
        if (opened)
            QCOMPARE(opener.opened().first(), QUrl(QStringLiteral("https://example.com/d.deb")));
        QCOMPARE(prefs.values().value(AppUpdateChecker::dismissedKey), stored ? QStringLiteral("2.0.1") : QString());
        flushDeletes();
        QVERIFY(!overlayOf(window.widget));
        QCOMPARE(downloadFailedToast(window.widget) != nullptr, linkFails);
    }

    void mandatoryDialogCannotBeClosed() {
        FakeClock clock;
        RecordingUrlOpener opener;
        opener.setOutcome(RecordingUrlOpener::Outcome::fail);
        UpdateVm updates(opener);
        Window window(new QWidget, {1100, 700});
        showDownloadErrors(&window.widget, updates, clock);
        const AppReleaseInfo release{QStringLiteral("3.0.0"), true, QStringLiteral("https://example.com/d.deb")};
        bool closed = false;
        utils::startDetached(markDone(showMandatoryUpdateDialog(&window.widget, release, &updates), &closed),
                             QStringLiteral("dialog"));
        auto *overlay = overlayOf(window.widget);
        QVERIFY(overlay);
        QCOMPARE(overlay->findChild<QLabel *>(QStringLiteral("dialogText"))->text(),
                 QStringLiteral("Uygulamayı kullanmaya devam edebilmek için 3.0.0 sürümüne güncellemeniz gerekiyor."));
        saveScreenshot(&window.widget, QStringLiteral("update_mandatory"));

        clickOutside(overlay);
        QTest::keyClick(overlay, Qt::Key_Escape);
        flushDeletes();
        QVERIFY(!closed);
        QCOMPARE(overlayOf(window.widget), overlay);

        // The opener fails: the message stands at the bottom for four seconds; the dialog stays and the button
        // can be used again.
        auto *update = buttonNamed(overlay, QStringLiteral("Şimdi Güncelle"));
        QTest::mouseClick(update, Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(downloadFailedToast(window.widget));
        saveScreenshot(&window.widget, QStringLiteral("update_mandatory_link_failed"));
        clock.advance(3999ms);
        flushDeletes();
        QVERIFY(window.widget.findChild<view::Toast *>());
        clock.advance(1ms);
        flushDeletes();
        QVERIFY(!window.widget.findChild<view::Toast *>());
        QTest::mouseClick(update, Qt::LeftButton);
        QCOMPARE(opener.opened().size(), 2);
        QVERIFY(!closed);
        QCOMPARE(overlayOf(window.widget), overlay);
    }

    // The window shows the update view model's download error, for four seconds: only an opener that fails with
    // an error shows it; an empty or unparsable link never reaches the opener, and an opened link or one the opener
    // refuses without an error shows nothing.
    void downloadLinkOutcomes_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<RecordingUrlOpener::Outcome>("outcome");
        QTest::addColumn<int>("opened");
        QTest::addColumn<bool>("message");
        using Outcome = RecordingUrlOpener::Outcome;
        QTest::newRow("empty") << "" << Outcome::fail << 0 << false;
        QTest::newRow("unparsable") << "http://[::1" << Outcome::fail << 0 << false;
        QTest::newRow("opened") << "https://example.com/x" << Outcome::open << 1 << false;
        QTest::newRow("refused") << "ftp://example.com/x" << Outcome::refuse << 1 << false;
        QTest::newRow("fails") << "https://example.com/x" << Outcome::fail << 1 << true;
    }
    void downloadLinkOutcomes() {
        QFETCH(QString, url);
        QFETCH(RecordingUrlOpener::Outcome, outcome);
        QFETCH(int, opened);
        QFETCH(bool, message);
        FakeClock clock;
        RecordingUrlOpener opener;
        opener.setOutcome(outcome);
        UpdateVm updates(opener);
        Window window(new QWidget, {600, 400});
        showDownloadErrors(&window.widget, updates, clock);
        runTask(updates.openDownload(url));
        QCOMPARE(opener.opened().size(), opened);
        if (!message) {
            QVERIFY(!window.widget.findChild<view::Toast *>());
            return;
        }
        QVERIFY(downloadFailedToast(window.widget));
        saveScreenshot(&window.widget, QStringLiteral("download_link_failed"));
        // Four seconds on the clock the screens use, not a moment longer.
        clock.advance(3999ms);
        flushDeletes();
        QVERIFY(downloadFailedToast(window.widget));
        clock.advance(1ms);
        flushDeletes();
        QVERIFY(!window.widget.findChild<view::Toast *>());
    }
};

QTEST_MAIN(ScreensTest)
#include "test_screens.moc"
