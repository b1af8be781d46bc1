#pragma once

// The entry of the application library: the long-lived objects and the start-up steps that bring them up in
// order. The window is in the view library (app/view/app_window.h), which needs Qt Widgets.

#include "app/headless/headless_player.h"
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
#include "core/ports/play_log.h"
#include "core/ports/preferences_store.h"
#include "core/ports/secure_random.h"
#include "core/ports/url_opener.h"
#include "core/stream.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace dalvira {

class SorvaneClientApp;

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
    // The proof-of-play log; none: nothing is recorded.
    play_log::PlayLog *playLog = nullptr;
};

// The window's update checks over the release records, built by the host program.
struct UpdateServices {
    AppUpdateChecker &checker;
};

// "v" followed directly by the installed version, as the screens show it.
QString appVersionLabel(const QString &version);
// Reads the installed version and builds the label.
QCoro::Task<QString> initAppVersion(app_info::AppInfo &appInfo);

// What the entry point creates and keeps for the whole run.
struct RunningApp {
    std::unique_ptr<FirebaseAudioSource> source;
    std::unique_ptr<DeviceIdentity> identity;
    std::unique_ptr<VenueVm> venueVm;
    std::unique_ptr<MaintenanceVm> maintenanceVm;
    std::unique_ptr<UpdateVm> updateVm;
    // The window (app/view/app_window.h): made, and destroyed, by the view library, which a headless process
    // never loads.
    std::unique_ptr<SorvaneClientApp, void (*)(SorvaneClientApp *)> window{nullptr, nullptr};
    std::unique_ptr<HeadlessPlayer> headless;
    ~RunningApp();
};

// The steps both front ends share: the gateway, the registered branch restored, the maintenance flag.
QCoro::Task<std::unique_ptr<RunningApp>> startCore(AppPlatform platform);

// What a player session of the registered branch is given.
PlayerPlatform playerPlatformOf(const AppPlatform &platform, DeviceIdentity &identity);

// The same start-up without a window: the headless player takes the screens' place and reports to `events`.
// `backend` is how the program names the cloud backend in use ("local <database>", "hosted <project>") in the
// first line; the application itself does not know.
QCoro::Task<std::unique_ptr<RunningApp>> runHeadless(AppPlatform platform, HeadlessOptions options,
                                                     QString backend = QString(),
                                                     LineSink events = standardOutputSink());

} // namespace dalvira
