#pragma once
// What the database tests against the local peers share: the database's address from the peers' variables, and
// id tokens from an anonymous sign-up at the Auth emulator (its REST interface; the emulator takes any API key).
#include "core/stream.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/id_tokens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <optional>

namespace dalvira::test {

// The database peer's address, or none when the peers' variables are not set.
inline std::optional<cloud::firebase::DatabaseEndpoint> peerDatabaseEndpoint() {
    const QString host = qEnvironmentVariable("FIREBASE_DATABASE_EMULATOR_HOST");
    const QString ns = qEnvironmentVariable("DALVIRA_TEST_DATABASE_NAMESPACE");
    if (host.isEmpty() || ns.isEmpty())
        return std::nullopt;
    return cloud::firebase::DatabaseEndpoint{host, false, ns, true};
}

// Signs up an anonymous user at the Auth emulator on first use and hands out its id token.
class EmulatorSignIn final : public cloud::firebase::IdTokens {
public:
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh) override {
        if (_token && !forceRefresh) {
            // A copy: g++ 12 moves a member named in co_return.
            std::optional<QString> token = _token;
            co_return token;
        }
        const QString host = qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST");
        if (host.isEmpty())
            co_return std::nullopt;
        QNetworkRequest request(
            QUrl(QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/accounts:signUp?key=dalvira-test-key")
                     .arg(host)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = _network.post(request, QByteArrayLiteral(R"({"returnSecureToken":true})"));
        co_await reply;
        reply->deleteLater();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        const QString token = answer.value(QStringLiteral("idToken")).toString();
        if (token.isEmpty())
            co_return std::nullopt;
        _token = token;
        uid = answer.value(QStringLiteral("localId")).toString();
        _changes.add(token);
        co_return std::optional<QString>(token);
    }
    Stream<QString> tokenChanges() override { return _changes.stream(); }

    QString uid;

private:
    QNetworkAccessManager _network;
    std::optional<QString> _token;
    Broadcaster<QString> _changes;
};

} // namespace dalvira::test
