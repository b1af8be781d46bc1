#pragma once
// The hosted backend's library, dalvira_cloud_firebase: Authentication, the callable functions, the realtime
// database and the document store with gRPC, protobuf and abseil under it. The program opens it at run time, from
// the folder of the platform library, only when it runs on a hosted project, so that a player on the embedded
// backend and the admin tool never load them. The library exports one C function, named below, that builds the
// whole hosted cloud application from these settings.
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/secure_random.h"
#include "platform/cloud/firebase/firebase_config.h"

#include <QString>

namespace dalvira::cloud::firebase {

struct HostedCloudSettings {
    FirebaseConfig config;
    // Both outlive the cloud application.
    Clock *clock = nullptr;
    random::SecureRandom *random = nullptr;
    // Where the anonymous user is kept, and the folder of the document store's last snapshots.
    QString userFile;
    QString cacheFolder;
};

// Returns a new cloud application (the caller owns it), or null with `*error` set when the settings cannot reach
// the services. Never throws.
using MakeHostedCloudFunction = CloudApp *(*)(const HostedCloudSettings *settings, QString *error);
inline constexpr char makeHostedCloudSymbol[] = "dalvira_cloud_firebase_make";
inline constexpr char hostedCloudLibraryName[] = "dalvira_cloud_firebase";

} // namespace dalvira::cloud::firebase
