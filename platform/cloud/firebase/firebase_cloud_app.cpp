#include "platform/cloud/firebase/firebase_cloud_app.h"

#include <stdexcept>

namespace dalvira::cloud::firebase {

FirebaseCloudApp::FirebaseCloudApp(std::unique_ptr<FirebaseAuth> auth, std::unique_ptr<FirebaseFunctions> functions,
                                   std::unique_ptr<RealtimeDatabase> database, std::unique_ptr<DocumentStore> firestore)
    : _auth(std::move(auth)), _functions(std::move(functions)), _database(std::move(database)),
      _firestore(std::move(firestore)) {
    if (!_auth || !_functions || !_database || !_firestore)
        throw std::invalid_argument("the hosted cloud application needs all four services");
}

FirebaseCloudApp::~FirebaseCloudApp() {
    _firestore.reset();
    _database.reset();
    _functions.reset();
}

} // namespace dalvira::cloud::firebase
