#pragma once
// The hosted backend as one cloud application: Authentication and the callable functions of this folder, and
// the realtime database and document store adapters handed in. The services that need the signed-in user's
// id token get it from the one FirebaseAuth held here, which therefore outlives them.
#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/cloud/firebase/firebase_functions.h"

#include <memory>

namespace dalvira::cloud::firebase {

class FirebaseCloudApp final : public CloudApp {
public:
    // None of the four may be null. `database`, `firestore` and `functions` may use `auth` (as IdTokens) until
    // they are destroyed: they go first.
    FirebaseCloudApp(std::unique_ptr<FirebaseAuth> auth, std::unique_ptr<FirebaseFunctions> functions,
                     std::unique_ptr<RealtimeDatabase> database, std::unique_ptr<DocumentStore> firestore);
    ~FirebaseCloudApp() override;
    FirebaseCloudApp(const FirebaseCloudApp &) = delete;
    FirebaseCloudApp &operator=(const FirebaseCloudApp &) = delete;

    DocumentStore &firestore() override { return *_firestore; }
    RealtimeDatabase &database() override { return *_database; }
    Authentication &auth() override { return *_auth; }
    CallableFunctions &functions() override { return *_functions; }
    IdTokens &idTokens() { return *_auth; }

private:
    // In this order so that the users of the id tokens are destroyed before the source of them.
    std::unique_ptr<FirebaseAuth> _auth;
    std::unique_ptr<FirebaseFunctions> _functions;
    std::unique_ptr<RealtimeDatabase> _database;
    std::unique_ptr<DocumentStore> _firestore;
};

} // namespace dalvira::cloud::firebase
