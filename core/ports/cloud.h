#pragma once

// The ports through which the cloud gateway reaches the backend: a document store, a realtime database,
// authentication and callable functions, handed out by CloudApp. Paths are slash-separated
// ("users/u1/branches/b1"); documents have an even number of segments, collections an odd number.

#include "core/json_read.h"
#include "core/stream.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace dalvira::cloud {

// A failure reported by a backend service: a code ("not-found", "permission-denied", "unavailable",
// "invalid-argument", "aborted", ...) and an optional message meant for people.
class CloudError : public std::runtime_error {
public:
    CloudError(QString code, std::optional<QString> message)
        : std::runtime_error((code + QStringLiteral(": ") + message.value_or(QString())).toStdString()),
          _code(std::move(code)), _message(std::move(message)) {}
    const QString &code() const { return _code; }
    const std::optional<QString> &message() const { return _message; }

private:
    QString _code;
    std::optional<QString> _message;
};

// Errors of a callable function.
class FunctionsError : public CloudError {
public:
    using CloudError::CloudError;
};

// Errors of the authentication service.
class AuthError : public CloudError {
public:
    using CloudError::CloudError;
};

// Errors of the document store (listener refused, malformed path, too many ids, ...).
class DocumentStoreError : public CloudError {
public:
    using CloudError::CloudError;
};

// Errors of the realtime database.
class DatabaseError : public CloudError {
public:
    using CloudError::CloudError;
};

struct DocumentSnapshot {
    QString path; // full document path
    QString id;   // last path segment
    bool exists = false;
    Json data = Json::object(); // the document's fields; an empty object when it does not exist
    // Read from the copy kept on this computer while the backend cannot be reached, not confirmed by it.
    bool fromCache = false;

    bool operator==(const DocumentSnapshot &) const = default;
};

struct QuerySnapshot {
    QList<DocumentSnapshot> documents; // existing documents only, in a stable order (by id)
    bool fromCache = false;            // as for DocumentSnapshot

    bool operator==(const QuerySnapshot &) const = default;
};

class DocumentStore {
public:
    static constexpr int maxInQueryIds = 30;

    virtual ~DocumentStore() = default;
    // The current snapshot first, then one on every change. A store that keeps copies on this computer may
    // first deliver its copy marked fromCache, and again marks what it delivers while the backend is away.
    virtual Stream<DocumentSnapshot> watchDocument(QString path) = 0;
    virtual Stream<QuerySnapshot> watchCollection(QString collectionPath) = 0;
    // The documents of a collection whose id is in `ids` (the "in" condition, at most 30 ids: more gives an
    // error event with code "invalid-argument").
    virtual Stream<QuerySnapshot> watchDocumentsWithIds(QString collectionPath, QStringList ids) = 0;
};

struct TransactionResult {
    bool committed = false;
    Json value; // the node's value after the transaction (null when absent)
};

class RealtimeDatabase {
public:
    virtual ~RealtimeDatabase() = default;

    // The placeholder that the database replaces with its own time in milliseconds since the epoch.
    static Json serverTimestamp() { return Json{{".sv", "timestamp"}}; }

    // Runs `update` on the node's current value (null when absent) until it commits; `update` must be pure:
    // it may run several times. Returning none aborts and leaves the node unchanged.
    using TransactionUpdate = std::function<std::optional<Json>(const Json &current)>;
    virtual QCoro::Task<TransactionResult> runTransaction(QString path, TransactionUpdate update) = 0;
    // One-shot read; null when absent.
    virtual QCoro::Task<Json> get(QString path) = 0;
    // Writes a value; null removes the node.
    virtual QCoro::Task<void> set(QString path, Json value) = 0;
    // Registers the removal of the node for when this client's connection is lost.
    virtual QCoro::Task<void> onDisconnectRemove(QString path) = 0;
    virtual QCoro::Task<void> cancelOnDisconnect(QString path) = 0;
    // The current value first, then every change.
    virtual Stream<Json> watchValue(QString path) = 0;
};

struct User {
    QString uid;
    bool isAnonymous = true;
};

class Authentication {
public:
    virtual ~Authentication() = default;
    virtual std::optional<User> currentUser() const = 0;
    // Throws AuthError when the service refuses.
    virtual QCoro::Task<User> signInAnonymously() = 0;
};

class CallableFunctions {
public:
    virtual ~CallableFunctions() = default;
    // Calls the function `name` with a request object and returns its answer. Throws FunctionsError.
    virtual QCoro::Task<Json> call(QString name, Json request) = 0;
};

// The default cloud application, initialised from the build settings; hands out the four services.
class CloudApp {
public:
    virtual ~CloudApp() = default;
    virtual DocumentStore &firestore() = 0;
    virtual RealtimeDatabase &database() = 0;
    virtual Authentication &auth() = 0;
    virtual CallableFunctions &functions() = 0;
};

// Splits and checks a path: throws DocumentStoreError("invalid-argument") when a segment is empty or the
// number of segments does not fit (`document`: even, else odd).
inline QStringList splitPath(const QString &path, bool document) {
    const QStringList segments = path.split(u'/');
    bool ok = !path.isEmpty();
    for (const auto &s : segments)
        ok = ok && !s.isEmpty();
    ok = ok && (segments.size() % 2 == (document ? 0 : 1));
    if (!ok)
        throw DocumentStoreError(QStringLiteral("invalid-argument"),
                                 QStringLiteral("not a %1 path: %2")
                                     .arg(document ? QStringLiteral("document") : QStringLiteral("collection"), path));
    return segments;
}

} // namespace dalvira::cloud
