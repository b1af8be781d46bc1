#include "host/build_settings.h"

#ifndef DALVIRA_FIREBASE_PROJECT_ID
#define DALVIRA_FIREBASE_PROJECT_ID ""
#endif
#ifndef DALVIRA_FIREBASE_API_KEY
#define DALVIRA_FIREBASE_API_KEY ""
#endif
#ifndef DALVIRA_FIREBASE_APP_ID
#define DALVIRA_FIREBASE_APP_ID ""
#endif
#ifndef DALVIRA_FIREBASE_DATABASE_URL
#define DALVIRA_FIREBASE_DATABASE_URL ""
#endif
#ifndef DALVIRA_FIREBASE_STORAGE_BUCKET
#define DALVIRA_FIREBASE_STORAGE_BUCKET ""
#endif
#ifndef DALVIRA_FIREBASE_FUNCTIONS_REGION
#define DALVIRA_FIREBASE_FUNCTIONS_REGION "us-central1"
#endif

#ifndef DALVIRA_LOUDNESS_LEVELLING
#define DALVIRA_LOUDNESS_LEVELLING 1
#endif
#ifndef DALVIRA_ANNOUNCEMENT_LOUDNESS_OFFSET
#define DALVIRA_ANNOUNCEMENT_LOUDNESS_OFFSET 3
#endif

namespace dalvira::host {

audio::LevellingSettings levellingBuildSettings() {
    audio::LevellingSettings settings;
    settings.enabled = DALVIRA_LOUDNESS_LEVELLING != 0;
    settings.announcementOffsetLu = double(DALVIRA_ANNOUNCEMENT_LOUDNESS_OFFSET);
    return settings;
}

cloud::firebase::FirebaseConfig firebaseBuildSettings() {
    cloud::firebase::FirebaseConfig config;
    config.projectId = QStringLiteral(DALVIRA_FIREBASE_PROJECT_ID);
    config.apiKey = QStringLiteral(DALVIRA_FIREBASE_API_KEY);
    config.appId = QStringLiteral(DALVIRA_FIREBASE_APP_ID);
    config.databaseUrl = QStringLiteral(DALVIRA_FIREBASE_DATABASE_URL);
    config.storageBucket = QStringLiteral(DALVIRA_FIREBASE_STORAGE_BUCKET);
    config.functionsRegion = QStringLiteral(DALVIRA_FIREBASE_FUNCTIONS_REGION);
    if (config.functionsRegion.isEmpty())
        config.functionsRegion = QStringLiteral("us-central1");
    return config;
}

} // namespace dalvira::host
