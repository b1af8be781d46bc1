#include "host/hosted_cloud.h"

#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/cloud/firebase/firebase_cloud_app.h"
#include "platform/cloud/firebase/firebase_functions.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/firestore_document_store.h"
#include "platform/prefs/settings_preferences_store.h"

#include <QFileInfo>

#include <stdexcept>

namespace dalvira::host {

using namespace cloud::firebase;

std::optional<QString> hostedSettingsProblem(const FirebaseConfig &config) {
    const QString intro = QStringLiteral("this build is for the hosted project %1, but ").arg(config.projectId);
    // The Auth emulator takes any key; the hosted service refuses a sign-up without one.
    if (config.apiKey.isEmpty() && !config.authEmulator)
        return intro + QStringLiteral("it has no API key (build setting DALVIRA_FIREBASE_API_KEY)");
    if (!DatabaseEndpoint::fromConfig(config))
        return intro + QStringLiteral("it has no usable realtime database address (build setting "
                                      "DALVIRA_FIREBASE_DATABASE_URL)");
    return std::nullopt;
}

QString hostedUserFile() {
    return QFileInfo(prefs::SettingsPreferencesStore::defaultFilePath()).absolutePath() + u'/' +
           FirebaseAuth::userFileName;
}

std::unique_ptr<cloud::CloudApp> makeHostedCloud(const FirebaseConfig &config, Clock &clock,
                                                 random::SecureRandom &random, const QString &userFile,
                                                 const QString &cacheFolder) {
    if (const auto problem = hostedSettingsProblem(config))
        throw std::runtime_error(problem->toStdString());
    auto auth = std::make_unique<FirebaseAuth>(config, userFile, clock);
    auto functions = std::make_unique<FirebaseFunctions>(config, *auth, clock);
    auto database =
        std::make_unique<FirebaseRealtimeDatabase>(*DatabaseEndpoint::fromConfig(config), *auth, clock, random);
    auto firestore =
        std::make_unique<FirestoreDocumentStore>(FirestoreOptions::fromConfig(config, cacheFolder), clock, auth.get());
    return std::make_unique<FirebaseCloudApp>(std::move(auth), std::move(functions), std::move(database),
                                              std::move(firestore));
}

} // namespace dalvira::host
