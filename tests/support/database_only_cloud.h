#pragma once
// A cloud application whose only working service is a given realtime database, for running the gateway's claim
// and the ports' contract over one database adapter. The other services refuse every call with "unavailable".
#include "core/ports/cloud.h"

namespace dalvira::test {

class DatabaseOnlyCloudApp final : public cloud::CloudApp {
public:
    explicit DatabaseOnlyCloudApp(cloud::RealtimeDatabase &database) : _database(database) {}

    cloud::DocumentStore &firestore() override { return _documents; }
    cloud::RealtimeDatabase &database() override { return _database; }
    cloud::Authentication &auth() override { return _auth; }
    cloud::CallableFunctions &functions() override { return _functions; }

private:
    class NoDocuments final : public cloud::DocumentStore {
        template <typename T> static Stream<T> refused() {
            return Stream<T>::error(
                std::make_exception_ptr(cloud::DocumentStoreError(QStringLiteral("unavailable"), std::nullopt)));
        }

    public:
        Stream<cloud::DocumentSnapshot> watchDocument(QString) override { return refused<cloud::DocumentSnapshot>(); }
        Stream<cloud::QuerySnapshot> watchCollection(QString) override { return refused<cloud::QuerySnapshot>(); }
        Stream<cloud::QuerySnapshot> watchDocumentsWithIds(QString, QStringList) override {
            return refused<cloud::QuerySnapshot>();
        }
    };
    class NoAuth final : public cloud::Authentication {
    public:
        std::optional<cloud::User> currentUser() const override { return std::nullopt; }
        QCoro::Task<cloud::User> signInAnonymously() override {
            throw cloud::AuthError(QStringLiteral("unavailable"), std::nullopt);
            co_return cloud::User{};
        }
    };
    class NoFunctions final : public cloud::CallableFunctions {
    public:
        QCoro::Task<Json> call(QString, Json) override {
            throw cloud::FunctionsError(QStringLiteral("unavailable"), std::nullopt);
            co_return Json();
        }
    };

    cloud::RealtimeDatabase &_database;
    NoDocuments _documents;
    NoAuth _auth;
    NoFunctions _functions;
};

} // namespace dalvira::test
