#pragma once

#include "core/ports/app_info.h"
#include "core/ports/cloud.h"
#include "core/ports/preferences_store.h"
#include "core/stream.h"

#include <QString>

#include <optional>

namespace dalvira {

struct AppReleaseInfo {
    QString version;
    bool isMandatory = false;
    QString downloadUrl;

    bool operator==(const AppReleaseInfo &) const = default;
};

enum class AppUpdateStatus { upToDate, updateAvailable, forceUpdate };

struct AppUpdateCheckResult {
    AppUpdateStatus status = AppUpdateStatus::upToDate;
    std::optional<AppReleaseInfo> release;

    bool operator==(const AppUpdateCheckResult &) const = default;
};

// Follows the release records and picks the newest active release for this build's platform.
class AppReleaseService {
public:
    // The platform whose releases this build considers (a build setting: "linux" here).
    static inline const QString platformName = QStringLiteral(DALVIRA_RELEASE_PLATFORM);

    explicit AppReleaseService(cloud::DocumentStore &firestore) : _firestore(firestore) {}

    Stream<std::optional<AppReleaseInfo>> watch();
    static std::optional<AppReleaseInfo> latestFor(const cloud::QuerySnapshot &snapshot,
                                                   const QString &platform = platformName);

private:
    cloud::DocumentStore &_firestore;
};

// Compares the newest release with the installed version and remembers optional updates staff silenced.
class AppUpdateChecker {
public:
    static inline const QString dismissedKey = QStringLiteral("sorvane_client.optional_update_dismissed_version");

    AppUpdateChecker(AppReleaseService &releases, app_info::AppInfo &appInfo, prefs::PreferencesStore &prefs)
        : _releases(releases), _appInfo(appInfo), _prefs(prefs) {}

    Stream<AppUpdateCheckResult> watch();
    QCoro::Task<void> dismissOptionalUpdate(QString version);

private:
    AppReleaseService &_releases;
    app_info::AppInfo &_appInfo;
    prefs::PreferencesStore &_prefs;
};

} // namespace dalvira
