#pragma once

// The entry of the application library: the long-lived objects, the window frame with its update checks, and
// the start-up steps that bring them up in order.

#include "app/headless/headless_player.h"
#include "app/router/router.h"
#include "app/services/app_update_checker.h"
#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/update_vm.h"
#include "app/vm/venue_vm.h"
#include "core/liveness.h"
#include "core/ports/app_info.h"
#include "core/ports/audio_player.h"
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/download_cache.h"
#include "core/ports/keep_awake.h"
#include "core/ports/ntp_client.h"
#include "core/ports/preferences_store.h"
#include "core/ports/secure_random.h"
#include "core/ports/url_opener.h"
#include "core/stream.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace dalvira {

// The platform services the application reaches, built by the host program.
struct AppPlatform {
    Clock &clock;
    cloud::CloudApp &cloud;
    ntp::NtpClient &ntp;
    prefs::PreferencesStore &prefs;
    random::SecureRandom &random;
    app_info::AppInfo &appInfo;
    url_opener::UrlOpener &urlOpener;
    audio::AudioPlayerFactory &audio;
    cache::DownloadCache &cache;
    keep_awake::KeepAwake &keepAwake;
};

// The window's update checks over the release records, built by the host program.
struct UpdateServices {
    AppUpdateChecker &checker;
};

// "v" followed directly by the installed version, as the screens show it.
QString appVersionLabel(const QString &version);
// Reads the installed version and builds the label.
QCoro::Task<QString> initAppVersion(app_info::AppInfo &appInfo);

// The application's window: title, theme, the routes, and the update checks started after its first frame.
class SorvaneClientApp : public QWidget {
    Q_OBJECT
public:
    static inline const QString windowTitleText = QStringLiteral("Dalvira Şube");

    // With `autostart`, each player screen presses "Başlat" by itself once the day schedule has loaded.
    SorvaneClientApp(FirebaseAudioSource &source, DeviceIdentity &identity, VenueVm &venueVm,
                     MaintenanceVm &maintenanceVm, UpdateServices updates, UpdateVm &updateVm, AppPlatform platform,
                     QString versionLabel, bool autostart = false, QWidget *parent = nullptr);
    ~SorvaneClientApp() override;

    Router &router() const { return *_router; }

signals:
    // The first frame is on the screen.
    void firstFrameShown();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The window's tests see whether the update checks started (tests/support/app_test_peer.h).
    friend class SorvaneClientAppTestPeer;

    void _initUpdateChecks();
    void _handleUpdateResult(const AppUpdateCheckResult &result);
    QCoro::Task<void> _showOptional(AppReleaseInfo release);

    AppPlatform _platform;
    UpdateServices _updates;
    UpdateVm &_updateVm;
    std::unique_ptr<Router> _router;
    bool _firstFrameSeen = false;
    std::optional<Subscription> _updateSubscription;
    bool _mandatoryDialogShown = false;
    bool _optionalDialogOpen = false;
    Liveness _liveness; // declared last
};

// What the entry point creates and keeps for the whole run.
struct RunningApp {
    std::unique_ptr<FirebaseAudioSource> source;
    std::unique_ptr<DeviceIdentity> identity;
    std::unique_ptr<VenueVm> venueVm;
    std::unique_ptr<MaintenanceVm> maintenanceVm;
    std::unique_ptr<UpdateVm> updateVm;
    std::unique_ptr<SorvaneClientApp> window;
    std::unique_ptr<HeadlessPlayer> headless;
    ~RunningApp();
};

// The start-up steps, each waited for: the version label, the gateway, the registered branch restored before
// the first screen is chosen, the maintenance flag, and the window shown; its update checks start after its first
// frame.
QCoro::Task<std::unique_ptr<RunningApp>> runApp(AppPlatform platform, UpdateServices updates, bool autostart = false);

// The same start-up without a window: the headless player takes the screens' place and reports to `events`.
// `backend` is how the program names the cloud backend in use ("local <database>", "hosted <project>") in the
// first line; the application itself does not know.
QCoro::Task<std::unique_ptr<RunningApp>> runHeadless(AppPlatform platform, HeadlessOptions options,
                                                     QString backend = QString(),
                                                     LineSink events = standardOutputSink());

} // namespace dalvira
