#include "app/view/app_window.h"

#include "app/router/player_shell.h"
#include "app/view/app_update/app_update_dialog.h"
#include "app/view/maintenance_page.h"
#include "app/view/player_page.h"
#include "app/view/register_page.h"
#include "app/view/theme.h"
#include "core/async.h"
#include "core/startup_marks.h"

#include <QVBoxLayout>

namespace dalvira {

SorvaneClientApp::SorvaneClientApp(FirebaseAudioSource &source, DeviceIdentity &identity, VenueVm &venueVm,
                                   MaintenanceVm &maintenanceVm, UpdateServices updates, UpdateVm &updateVm,
                                   AppPlatform platform, QString versionLabel, bool autostart, QWidget *parent)
    : QWidget(parent), _platform(platform), _updates(updates), _updateVm(updateVm) {
    setWindowTitle(windowTitleText);
    // One supported locale; the application's own texts are Turkish regardless of it.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    resize(1280, 800);
    setMinimumSize(view::minimumWindowSize);

    RouteBuilders builders;
    builders.registerPage = [&venueVm, versionLabel] { return new RegisterPage(venueVm, versionLabel); };
    builders.maintenancePage = [] { return new MaintenancePage; };
    builders.playerShell = [&source, &venueVm, &identity, platform, versionLabel, autostart] {
        auto *shell = new PlayerShell(source, venueVm, playerPlatformOf(platform, identity), versionLabel);
        if (autostart)
            shell->page()->pressStartWhenReady();
        return shell;
    };
    _router = createRouter(venueVm, maintenanceVm, std::move(builders));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_router.get());
    showDownloadErrors(this, _updateVm, _platform.clock);
}

SorvaneClientApp::~SorvaneClientApp() {
    _liveness.end();
    _updateSubscription.reset();
    // The router's page goes before the view models it watches; the layout does not own it.
    if (_router)
        _router->setParent(nullptr);
    _router.reset();
}

void SorvaneClientApp::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    if (_firstFrameSeen)
        return;
    _firstFrameSeen = true;
    emit firstFrameShown();
    // The update checks start once the first frame is on the screen; a call queued on a window that is gone
    // is dropped with it.
    QMetaObject::invokeMethod(
        this, [this] { _initUpdateChecks(); }, Qt::QueuedConnection);
}

void SorvaneClientApp::_initUpdateChecks() {
    if (_updateSubscription)
        return;
    _updateSubscription =
        _updates.checker.watch().listen([this](const AppUpdateCheckResult &result) { _handleUpdateResult(result); });
}

void SorvaneClientApp::_handleUpdateResult(const AppUpdateCheckResult &result) {
    if (!result.release || !isVisible())
        return;
    switch (result.status) {
    case AppUpdateStatus::forceUpdate:
        if (_mandatoryDialogShown)
            return;
        _mandatoryDialogShown = true;
        utils::startDetached(showMandatoryUpdateDialog(this, *result.release, &_updateVm),
                             QStringLiteral("mandatory update dialog"));
        return;
    case AppUpdateStatus::updateAvailable:
        if (_optionalDialogOpen)
            return;
        _optionalDialogOpen = true;
        utils::startDetached(_showOptional(*result.release), QStringLiteral("optional update dialog"));
        return;
    case AppUpdateStatus::upToDate:
        return;
    }
}

QCoro::Task<void> SorvaneClientApp::_showOptional(AppReleaseInfo release) {
    auto alive = _liveness.guard();
    AppUpdateChecker *checker = &_updates.checker;
    const QString version = release.version;
    DismissForever dismiss = [checker, version] { return checker->dismissOptionalUpdate(version); };
    co_await showOptionalUpdateDialog(this, std::move(release), std::move(dismiss), &_updateVm);
    if (!alive)
        co_return;
    _optionalDialogOpen = false;
}

QCoro::Task<std::unique_ptr<RunningApp>> runApp(AppPlatform platform, UpdateServices updates, bool autostart) {
    const QString versionLabel = co_await initAppVersion(platform.appInfo);
    std::unique_ptr<RunningApp> app = co_await startCore(platform);
    startup::mark("session");
    app->updateVm = std::make_unique<UpdateVm>(platform.urlOpener);
    app->window = {new SorvaneClientApp(*app->source, *app->identity, *app->venueVm, *app->maintenanceVm, updates,
                                        *app->updateVm, platform, versionLabel, autostart),
                   [](SorvaneClientApp *window) { delete window; }};
    startup::mark("screens");
    app->window->show();
    startup::mark("shown");
    co_return app;
}

} // namespace dalvira
