#pragma once
// The hosted backend as the program builds it from its build settings and the emulator variables.
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/secure_random.h"
#include "platform/cloud/firebase/firebase_config.h"

#include <QString>

#include <memory>
#include <optional>

namespace dalvira::host {

// What keeps these settings from reaching the hosted services (no API key, no database address), naming the
// build setting to give; none when nothing does. Starting again cannot mend it, so the program says so and
// ends with hostedUnavailableExitCode.
std::optional<QString> hostedSettingsProblem(const cloud::firebase::FirebaseConfig &config);

// The anonymous user's file, beside the preferences.
QString hostedUserFile();

// Builds the hosted cloud application: the user kept in `userFile`, the document store's last snapshots in
// `cacheFolder`. Throws std::runtime_error when the settings cannot reach the services.
std::unique_ptr<cloud::CloudApp> makeHostedCloud(const cloud::firebase::FirebaseConfig &config, Clock &clock,
                                                 random::SecureRandom &random, const QString &userFile,
                                                 const QString &cacheFolder);

} // namespace dalvira::host
