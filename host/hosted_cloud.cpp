#include "host/hosted_cloud.h"

#include "platform/cloud/firebase/database_endpoint.h"
#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/plugins/library_path.h"
#include "platform/prefs/settings_preferences_store.h"

#include <QFileInfo>
#include <QLibrary>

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

QString HostedCloudLibrary::defaultPath() {
    return plugins::besidePlatformLibrary(QString::fromLatin1(hostedCloudLibraryName));
}

HostedCloudLibrary::HostedCloudLibrary(QString path) : _path(std::move(path)) {}

std::optional<QString> HostedCloudLibrary::open() {
    if (_make != nullptr)
        return std::nullopt;
    // Never unloaded: the cloud application and its threads run the library's code until the process ends.
    if (!QFileInfo::exists(_path))
        return QStringLiteral("the hosted backend's library %1 is missing").arg(_path);
    QLibrary library(_path);
    if (!library.load())
        return QStringLiteral("the hosted backend's library cannot be opened: %1").arg(library.errorString());
    _make = reinterpret_cast<MakeHostedCloudFunction>(library.resolve(makeHostedCloudSymbol));
    if (_make == nullptr)
        return QStringLiteral("%1 is not the hosted backend's library (it has no %2)")
            .arg(_path, QString::fromLatin1(makeHostedCloudSymbol));
    return std::nullopt;
}

std::unique_ptr<cloud::CloudApp> HostedCloudLibrary::makeCloud(const FirebaseConfig &config, Clock &clock,
                                                               random::SecureRandom &random, const QString &userFile,
                                                               const QString &cacheFolder) {
    if (const auto problem = hostedSettingsProblem(config))
        throw std::runtime_error(problem->toStdString());
    if (const auto problem = open())
        throw std::runtime_error(problem->toStdString());
    const HostedCloudSettings settings{config, &clock, &random, userFile, cacheFolder};
    QString error;
    std::unique_ptr<cloud::CloudApp> cloud(_make(&settings, &error));
    if (!cloud)
        throw std::runtime_error(error.toStdString());
    return cloud;
}

} // namespace dalvira::host
