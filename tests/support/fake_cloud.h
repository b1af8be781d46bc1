#pragma once

// An in-memory cloud backend for tests of the gateway and the view models.
//
// Everything happens on the Qt event loop and is deterministic: listeners deliver their current value on
// the next turn of the loop (or after a delay on the Clock given to the constructor), and every change after
// that on the following turn; asynchronous operations complete the same way. A test writes data with the
// setters below, lets the loop run (settle(), or FakeClock::advance for delays) and looks at what reached
// the code under test. Failures are injected per path, operation or function name and stay in force until
// clearFailures().
//
// Behaviour follows core/ports/cloud.h, with the real backend's limits:
// - Documents: a listener delivers the current snapshot first, then one snapshot per write that touches it
//   (a write of the same data included; deleting a missing document changes nothing). Collection and query
//   snapshots hold the existing documents ordered by id. A query with no ids or more than
//   DocumentStore::maxInQueryIds gets one error event "invalid-argument", as does a malformed path.
// - Realtime database: one tree of JSON. Writing null or an empty object removes a node (and parents left
//   empty); {".sv": "timestamp"} anywhere in a written value becomes the server time in milliseconds; objects
//   come back with their keys sorted. A value listener delivers the current value, then a value each time
//   the value at its path actually changes.
// - A listener that was refused (failListeners, refuseQueries) delivers its error and never a value again;
//   an error emitted into a live listener (emitListenerError) leaves it delivering as before.
// - Snapshots queued for a listener that is cancelled meanwhile are never delivered.
// - Functions: the backend's own three ("validateBranchCode", "getSignedSongUrl", "getSignedAnnouncementUrl")
//   answer from the documents as the embedded backend does, with its codes and sentences; a link is the link
//   base (setLinkBase) followed by the media document's "file". Any other name is "not-found". A handler set
//   by the test takes the place of the backend's function of that name.
// - The fake is one client of the backend; connectClient() makes more (another process or computer). Clients
//   share documents, tree and functions; each has its own sign-in and its own removals on disconnect.

#include "core/ports/clock.h"
#include "core/ports/cloud.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace dalvira::test {

class FakeCloudClient;

class FakeCloud final : public cloud::CloudApp {
public:
    // Delays and the default server time run on `clock`, which must outlive the fake.
    explicit FakeCloud(Clock &clock);
    ~FakeCloud() override;
    FakeCloud(const FakeCloud &) = delete;
    FakeCloud &operator=(const FakeCloud &) = delete;

    cloud::DocumentStore &firestore() override;
    cloud::RealtimeDatabase &database() override;
    cloud::Authentication &auth() override;
    cloud::CallableFunctions &functions() override;

    // Runs the event loop until nothing that the fake queued for a next turn is left, including what the
    // code under test set off in reply. Does not move the clock: delayed deliveries wait for it.
    void settle();

    // ---- Document store -------------------------------------------------------------------------------

    // Writes a whole document (an object); `path` must be a document path.
    void setDocument(const QString &path, Json data);
    // Replaces or adds top-level fields of an existing document (throws std::logic_error when it is absent).
    void updateDocument(const QString &path, const Json &fields);
    void deleteDocument(const QString &path);
    std::optional<Json> document(const QString &path) const;

    // The first snapshot of listeners of `path` (a document path, or a collection path for its collection
    // and query listeners) arrives after `delay` on the clock. Without a path: the default for all others.
    void setListenDelay(Duration delay, const QString &path = QString());

    // Refuses the listeners of `path` (a document path, or a collection path: its collection and query
    // listeners): the open ones get `error` now, new ones get it instead of their first snapshot; none of
    // them delivers a snapshot afterwards. The real store reports cloud::DocumentStoreError.
    template <typename E>
    requires std::derived_from<E, std::exception>
    void failListeners(const QString &path, const E &error) { failListeners(path, std::make_exception_ptr(error)); }
    void failListeners(const QString &path, std::exception_ptr error);
    // Every "in" query gets the error event "permission-denied" instead of its first snapshot.
    void refuseQueries(bool refuse = true);
    // The backend cannot be reached (true) or answers again (false): snapshots are marked fromCache as the
    // hosted store marks its copies, and every listener that has delivered hears its snapshot again.
    void serveFromCache(bool fromCache = true);
    // Delivers `error` to the open listeners of `path` (as for failListeners); they go on delivering.
    template <typename E>
    requires std::derived_from<E, std::exception>
    void emitListenerError(const QString &path, const E &error) {
        emitListenerError(path, std::make_exception_ptr(error));
    }
    void emitListenerError(const QString &path, std::exception_ptr error);

    // Listeners open now on `path` (a document path, or a collection path: its collection and query
    // listeners); without a path, all document-store listeners.
    int openListeners(const QString &path = QString()) const;
    // The id lists of every "in" query made on `collectionPath`, in the order they were made.
    QList<QStringList> queries(const QString &collectionPath) const;

    // ---- Realtime database ----------------------------------------------------------------------------

    enum class DatabaseOp { Get, Set, Transaction, OnDisconnect, CancelOnDisconnect };

    // Writes as another client would (null removes); value listeners see it.
    void setValue(const QString &path, Json value);
    Json value(const QString &path) const;
    // The time that replaces the server-timestamp placeholder; by default the clock's now().
    void setServerTime(qint64 msSinceEpoch);
    // The next transaction on `path` meets competing writes: each time its update step has produced a
    // value, another client writes the next of `competingValues` (listeners see it) and the step runs
    // again on it; after the last one the result commits. Consumed by that transaction, even if it aborts.
    void addTransactionConflicts(const QString &path, QList<Json> competingValues);
    // Every later operation of kind `op` fails with `error` (the real database reports cloud::DatabaseError);
    // a failed transaction does not run its step.
    template <typename E>
    requires std::derived_from<E, std::exception>
    void failDatabase(DatabaseOp op, const E &error) { failDatabase(op, std::make_exception_ptr(error)); }
    void failDatabase(DatabaseOp op, std::exception_ptr error);
    // Value listeners of exactly `path`: refused (as failListeners) or given one error event.
    template <typename E>
    requires std::derived_from<E, std::exception>
    void failValueListeners(const QString &path, const E &error) {
        failValueListeners(path, std::make_exception_ptr(error));
    }
    void failValueListeners(const QString &path, std::exception_ptr error);
    template <typename E>
    requires std::derived_from<E, std::exception>
    void emitValueListenerError(const QString &path, const E &error) {
        emitValueListenerError(path, std::make_exception_ptr(error));
    }
    void emitValueListenerError(const QString &path, std::exception_ptr error);
    int openValueListeners(const QString &path = QString()) const;
    // Operations and the first value of value listeners complete after `delay` on the clock.
    void setDatabaseDelay(Duration delay);
    // While held, a transaction that is called waits (before its delay and failures apply) until
    // releaseTransactions(), which lets every waiting one go on in call order.
    void holdTransactions();
    void releaseTransactions();
    int heldTransactions() const;
    // How many operations of kind `op` were called (failed ones included).
    int databaseCalls(DatabaseOp op) const;

    // Paths whose removal on disconnect is registered, in registration order.
    QStringList onDisconnectPaths() const;
    // How often a removal on disconnect was registered for `path`, and how often cancelled there.
    int onDisconnectRegistrations(const QString &path) const;
    int onDisconnectCancellations(const QString &path) const;
    // The connection is lost: the registered removals run and are forgotten.
    void simulateDisconnect();

    // ---- Authentication -------------------------------------------------------------------------------

    // Nobody is signed in until signInAnonymously succeeds or a test sets a user.
    void setCurrentUser(std::optional<cloud::User> user);
    // Every later sign-in fails with `error` (cloud::AuthError as the real service, or anything else).
    template <typename E>
    requires std::derived_from<E, std::exception>
    void failSignIn(const E &error) { failSignIn(std::make_exception_ptr(error)); }
    void failSignIn(std::exception_ptr error);
    int signInCalls() const;
    void setSignInDelay(Duration delay);

    // ---- Callable functions ---------------------------------------------------------------------------

    struct FunctionCall {
        QString name;
        Json request;
        bool operator==(const FunctionCall &) const = default;
    };

    // Answers calls of `name` with `handler(request)`; whatever the handler throws reaches the caller.
    // Without a handler the backend's own function of that name answers, and an unknown name fails with
    // FunctionsError "not-found".
    void setFunctionHandler(const QString &name, std::function<Json(const Json &)> handler);
    void setFunctionAnswer(const QString &name, Json answer);
    // Calls of `name` fail with `error` (cloud::FunctionsError, or e.g. std::runtime_error for a transport
    // failure) until clearFailures().
    template <typename E>
    requires std::derived_from<E, std::exception>
    void failFunction(const QString &name, const E &error) { failFunction(name, std::make_exception_ptr(error)); }
    void failFunction(const QString &name, std::exception_ptr error);
    // Every call so far, in call order (recorded when the call is made).
    QList<FunctionCall> functionCalls() const;
    void setFunctionDelay(Duration delay);
    // What the backend's links start with (default "https://cdn/"): the link of a song whose "file" is "a.mp3"
    // is then "https://cdn/a.mp3".
    void setLinkBase(const QString &base);

    // ---- The connection -------------------------------------------------------------------------------

    // This computer's connection to the backend breaks: the backend notices and runs the removals registered
    // on disconnect; from then on every call of any service (functions, database operations, sign-in) fails
    // as a call that got no answer (transport error; DatabaseError and AuthError with the code "unavailable"),
    // and listeners stay open but hear nothing, as a client with offline persistence keeps its last values.
    // The test's own writes still reach the backend (other computers go on writing).
    void cutConnection();
    // The connection is back: every listener whose data changed meanwhile hears the current value once.
    void restoreConnection();
    bool isConnected() const;

    // ---- Clients --------------------------------------------------------------------------------------

    // Another client of this backend: the same data, its own sign-in and on-disconnect removals.
    std::unique_ptr<FakeCloudClient> connectClient();

    // ---- All services ---------------------------------------------------------------------------------

    // Forgets every injected failure; listeners refused before stay silent.
    void clearFailures();

    class Core;

private:
    std::shared_ptr<Core> _core;
};

// A further client of a FakeCloud's backend. Its removals on disconnect run when its connection is lost:
// simulateDisconnect(), or its destruction (closing the client closes the connection).
class FakeCloudClient final : public cloud::CloudApp {
public:
    ~FakeCloudClient() override;
    FakeCloudClient(const FakeCloudClient &) = delete;
    FakeCloudClient &operator=(const FakeCloudClient &) = delete;

    cloud::DocumentStore &firestore() override;
    cloud::RealtimeDatabase &database() override;
    cloud::Authentication &auth() override;
    cloud::CallableFunctions &functions() override;

    void simulateDisconnect();

private:
    friend class FakeCloud;
    struct Impl;
    explicit FakeCloudClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

} // namespace dalvira::test
