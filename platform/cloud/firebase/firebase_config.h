#pragma once
// Where the hosted Firebase services of this deployment are: the project's settings, supplied when the
// program is built (host/build_settings), and the local emulators that the ecosystem's variables point at when
// they are set.
#include <QString>
#include <optional>

namespace dalvira::cloud::firebase {

// "host:port" of a local emulator, split.
struct EmulatorHost {
    QString host;
    quint16 port = 0;
    bool operator==(const EmulatorHost &) const = default;
};

struct FirebaseConfig {
    QString projectId;
    QString apiKey;
    QString appId;
    QString databaseUrl; // "https://<name>.firebaseio.com" or a regional address
    QString storageBucket;
    QString functionsRegion = QStringLiteral("us-central1");

    // Set when the environment points the service at a local emulator.
    std::optional<EmulatorHost> authEmulator;      // FIREBASE_AUTH_EMULATOR_HOST
    std::optional<EmulatorHost> databaseEmulator;  // FIREBASE_DATABASE_EMULATOR_HOST
    std::optional<EmulatorHost> firestoreEmulator; // FIRESTORE_EMULATOR_HOST
    std::optional<EmulatorHost> functionsEmulator; // DALVIRA_FUNCTIONS_EMULATOR_HOST

    // Applies the emulator variables of the environment to `config`.
    static FirebaseConfig withEnvironment(FirebaseConfig config);
    // "host:port" (the host may be "[::1]"); none when the text is not of that form.
    static std::optional<EmulatorHost> parseEmulatorHost(const QString &text);

    bool hasProject() const { return !projectId.isEmpty(); }
    bool operator==(const FirebaseConfig &) const = default;
};

} // namespace dalvira::cloud::firebase
