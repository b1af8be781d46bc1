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

namespace dalvira::host {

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
