#include "platform/cloud/firebase/firebase_realtime_database.h"

#include "core/async.h"
#include "core/one_shot.h"
#include "platform/cloud/firebase/realtime_database_hash.h"

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QWebSocket>

#include <vector>

namespace dalvira::cloud::firebase {

namespace {

Q_LOGGING_CATEGORY(lcDatabase, "dalvira.cloud.firebase.database", QtWarningMsg)

// The port's code for a status of the server.
QString errorCode(const QString &status) {
    if (status == u"permission_denied")
        return QStringLiteral("permission-denied");
    if (status == u"unavailable" || status == u"disconnected")
        return QStringLiteral("unavailable");
    if (status == u"datastale" || status == u"maxretry")
        return QStringLiteral("aborted");
    if (status == u"invalid_argument" || status == u"invalid_data")
        return QStringLiteral("invalid-argument");
    if (status == u"expired_token" || status == u"invalid_token")
        return QStringLiteral("unauthenticated");
    return QStringLiteral("unknown");
}

bool isOk(const QString &status) {
    return status == QLatin1String("ok");
}
bool isStale(const QString &status) {
    return status == QLatin1String("datastale");
}

DatabaseError unavailable() {
    return DatabaseError(QStringLiteral("unavailable"), std::nullopt);
}

bool isPlaceholder(const Json &v) {
    return v.is_object() && v.size() == 1 && v.contains(".sv") && v[".sv"] == "timestamp";
}

// `written` (normalised, placeholders left in) against what the server holds now: equal but for the placeholders.
bool sameButPlaceholders(const Json &written, const Json &held) {
    if (isPlaceholder(written))
        return held.is_number();
    if (written.is_object() && held.is_object()) {
        if (written.size() != held.size())
            return false;
        for (auto it = written.begin(); it != written.end(); ++it) {
            auto other = held.find(it.key());
            if (other == held.end() || !sameButPlaceholders(it.value(), *other))
                return false;
        }
        return true;
    }
    return written == held;
}

bool startsWith(const QStringList &path, const QStringList &prefix) {
    if (prefix.size() > path.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i])
            return false;
    return true;
}

// A host named by the server, as "name" or "name:port"; nothing else may reach the socket's address.
bool isPlainHost(const QString &host) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9.-]+(:[0-9]{1,5})?$"));
    return plain.match(host).hasMatch();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Internal records

namespace {
struct Answer {
    QString status;
    Json data;
};
} // namespace

struct FirebaseRealtimeDatabase::Request {
    quint64 sequence = 0;
    QString action;
    Json body;
    bool read = false;
    bool inFlight = false;
    OneShot<Answer> answer;
    TimerHandle readWait;
};

struct FirebaseRealtimeDatabase::Listen {
    struct Entry {
        int id;
        Sink<Json> sink;
        std::optional<Json> last;
    };
    QStringList path;
    std::vector<Entry> sinks;
    int holders = 0; // transactions running on the path
    bool complete = false;
    bool sent = false;
    quint64 round = 0;
    // Fired after the next delivery round (the listen answered, or the value around it changed).
    std::vector<OneShot<>> waiters;
};

// ---------------------------------------------------------------------------------------------------------------

FirebaseRealtimeDatabase::FirebaseRealtimeDatabase(DatabaseEndpoint endpoint, IdTokens &tokens, Clock &clock,
                                                   random::SecureRandom &random,
                                                   FirebaseRealtimeDatabaseOptions options)
    : _endpoint(std::move(endpoint)), _tokens(tokens), _clock(clock), _options(options),
      _backoff(options.backoff, random), _host(_endpoint.host) {
    _tokenChanges = _tokens.tokenChanges().listen([this](const QString &token) {
        _token = token;
        if (_state == State::ready || _state == State::authenticating)
            authenticate();
    });
}

FirebaseRealtimeDatabase::~FirebaseRealtimeDatabase() {
    _liveness.end();
    _tokenChanges.cancel();
    _reconnectTimer.cancel();
    _connectTimer.cancel();
    _healthyTimer.cancel();
    _keepAliveTimer.cancel();
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
        delete _socket;
        _socket = nullptr;
    }
    _inFlight.clear();
    // Whoever still waits learns that no answer will come; their coroutines no longer touch this object.
    auto queue = std::exchange(_queue, {});
    for (auto &[sequence, request] : queue)
        request->answer.fail(unavailable());
    auto listens = std::exchange(_listens, {});
    for (auto &[key, listen] : listens)
        for (auto &waiter : listen->waiters)
            waiter.fail(unavailable());
}

bool FirebaseRealtimeDatabase::isConnected() const {
    return _state == State::ready;
}

// ---------------------------------------------------------------------------------------------------------------
// Connection

void FirebaseRealtimeDatabase::ensureConnection() {
    if (_state != State::offline || _reconnectTimer.isActive())
        return;
    utils::startDetached(openConnection(), QStringLiteral("database connection"));
}

QCoro::Task<void> FirebaseRealtimeDatabase::openConnection() {
    _state = State::connecting;
    auto alive = _liveness.guard();
    std::optional<QString> token;
    try {
        token = co_await _tokens.idToken(false);
    } catch (const std::exception &e) {
        qCInfo(lcDatabase) << "no id token for the database connection:" << e.what();
    }
    if (!alive || _state != State::connecting)
        co_return;
    _token = token;
    openSocket();
}

void FirebaseRealtimeDatabase::openSocket() {
    const quint64 generation = ++_generation;
    _frames.reset();
    _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Queued: a frame is handled on a turn of its own, never inside the socket's signal, so that whatever it
    // resumes may close or destroy the socket.
    QObject::connect(
        _socket, &QWebSocket::textMessageReceived, this,
        [this, generation](const QString &frame) { onFrame(generation, frame); }, Qt::QueuedConnection);
    QObject::connect(
        _socket, &QWebSocket::disconnected, this, [this, generation] { onSocketGone(generation); },
        Qt::QueuedConnection);
    QObject::connect(
        _socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this, generation](QAbstractSocket::SocketError) { onSocketGone(generation); }, Qt::QueuedConnection);
    _connectTimer = _clock.singleShot(_options.connectTimeout, [this] {
        qCInfo(lcDatabase) << "the database did not greet or sign in this client in time";
        loseConnection(true, _backoff.next());
    });
    const QUrl url = _endpoint.socketUrl(_host, _lastSessionId);
    qCDebug(lcDatabase) << "connecting to" << url.host() << url.port();
    _socket->open(url);
}

void FirebaseRealtimeDatabase::onFrame(quint64 generation, const QString &frame) {
    if (generation != _generation || !_socket)
        return;
    restartKeepAlive();
    const std::optional<QString> message = _frames.feed(frame);
    if (!message)
        return;
    rtdb::ServerMessage decoded;
    try {
        decoded = rtdb::decodeMessage(*message);
    } catch (const rtdb::ProtocolError &e) {
        qCWarning(lcDatabase) << "ignored a message of the database:" << e.what();
        return;
    }
    handleMessage(decoded);
}

void FirebaseRealtimeDatabase::onSocketGone(quint64 generation) {
    if (generation != _generation || !_socket)
        return;
    qCInfo(lcDatabase) << "database connection lost:" << _socket->errorString();
    loseConnection(true, _backoff.next());
}

void FirebaseRealtimeDatabase::handleMessage(const rtdb::ServerMessage &m) {
    using Kind = rtdb::ServerMessage::Kind;
    switch (m.kind) {
    case Kind::handshake:
        onHandshake(m);
        break;
    case Kind::redirect:
        if (!isPlainHost(m.host)) {
            qCWarning(lcDatabase) << "ignored a redirect to a host that is not a plain name";
            break;
        }
        qCInfo(lcDatabase) << "the database sends this client to" << m.host;
        _host = m.host;
        loseConnection(true, Duration::zero());
        break;
    case Kind::shutdown:
        qCWarning(lcDatabase) << "the database closed this client for good";
        qCDebug(lcDatabase) << "reason given:" << m.text;
        shutDown();
        break;
    case Kind::controlError:
        qCDebug(lcDatabase) << "the database reported an error:" << m.text;
        break;
    case Kind::answer: {
        auto it = _inFlight.find(m.requestId);
        if (it == _inFlight.end())
            break;
        auto onAnswer = std::move(it->second);
        _inFlight.erase(it);
        onAnswer(m.status, m.data);
        break;
    }
    case Kind::dataSet:
    case Kind::dataMerge: {
        QStringList path;
        try {
            path = splitDatabasePath(m.path);
        } catch (const DatabaseError &) {
            qCWarning(lcDatabase) << "ignored an update of a path that is not a database path";
            break;
        }
        if (m.kind == Kind::dataSet)
            _tree.set(path, m.data);
        else
            _tree.merge(path, m.data);
        deliverAround(path);
        break;
    }
    case Kind::listenRevoked:
        try {
            failListen(splitDatabasePath(m.path).join(u'/'), QStringLiteral("permission-denied"));
        } catch (const DatabaseError &) {
        }
        break;
    case Kind::authRevoked:
        onAuthAnswer(m.status.isEmpty() ? QStringLiteral("revoked") : m.status);
        break;
    case Kind::ignored:
        break;
    }
}

void FirebaseRealtimeDatabase::onHandshake(const rtdb::ServerMessage &m) {
    if (_state != State::connecting)
        return;
    _lastSessionId = m.sessionId;
    // The server names the host that serves this namespace; later connections go there directly. An emulator
    // stays where it was configured.
    if (!_endpoint.emulator && isPlainHost(m.host))
        _host = m.host;
    if (m.timestamp > 0)
        _serverOffsetMs = m.timestamp - _clock.now().toMSecsSinceEpoch();
    ++_connectionCount;
    if (_token) {
        _state = State::authenticating;
        authenticate();
    } else {
        becomeReady();
    }
}

void FirebaseRealtimeDatabase::authenticate() {
    if (!_token)
        return;
    sendRequest(QStringLiteral("auth"), Json{{"cred", _token->toStdString()}},
                [this](const QString &status, const Json &) { onAuthAnswer(status); });
}

void FirebaseRealtimeDatabase::onAuthAnswer(const QString &status) {
    if (status == u"ok") {
        _authRefreshTried = false;
        if (_state == State::authenticating)
            becomeReady();
        return;
    }
    qCInfo(lcDatabase) << "the database refused the sign-in token:" << status;
    if (!_authRefreshTried) {
        _authRefreshTried = true;
        utils::startDetached(refreshAndAuthenticate(), QStringLiteral("database sign-in"));
        return;
    }
    // A refreshed token refused as well: the connection goes on signed out, and the rules answer for what follows.
    qCWarning(lcDatabase) << "the database refused a refreshed sign-in token; going on without it";
    if (_state == State::authenticating)
        becomeReady();
}

QCoro::Task<void> FirebaseRealtimeDatabase::refreshAndAuthenticate() {
    auto alive = _liveness.guard();
    std::optional<QString> token;
    try {
        token = co_await _tokens.idToken(true);
    } catch (const std::exception &e) {
        qCInfo(lcDatabase) << "could not refresh the id token:" << e.what();
    }
    if (!alive || (_state != State::authenticating && _state != State::ready))
        co_return;
    if (!token) {
        if (_state == State::authenticating)
            becomeReady();
        co_return;
    }
    _token = token;
    authenticate();
}

void FirebaseRealtimeDatabase::becomeReady() {
    _state = State::ready;
    _connectTimer.cancel();
    _healthyTimer = _clock.singleShot(_options.healthyAfter, [this] { _backoff.reset(); });
    auto alive = _liveness.guard();
    // Listens first: a write is answered after the data it changes has reached the listeners.
    std::vector<QString> keys;
    for (const auto &[key, listen] : _listens)
        keys.push_back(key);
    for (const auto &key : keys)
        if (_listens.contains(key))
            sendListen(key);
    std::vector<std::shared_ptr<Request>> waiting;
    for (const auto &[sequence, request] : _queue)
        waiting.push_back(request);
    for (const auto &request : waiting) {
        if (!alive || _state != State::ready)
            return;
        if (_queue.contains(request->sequence) && !request->inFlight)
            send(request);
    }
}

void FirebaseRealtimeDatabase::loseConnection(bool reconnect, Duration delay) {
    const bool hadSession = _state == State::ready || _state == State::authenticating;
    ++_generation;
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
        _socket->deleteLater();
        _socket = nullptr;
    }
    _frames.reset();
    _inFlight.clear();
    _connectTimer.cancel();
    _healthyTimer.cancel();
    _keepAliveTimer.cancel();
    _state = State::offline;
    for (auto &[key, listen] : _listens)
        listen->sent = false;
    for (auto &[sequence, request] : _queue) {
        request->inFlight = false;
        if (request->read)
            armReadWait(request);
    }
    if (reconnect) {
        _reconnectTimer = _clock.singleShot(delay, [this] {
            _reconnectTimer = TimerHandle();
            ensureConnection();
        });
    }
    if (hadSession)
        applyOnDisconnectLocally();
}

void FirebaseRealtimeDatabase::shutDown() {
    loseConnection(false, Duration::zero());
    _reconnectTimer.cancel();
    _state = State::shutDown;
    auto alive = _liveness.guard();
    auto queue = std::exchange(_queue, {});
    for (auto &[sequence, request] : queue) {
        request->readWait.cancel();
        request->answer.fail(unavailable());
        if (!alive)
            return;
    }
    std::vector<QString> keys;
    for (const auto &[key, listen] : _listens)
        keys.push_back(key);
    for (const auto &key : keys) {
        failListen(key, QStringLiteral("unavailable"));
        if (!alive)
            return;
    }
}

void FirebaseRealtimeDatabase::sendFrame(const QString &message) {
    if (!_socket)
        return;
    for (const QString &frame : rtdb::splitIntoFrames(message))
        _socket->sendTextMessage(frame);
    restartKeepAlive();
}

qint64 FirebaseRealtimeDatabase::sendRequest(const QString &action, const Json &body,
                                             std::function<void(QString, Json)> onAnswer) {
    const qint64 id = _nextRequestId++;
    _inFlight[id] = std::move(onAnswer);
    sendFrame(rtdb::encodeRequest(id, action, body));
    return id;
}

void FirebaseRealtimeDatabase::restartKeepAlive() {
    _keepAliveTimer = _clock.singleShot(_options.keepAliveInterval, [this] {
        if (_socket)
            _socket->sendTextMessage(QStringLiteral("0"));
        restartKeepAlive();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

std::shared_ptr<FirebaseRealtimeDatabase::Request> FirebaseRealtimeDatabase::enqueue(QString action, Json body,
                                                                                     bool read) {
    auto request = std::make_shared<Request>();
    request->sequence = _nextSequence++;
    request->action = std::move(action);
    request->body = std::move(body);
    request->read = read;
    _queue[request->sequence] = request;
    if (_state == State::ready) {
        send(request);
    } else {
        if (read)
            armReadWait(request);
        ensureConnection();
    }
    return request;
}

void FirebaseRealtimeDatabase::send(const std::shared_ptr<Request> &request) {
    request->inFlight = true;
    request->readWait.cancel();
    sendRequest(request->action, request->body, [this, request](const QString &status, const Json &data) {
        finish(request, nullptr, Json{{"s", status.toStdString()}, {"d", data}});
    });
}

void FirebaseRealtimeDatabase::armReadWait(const std::shared_ptr<Request> &request) {
    std::weak_ptr<Request> weak = request;
    request->readWait = _clock.singleShot(_options.readConnectionWait, [this, weak] {
        auto r = weak.lock();
        if (r && !r->inFlight)
            finish(r, std::make_exception_ptr(unavailable()), Json());
    });
}

void FirebaseRealtimeDatabase::finish(const std::shared_ptr<Request> &request, std::exception_ptr error, Json answer) {
    _queue.erase(request->sequence);
    request->readWait.cancel();
    if (error)
        request->answer.fail(error);
    else
        request->answer.fire(Answer{json::toQString(answer["s"]), answer["d"]});
}

QCoro::Task<Json> FirebaseRealtimeDatabase::call(QString action, Json body, bool read) {
    if (_state == State::shutDown)
        throw unavailable();
    OneShot<Answer> answer = enqueue(std::move(action), std::move(body), read)->answer;
    const Answer a = co_await answer.wait();
    co_return Json{{"s", a.status.toStdString()}, {"d", a.data}};
}

// ---------------------------------------------------------------------------------------------------------------
// Listens

void FirebaseRealtimeDatabase::addListenSink(const QString &key, int id, Sink<Json> sink) {
    auto &slot = _listens[key];
    if (!slot) {
        slot = std::make_unique<Listen>();
        slot->path = key.isEmpty() ? QStringList() : key.split(u'/');
        slot->complete = isKnown(key);
    }
    slot->sinks.push_back({id, std::move(sink), std::nullopt});
    if (slot->complete) {
        // The value is known already; it comes on a later turn, as every first value does.
        QMetaObject::invokeMethod(
            this, [this, key] { deliver(key); }, Qt::QueuedConnection);
    }
    if (!slot->sent && _state == State::ready)
        sendListen(key);
    ensureConnection();
}

void FirebaseRealtimeDatabase::removeListenSink(const QString &key, int id) {
    auto it = _listens.find(key);
    if (it == _listens.end())
        return;
    std::erase_if(it->second->sinks, [id](const Listen::Entry &e) { return e.id == id; });
    dropUnusedListen(key);
}

void FirebaseRealtimeDatabase::holdListen(const QString &key) {
    auto &slot = _listens[key];
    if (!slot) {
        slot = std::make_unique<Listen>();
        slot->path = key.isEmpty() ? QStringList() : key.split(u'/');
        slot->complete = isKnown(key);
    }
    ++slot->holders;
    if (!slot->sent && _state == State::ready)
        sendListen(key);
    ensureConnection();
}

void FirebaseRealtimeDatabase::releaseListen(const QString &key) {
    auto it = _listens.find(key);
    if (it == _listens.end())
        return;
    if (it->second->holders > 0)
        --it->second->holders;
    dropUnusedListen(key);
}

// Drops a listen that nobody needs any more. Its data stays in the tree: the hash sent with a later listen tells
// the server what this client holds.
void FirebaseRealtimeDatabase::dropUnusedListen(const QString &key) {
    auto it = _listens.find(key);
    if (it == _listens.end())
        return;
    Listen &listen = *it->second;
    if (!listen.sinks.empty() || listen.holders > 0)
        return;
    if (listen.sent && _state == State::ready)
        sendRequest(QStringLiteral("n"), Json{{"p", wirePath(listen.path).toStdString()}},
                    [](const QString &, const Json &) {});
    _listens.erase(it);
}

void FirebaseRealtimeDatabase::sendListen(const QString &key) {
    Listen &listen = *_listens.at(key);
    listen.sent = true;
    const quint64 round = ++listen.round;
    const Json body{{"p", wirePath(listen.path).toStdString()},
                    {"h", databaseHash(_tree.read(listen.path)).toStdString()}};
    sendRequest(QStringLiteral("q"), body,
                [this, key, round](const QString &status, const Json &) { onListenAnswer(key, round, status); });
}

void FirebaseRealtimeDatabase::onListenAnswer(const QString &key, quint64 round, const QString &status) {
    auto it = _listens.find(key);
    if (it == _listens.end() || it->second->round != round)
        return;
    if (status != u"ok") {
        qCInfo(lcDatabase) << "the database refused a listener:" << status;
        failListen(key, errorCode(status));
        return;
    }
    it->second->complete = true;
    deliver(key);
}

void FirebaseRealtimeDatabase::failListen(const QString &key, const QString &code) {
    auto it = _listens.find(key);
    if (it == _listens.end())
        return;
    std::unique_ptr<Listen> listen = std::move(it->second);
    _listens.erase(it);
    auto alive = _liveness.guard();
    const auto error = std::make_exception_ptr(DatabaseError(code, std::nullopt));
    for (auto &entry : listen->sinks) {
        entry.sink.addError(error);
        if (!alive)
            return;
    }
    for (auto &waiter : listen->waiters) {
        waiter.fail(error);
        if (!alive)
            return;
    }
}

void FirebaseRealtimeDatabase::deliverAround(const QStringList &changed) {
    std::vector<QString> keys;
    for (const auto &[key, listen] : _listens)
        if (listen->complete && (startsWith(changed, listen->path) || startsWith(listen->path, changed)))
            keys.push_back(key);
    auto alive = _liveness.guard();
    for (const auto &key : keys) {
        deliver(key);
        if (!alive)
            return;
    }
}

void FirebaseRealtimeDatabase::deliver(const QString &key) {
    auto it = _listens.find(key);
    if (it == _listens.end() || !it->second->complete)
        return;
    Listen &listen = *it->second;
    const Json value = plainValue(_tree.read(listen.path));
    std::vector<Sink<Json>> due;
    for (auto &entry : listen.sinks) {
        if (!entry.last || *entry.last != value) {
            entry.last = value;
            due.push_back(entry.sink);
        }
    }
    auto waiters = std::exchange(listen.waiters, {});
    auto alive = _liveness.guard();
    for (const auto &sink : due) {
        sink.add(value);
        if (!alive)
            return;
    }
    for (auto &waiter : waiters) {
        waiter.fire();
        if (!alive)
            return;
    }
}

bool FirebaseRealtimeDatabase::isKnown(const QString &key) const {
    const QStringList path = key.isEmpty() ? QStringList() : key.split(u'/');
    for (const auto &[other, listen] : _listens)
        if (listen->complete && startsWith(path, listen->path))
            return true;
    return false;
}

void FirebaseRealtimeDatabase::applyOnDisconnectLocally() {
    auto operations = std::exchange(_onDisconnect, {});
    std::vector<QStringList> paths;
    for (const auto &[key, value] : operations) {
        const QStringList path = key.isEmpty() ? QStringList() : key.split(u'/');
        _tree.set(path, resolvePlaceholders(value));
        paths.push_back(path);
    }
    auto alive = _liveness.guard();
    for (const auto &path : paths) {
        deliverAround(path);
        if (!alive)
            return;
    }
}

Json FirebaseRealtimeDatabase::resolvePlaceholders(const Json &value) const {
    if (isPlaceholder(value))
        return Json(_clock.now().toMSecsSinceEpoch() + _serverOffsetMs);
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = resolvePlaceholders(it.value());
    return out;
}

Json FirebaseRealtimeDatabase::committedValue(const QStringList &path, const Json &written) const {
    const Json normalized = normalizeValue(written);
    const Json held = plainValue(_tree.read(path));
    if (sameButPlaceholders(normalized, normalizeValue(held))) // arrays compared in the stored form
        return held;
    // The server's echo has not come (yet): the written value with the server's time as this client estimates it.
    return plainValue(normalizeValue(resolvePlaceholders(normalized)));
}

// ---------------------------------------------------------------------------------------------------------------
// The port

QCoro::Task<TransactionResult> FirebaseRealtimeDatabase::runTransaction(QString path, TransactionUpdate update) {
    const QStringList segments = splitDatabasePath(path);
    if (_state == State::shutDown)
        throw unavailable();
    const QString key = segments.join(u'/');
    auto alive = _liveness.guard();
    // The transaction listens to its node for as long as it runs, so that the server keeps this client's copy,
    // against which it decides, up to date.
    holdListen(key);
    struct Release {
        FirebaseRealtimeDatabase *db;
        QString key;
        Liveness::Guard alive;
        ~Release() {
            if (alive)
                db->releaseListen(key);
        }
    } release{this, key, alive};

    if (!_listens.at(key)->complete) {
        OneShot<> known;
        _listens.at(key)->waiters.push_back(known);
        co_await known.wait();
        if (!alive)
            throw unavailable();
    }
    for (int attempt = 1; attempt <= _options.maxTransactionAttempts; ++attempt) {
        const Json stored = _tree.read(segments);
        const Json current = plainValue(stored);
        const std::optional<Json> next = update(current);
        if (!next)
            co_return TransactionResult{false, current};
        const QString sentHash = databaseHash(stored);
        Json body = Json::object();
        body["p"] = wirePath(segments).toStdString();
        body["d"] = normalizeValue(*next);
        body["h"] = sentHash.toStdString();
        const Json answer = co_await call(QStringLiteral("p"), std::move(body));
        const QString status = json::toQString(answer["s"]);
        if (!alive) {
            if (isOk(status))
                co_return TransactionResult{true, plainValue(normalizeValue(*next))};
            throw unavailable();
        }
        if (isOk(status))
            co_return TransactionResult{true, committedValue(segments, *next)};
        if (!isStale(status)) {
            qCDebug(lcDatabase) << "transaction refused:" << status;
            throw DatabaseError(errorCode(status), std::nullopt);
        }
        // The server holds something newer. Its value normally arrives before the refusal; if not, wait for it.
        auto it = _listens.find(key);
        if (it == _listens.end())
            throw unavailable();
        if (databaseHash(_tree.read(segments)) == sentHash) {
            OneShot<> changed;
            it->second->waiters.push_back(changed);
            co_await changed.wait(_clock, _options.staleValueWait);
            if (!alive)
                throw unavailable();
        }
    }
    throw DatabaseError(QStringLiteral("aborted"), std::nullopt);
}

QCoro::Task<Json> FirebaseRealtimeDatabase::get(QString path) {
    const QStringList segments = splitDatabasePath(path);
    const QString key = segments.join(u'/');
    if (_state != State::shutDown && isKnown(key))
        co_return plainValue(_tree.read(segments));
    Json body = Json::object();
    body["p"] = wirePath(segments).toStdString();
    body["q"] = Json::object();
    const Json answer = co_await call(QStringLiteral("g"), std::move(body), true);
    const QString status = json::toQString(answer["s"]);
    if (!isOk(status)) {
        qCDebug(lcDatabase) << "read refused:" << status;
        throw DatabaseError(errorCode(status), std::nullopt);
    }
    co_return plainValue(normalizeValue(answer["d"]));
}

QCoro::Task<void> FirebaseRealtimeDatabase::set(QString path, Json value) {
    const QStringList segments = splitDatabasePath(path);
    Json body = Json::object();
    body["p"] = wirePath(segments).toStdString();
    body["d"] = normalizeValue(value);
    const Json answer = co_await call(QStringLiteral("p"), std::move(body));
    const QString status = json::toQString(answer["s"]);
    if (!isOk(status)) {
        qCDebug(lcDatabase) << "write refused:" << status;
        throw DatabaseError(errorCode(status), std::nullopt);
    }
}

QCoro::Task<void> FirebaseRealtimeDatabase::update(QString path, Json changes) {
    const QStringList segments = splitDatabasePath(path);
    if (!changes.is_object())
        throw DatabaseError(QStringLiteral("invalid-argument"), QStringLiteral("an update takes an object"));
    Json merged = Json::object();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        splitDatabasePath(QString::fromStdString(it.key()));
        merged[it.key()] = normalizeValue(it.value());
    }
    Json body = Json::object();
    body["p"] = wirePath(segments).toStdString();
    body["d"] = std::move(merged);
    const Json answer = co_await call(QStringLiteral("m"), std::move(body));
    const QString status = json::toQString(answer["s"]);
    if (!isOk(status)) {
        qCDebug(lcDatabase) << "update refused:" << status;
        throw DatabaseError(errorCode(status), std::nullopt);
    }
}

QCoro::Task<void> FirebaseRealtimeDatabase::onDisconnectRemove(QString path) {
    const QStringList segments = splitDatabasePath(path);
    const QString key = segments.join(u'/');
    auto alive = _liveness.guard();
    Json body = Json::object();
    body["p"] = wirePath(segments).toStdString();
    body["d"] = nullptr;
    const Json answer = co_await call(QStringLiteral("o"), std::move(body));
    const QString status = json::toQString(answer["s"]);
    if (!isOk(status)) {
        qCDebug(lcDatabase) << "on-disconnect removal refused:" << status;
        throw DatabaseError(errorCode(status), std::nullopt);
    }
    if (!alive)
        co_return;
    std::erase_if(_onDisconnect, [&](const auto &entry) {
        return startsWith(entry.first.isEmpty() ? QStringList() : entry.first.split(u'/'), segments);
    });
    _onDisconnect[key] = Json();
}

QCoro::Task<void> FirebaseRealtimeDatabase::cancelOnDisconnect(QString path) {
    const QStringList segments = splitDatabasePath(path);
    auto alive = _liveness.guard();
    Json body = Json::object();
    body["p"] = wirePath(segments).toStdString();
    body["d"] = nullptr;
    const Json answer = co_await call(QStringLiteral("oc"), std::move(body));
    const QString status = json::toQString(answer["s"]);
    if (!isOk(status)) {
        qCDebug(lcDatabase) << "on-disconnect cancellation refused:" << status;
        throw DatabaseError(errorCode(status), std::nullopt);
    }
    if (!alive)
        co_return;
    std::erase_if(_onDisconnect, [&](const auto &entry) {
        return startsWith(entry.first.isEmpty() ? QStringList() : entry.first.split(u'/'), segments);
    });
}

Stream<Json> FirebaseRealtimeDatabase::watchValue(QString path) {
    QStringList segments;
    try {
        segments = splitDatabasePath(path);
    } catch (...) {
        return Stream<Json>::error(std::current_exception());
    }
    if (_state == State::shutDown)
        return Stream<Json>::error(std::make_exception_ptr(unavailable()));
    const QString key = segments.join(u'/');
    const Liveness::Guard alive = _liveness.guard();
    return Stream<Json>([this, alive, key](Sink<Json> sink) {
        if (!alive || _state == State::shutDown)
            return Stream<Json>::error(std::make_exception_ptr(unavailable()))
                .listen([sink](const Json &v) { sink.add(v); }, [sink](std::exception_ptr e) { sink.addError(e); });
        const int id = _nextSinkId++;
        addListenSink(key, id, sink);
        return Subscription([this, alive, key, id] {
            if (alive)
                removeListenSink(key, id);
        });
    });
}

} // namespace dalvira::cloud::firebase
