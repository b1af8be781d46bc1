#pragma once

// The application's window and its start-up: the view library's entry (Qt Widgets), over the application library.

#include "app/app.h"
#include "app/router/router.h"

#include <QWidget>

namespace dalvira {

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

// The start-up steps, each waited for: the version label, the gateway, the registered branch restored before
// the first screen is chosen, the maintenance flag, and the window shown; its update checks start after its first
// frame.
QCoro::Task<std::unique_ptr<RunningApp>> runApp(AppPlatform platform, UpdateServices updates, bool autostart = false);

} // namespace dalvira
