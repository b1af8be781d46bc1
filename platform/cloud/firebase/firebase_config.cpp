#include "platform/cloud/firebase/firebase_config.h"

#include <QtGlobal>

namespace dalvira::cloud::firebase {

FirebaseConfig FirebaseConfig::withEnvironment(FirebaseConfig config) {
    const auto read = [](const char *name) { return parseEmulatorHost(qEnvironmentVariable(name)); };
    config.authEmulator = read("FIREBASE_AUTH_EMULATOR_HOST");
    config.databaseEmulator = read("FIREBASE_DATABASE_EMULATOR_HOST");
    config.firestoreEmulator = read("FIRESTORE_EMULATOR_HOST");
    config.functionsEmulator = read("DALVIRA_FUNCTIONS_EMULATOR_HOST");
    return config;
}

std::optional<EmulatorHost> FirebaseConfig::parseEmulatorHost(const QString &text) {
    const QString t = text.trimmed();
    const qsizetype colon = t.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QString host = t.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = t.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || host.isEmpty() || host.contains(u'/') || host.contains(u'@'))
        return std::nullopt;
    return EmulatorHost{host, quint16(port)};
}

} // namespace dalvira::cloud::firebase
