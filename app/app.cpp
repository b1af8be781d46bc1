#include "app/app.h"

#include "core/async.h"

namespace dalvira {

PlayerPlatform playerPlatformOf(const AppPlatform &platform, DeviceIdentity &identity) {
    return PlayerPlatform{platform.clock, platform.audio,       platform.cache,  platform.keepAwake,
                          identity,       standardOutputSink(), platform.playLog};
}

QString appVersionLabel(const QString &version) {
    return QStringLiteral("v") + version;
}

QCoro::Task<QString> initAppVersion(app_info::AppInfo &appInfo) {
    co_return appVersionLabel(appInfo.version());
}

RunningApp::~RunningApp() {
    window.reset();
    headless.reset();
    if (maintenanceVm)
        maintenanceVm->dispose();
    if (venueVm)
        venueVm->dispose();
}

QCoro::Task<std::unique_ptr<RunningApp>> startCore(AppPlatform platform) {
    auto app = std::make_unique<RunningApp>();
    app->source = std::make_unique<FirebaseAudioSource>(platform.cloud, platform.ntp, platform.clock);
    app->identity = std::make_unique<DeviceIdentity>(platform.prefs, platform.random);
    app->venueVm = std::make_unique<VenueVm>(*app->source, *app->identity, platform.prefs, platform.clock);
    co_await app->venueVm->loadPersisted();
    app->maintenanceVm = std::make_unique<MaintenanceVm>(platform.cloud.firestore());
    co_return app;
}

QCoro::Task<std::unique_ptr<RunningApp>> runHeadless(AppPlatform platform, HeadlessOptions options, QString backend,
                                                     LineSink events) {
    const QString versionLabel = co_await initAppVersion(platform.appInfo);
    dalviraEvent(events, QStringLiteral("started"),
                 backend.isEmpty() ? versionLabel : versionLabel + QStringLiteral(", backend: ") + backend);
    std::unique_ptr<RunningApp> app = co_await startCore(platform);
    app->headless = std::make_unique<HeadlessPlayer>(*app->source, *app->venueVm, *app->maintenanceVm,
                                                     playerPlatformOf(platform, *app->identity), std::move(options),
                                                     std::move(events));
    co_return app;
}

} // namespace dalvira
