#pragma once
// The hosted backend as the program builds it from its build settings and the emulator variables.
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_config.h"

#include <QString>

#include <memory>

namespace dalvira::host {

// Whether this version of the program can put the hosted backend together at all. Until it can, a program
// built for a hosted project says so and ends (hostedUnavailableText).
inline constexpr bool hostedBackendComplete = false;
// The one line that says why, naming the project.
QString hostedUnavailableText(const QString &projectId);

// The anonymous user's file, beside the preferences.
QString hostedUserFile();

// Builds the hosted cloud application; throws std::runtime_error when it cannot.
std::unique_ptr<cloud::CloudApp> makeHostedCloud(const cloud::firebase::FirebaseConfig &config, Clock &clock);

} // namespace dalvira::host
