#pragma once
// What the tests against the local peers share: our whole hosted adapter assembled as the program assembles it
// (Authentication, the callable functions, the realtime database and the document store in one
// FirebaseCloudApp), pointed at the peers, optionally with its database connection through a relay that the
// test can cut; and conversions between the second client's JSON and ours.
#include "platform/clock/system_clock.h"
#include "platform/cloud/firebase/firebase_cloud_app.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/firestore_document_store.h"
#include "platform/random/system_secure_random.h"
#include "tests/support/firebase_peers.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <memory>
#include <stdexcept>

namespace dalvira::test {

// A client of the peers as the program makes one; its user file and its snapshot file live in `folder`.
// `databasePort`, when set, is a port of 127.0.0.1 that leads to the database peer (a relay).
inline std::unique_ptr<cloud::firebase::FirebaseCloudApp> makeHostedPeerApp(const FirebasePeers &peers,
                                                                            const QString &folder, Clock &clock,
                                                                            random::SecureRandom &random,
                                                                            quint16 databasePort = 0) {
    using namespace cloud::firebase;
    FirebaseConfig config = peers.config();
    if (databasePort != 0)
        config.databaseEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), databasePort};
    const auto endpoint = DatabaseEndpoint::fromConfig(config);
    if (!endpoint)
        throw std::runtime_error("the peers' settings name no database");
    QDir().mkpath(folder);
    auto auth = std::make_unique<FirebaseAuth>(config, QDir(folder).filePath(FirebaseAuth::userFileName), clock);
    auto functions = std::make_unique<FirebaseFunctions>(config, *auth, clock);
    auto database = std::make_unique<FirebaseRealtimeDatabase>(*endpoint, *auth, clock, random);
    auto documents =
        std::make_unique<FirestoreDocumentStore>(FirestoreOptions::fromConfig(config, folder), clock, auth.get());
    return std::make_unique<FirebaseCloudApp>(std::move(auth), std::move(functions), std::move(database),
                                              std::move(documents));
}

inline Json toJson(const QJsonValue &value) {
    if (value.isUndefined())
        return Json();
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return Json::parse(wrapped.toStdString())[0];
}

inline QJsonValue toQJson(const Json &value) {
    const std::string wrapped = Json::array({value}).dump();
    return QJsonDocument::fromJson(QByteArray::fromStdString(wrapped)).array().at(0);
}

} // namespace dalvira::test
