#include "host/hosted_cloud.h"

#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/prefs/settings_preferences_store.h"

#include <QFileInfo>

#include <stdexcept>

namespace dalvira::host {

QString hostedUserFile() {
    return QFileInfo(prefs::SettingsPreferencesStore::defaultFilePath()).absolutePath() + u'/' +
           cloud::firebase::FirebaseAuth::userFileName;
}

QString hostedUnavailableText(const QString &projectId) {
    return QStringLiteral("this build is for the hosted backend of project %1, which this version cannot run yet (its "
                          "document store and realtime database adapters are missing); start it with --local-cloud "
                          "PATH to use the embedded backend")
        .arg(projectId);
}

std::unique_ptr<cloud::CloudApp> makeHostedCloud(const cloud::firebase::FirebaseConfig &config, Clock &) {
    // Authentication and the callable functions are ready; the player needs the document store and the realtime
    // database as well.
    throw std::runtime_error(hostedUnavailableText(config.projectId).toStdString());
}

} // namespace dalvira::host
