#pragma once
// The hosted Realtime Database over its WebSocket protocol (version 5). One instance is one connection: the
// hosted cloud application owns one and every caller shares it.
//
// The connection opens at the first use and is kept open: after a handshake it authenticates with the signed-in
// user's id token (again after every token refresh; a refused token is refreshed once and tried again), then
// listens again to every listened path (sending the hash of what it already holds), then sends every request
// still waiting, in the order they were made. It reconnects after every loss with a growing, jittered back-off and
// follows the server's redirects at once. When the connection is lost, the removals registered for that case are
// applied to the local copy (the server applies them to the database), as the official clients do, and are not
// registered again: after a loss a holder must claim again.
//
// Requests waiting across a loss: writes (set, transaction writes, on-disconnect registrations and cancellations)
// stay queued and are sent again after the reconnect, as the official clients do. A one-shot read waits at most
// `readConnectionWait` for a connection (from when it is made, and again from a loss while it waits for its
// answer) and then fails with DatabaseError("unavailable"). A shutdown order from the server fails everything
// waiting and every later call with "unavailable".
//
// Errors are DatabaseError with the port's codes ("permission-denied", "unavailable", "invalid-argument",
// "aborted" for a transaction that kept meeting changes, "unknown"); the server's own texts go to the debug log
// only. Tokens are never logged.
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/secure_random.h"
#include "platform/cloud/firebase/database_endpoint.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/firebase/id_tokens.h"
#include "platform/cloud/firebase/realtime_database_protocol.h"
#include "platform/cloud/firebase/realtime_database_tree.h"
#include "platform/cloud/firebase/reconnect_backoff.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>

class QWebSocket;

namespace dalvira::cloud::firebase {

struct FirebaseRealtimeDatabaseOptions {
    BackoffPolicy backoff;
    Duration keepAliveInterval = std::chrono::seconds(45);
    // From opening the socket to the end of the sign-in.
    Duration connectTimeout = std::chrono::seconds(30);
    // A connection that stays up this long starts the back-off afresh.
    Duration healthyAfter = std::chrono::seconds(30);
    Duration readConnectionWait = std::chrono::seconds(3);
    // How long a transaction refused as stale waits for the newer value before it tries again anyway.
    Duration staleValueWait = std::chrono::seconds(5);
    int maxTransactionAttempts = 25;
};

class FirebaseRealtimeDatabase final : public QObject, public RealtimeDatabase {
    Q_OBJECT

public:
    FirebaseRealtimeDatabase(DatabaseEndpoint endpoint, IdTokens &tokens, Clock &clock, random::SecureRandom &random,
                             FirebaseRealtimeDatabaseOptions options = {});
    ~FirebaseRealtimeDatabase() override;

    QCoro::Task<TransactionResult> runTransaction(QString path, TransactionUpdate update) override;
    QCoro::Task<Json> get(QString path) override;
    QCoro::Task<void> set(QString path, Json value) override;
    // A partial write: each key of `changes` (a path relative to `path`) is set, the others are left alone.
    QCoro::Task<void> update(QString path, Json changes);
    QCoro::Task<void> onDisconnectRemove(QString path) override;
    QCoro::Task<void> cancelOnDisconnect(QString path) override;
    Stream<Json> watchValue(QString path) override;

    // True between a finished handshake (and sign-in) and the next loss.
    bool isConnected() const;
    // How many connections have reached the handshake so far.
    int connectionCount() const { return _connectionCount; }

private:
    enum class State { offline, connecting, authenticating, ready, shutDown };
    struct Listen;
    struct Request;
    class ListenHold;

    // Connection.
    void ensureConnection();
    QCoro::Task<void> openConnection();
    void openSocket();
    void onFrame(quint64 generation, const QString &frame);
    void onSocketGone(quint64 generation);
    void handleMessage(const rtdb::ServerMessage &message);
    void onHandshake(const rtdb::ServerMessage &message);
    void authenticate();
    void onAuthAnswer(const QString &status);
    QCoro::Task<void> refreshAndAuthenticate();
    void becomeReady();
    void loseConnection(bool scheduleReconnect, Duration delay);
    void shutDown();
    void sendFrame(const QString &message);
    qint64 sendRequest(const QString &action, const Json &body, std::function<void(QString, Json)> onAnswer);
    void restartKeepAlive();

    // Requests and listens.
    std::shared_ptr<Request> enqueue(QString action, Json body, bool read);
    void send(const std::shared_ptr<Request> &request);
    void armReadWait(const std::shared_ptr<Request> &request);
    void finish(const std::shared_ptr<Request> &request, std::exception_ptr error, Json answer);
    QCoro::Task<Json> call(QString action, Json body, bool read = false);
    void addListenSink(const QString &key, int id, Sink<Json> sink);
    void removeListenSink(const QString &key, int id);
    void holdListen(const QString &key);
    void releaseListen(const QString &key);
    void dropUnusedListen(const QString &key);
    void sendListen(const QString &key);
    void onListenAnswer(const QString &key, quint64 round, const QString &status);
    void failListen(const QString &key, const QString &code);
    void deliverAround(const QStringList &changed);
    void deliver(const QString &key);
    bool isKnown(const QString &key) const;
    void applyOnDisconnectLocally();
    Json resolvePlaceholders(const Json &value) const;
    Json committedValue(const QStringList &path, const Json &written) const;

    DatabaseEndpoint _endpoint;
    IdTokens &_tokens;
    Clock &_clock;
    FirebaseRealtimeDatabaseOptions _options;
    ReconnectBackoff _backoff;

    State _state = State::offline;
    QString _host;
    QString _lastSessionId;
    std::optional<QString> _token;
    bool _authRefreshTried = false;
    QWebSocket *_socket = nullptr;
    quint64 _generation = 0;
    rtdb::FrameAssembler _frames;
    qint64 _nextRequestId = 1;
    std::map<qint64, std::function<void(QString, Json)>> _inFlight; // by request id, this connection only
    std::map<quint64, std::shared_ptr<Request>> _queue;             // waiting requests, in the order made
    quint64 _nextSequence = 1;
    std::map<QString, std::unique_ptr<Listen>> _listens; // by path key ("a/b", "" for the root)
    int _nextSinkId = 1;
    std::map<QString, Json> _onDisconnect; // path key → value written when the connection is lost
    RealtimeDatabaseTree _tree;
    qint64 _serverOffsetMs = 0;
    int _connectionCount = 0;
    TimerHandle _reconnectTimer;
    TimerHandle _connectTimer;
    TimerHandle _healthyTimer;
    TimerHandle _keepAliveTimer;
    Subscription _tokenChanges;
    Liveness _liveness; // last: ends before the members above go
};

} // namespace dalvira::cloud::firebase
