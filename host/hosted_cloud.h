#pragma once
// The hosted backend as the program builds it from its build settings and the emulator variables: its adapters
// are in a library of their own (platform/cloud/firebase/hosted_cloud_library.h), opened here only when the
// program runs on a hosted project.
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/secure_random.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/firebase/hosted_cloud_library.h"

#include <QString>

#include <memory>
#include <optional>

namespace dalvira::host {

// What keeps these settings from reaching the hosted services (no API key, no database address), naming the
// build setting to give; none when nothing does. Starting again cannot mend it, so the program says so and
// ends with hostedUnavailableExitCode. Needs no library.
std::optional<QString> hostedSettingsProblem(const cloud::firebase::FirebaseConfig &config);

// The anonymous user's file, beside the preferences.
QString hostedUserFile();

// The hosted backend's library. open() loads it (once; it is never unloaded, since the cloud's code is in it) and
// says what keeps it from being used: a file that cannot be loaded, or one without the entry point. Neither
// mends by starting again either.
class HostedCloudLibrary {
public:
    // Beside the platform library (the build tree and an installed tree alike).
    static QString defaultPath();

    explicit HostedCloudLibrary(QString path = defaultPath());

    std::optional<QString> open();

    // Builds the hosted cloud application: the user kept in `userFile`, the document store's last snapshots in
    // `cacheFolder`; opens the library first if need be. Throws std::runtime_error when the settings cannot reach
    // the services or the library cannot be used.
    std::unique_ptr<cloud::CloudApp> makeCloud(const cloud::firebase::FirebaseConfig &config, Clock &clock,
                                               random::SecureRandom &random, const QString &userFile,
                                               const QString &cacheFolder);

private:
    QString _path;
    cloud::firebase::MakeHostedCloudFunction _make = nullptr;
};

} // namespace dalvira::host
