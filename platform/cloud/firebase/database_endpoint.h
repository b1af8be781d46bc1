#pragma once
// Where the hosted Realtime Database of a deployment is, read from its settings. Kept apart from the database's
// client so that the program can check its settings without loading the hosted backend's library.
#include "platform/cloud/firebase/firebase_config.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace dalvira::cloud::firebase {

// Where the database is: the host (with ":port" for an emulator), whether the socket is secured, the namespace.
struct DatabaseEndpoint {
    QString host;
    bool secure = true;
    QString ns;
    // An emulator's address is kept even when a handshake names another host.
    bool emulator = false;

    // From the deployment's settings: the database address ("https://<ns>.firebaseio.com", a regional one, or
    // "...?ns=<ns>"), or the emulator when one is set (namespace from the address, else "<project>-default-rtdb").
    static std::optional<DatabaseEndpoint> fromConfig(const FirebaseConfig &config);
    QUrl socketUrl(const QString &host, const QString &lastSessionId) const;
};

} // namespace dalvira::cloud::firebase
