// The entry point of the hosted backend's library (hosted_cloud_library.h).
#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/cloud/firebase/firebase_cloud_app.h"
#include "platform/cloud/firebase/firebase_functions.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/firestore_document_store.h"
#include "platform/cloud/firebase/hosted_cloud_library.h"

#include <QtGlobal>

#include <exception>
#include <memory>
#include <type_traits>

using namespace dalvira;
using namespace dalvira::cloud::firebase;

extern "C" Q_DECL_EXPORT cloud::CloudApp *dalvira_cloud_firebase_make(const HostedCloudSettings *settings,
                                                                      QString *error) {
    // The signature the program resolves, checked here where both are seen.
    static_assert(std::is_same_v<decltype(&dalvira_cloud_firebase_make), MakeHostedCloudFunction>);
    try {
        if (settings == nullptr || settings->clock == nullptr || settings->random == nullptr) {
            *error = QStringLiteral("the hosted cloud was asked for without a clock or a random source");
            return nullptr;
        }
        const auto endpoint = DatabaseEndpoint::fromConfig(settings->config);
        if (!endpoint) {
            *error = QStringLiteral("the settings name no usable realtime database address");
            return nullptr;
        }
        Clock &clock = *settings->clock;
        auto auth = std::make_unique<FirebaseAuth>(settings->config, settings->userFile, clock);
        auto functions = std::make_unique<FirebaseFunctions>(settings->config, *auth, clock);
        auto database = std::make_unique<FirebaseRealtimeDatabase>(*endpoint, *auth, clock, *settings->random);
        auto firestore = std::make_unique<FirestoreDocumentStore>(
            FirestoreOptions::fromConfig(settings->config, settings->cacheFolder), clock, auth.get());
        return new FirebaseCloudApp(std::move(auth), std::move(functions), std::move(database), std::move(firestore));
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
    } catch (...) {
        *error = QStringLiteral("unknown error");
    }
    return nullptr;
}
