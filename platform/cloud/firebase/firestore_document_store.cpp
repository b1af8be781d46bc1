/*
 * Keeps Firestore listen targets on one gRPC bidirectional stream and turns the service's ordered
 * responses into document and query snapshots for listeners. A ListenCall runs on gRPC's threads
 * and only posts its responses and its end to the main thread through a Mailbox. A CallHandle lets
 * the main thread write to or cancel the call until the call clears it. On the main thread, Impl
 * keeps the watches, each holding one or more target ids in ListenState, and opens a stream while
 * any target exists. Each new call re-sends every target with its resume token, failures are
 * retried after a doubling, jittered delay, and a token change starts a new call. Delivered
 * snapshots are written to a SnapshotStore and read back as fromCache copies while the stream is
 * not up.
 */
#include "platform/cloud/firebase/firestore_document_store.h"

#include "core/async.h"
#include "platform/cloud/firebase/listen_state.h"
#include "platform/cloud/firebase/snapshot_store.h"

#include "dalvira/ordered_listen.pb.h"
#include "google/firestore/v1/firestore.pb.h"

#include <QDir>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <deque>
#include <map>
#include <mutex>

namespace dalvira::cloud::firebase {

Q_LOGGING_CATEGORY(lcFirestore, "dalvira.firestore", QtWarningMsg)

namespace v1 = google::firestore::v1;
using dalvira::firestore::OrderedListenResponse;

// Without a cache folder, snapshotFile keeps whatever default FirestoreOptions gives it.
FirestoreOptions FirestoreOptions::fromConfig(const FirebaseConfig &config, const QString &cacheFolder) {
    FirestoreOptions options;
    options.projectId = config.projectId;
    options.emulator = config.firestoreEmulator;
    if (!cacheFolder.isEmpty())
        options.snapshotFile = QDir(cacheFolder).filePath(SnapshotStore::fileName());
    return options;
}

namespace {

// ---- The gRPC side: runs on gRPC's threads and only posts to the main thread ---------------------------

// Where the call's events go: a QObject on the main thread, cleared (under the lock) when the store goes, so
// that nothing is posted to it afterwards.
struct Mailbox {
    std::mutex mutex;
    QObject *receiver = nullptr;

    // The receiver is checked under the lock, so once ~Impl has cleared it nothing more is queued.
    // A queued call runs f later on the receiver's thread, not on the gRPC thread.
    template <typename F> void post(F f) {
        std::lock_guard lock(mutex);
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(f), Qt::QueuedConnection);
    }
};

class ListenCall;

// The main thread's hold on a running call; empty once the call cannot take writes any more.
struct CallHandle {
    // Every write or cancel from the main thread holds this lock and checks call first.
    // OnReadDone(false) and OnDone null it under the same lock, so the main thread never reaches a
    // reactor that has gone.
    std::recursive_mutex mutex;
    ListenCall *call = nullptr;
};

using ResponseHandler = std::function<void(std::shared_ptr<OrderedListenResponse>)>;
using DoneHandler = std::function<void(grpc::Status)>;

// Owns the call's context and keeps the channel alive through _channel. It deletes itself in
// OnDone, so the main thread holds it only through a CallHandle.
class ListenCall final : public grpc::ClientBidiReactor<v1::ListenRequest, OrderedListenResponse> {
public:
    ListenCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<Mailbox> mailbox,
               std::shared_ptr<CallHandle> handle, ResponseHandler onResponse, DoneHandler onDone)
        : _channel(std::move(channel)), _stub(_channel), _mailbox(std::move(mailbox)), _handle(std::move(handle)),
          _onResponse(std::move(onResponse)), _onDone(std::move(onDone)) {}

    grpc::ClientContext &context() { return _context; }

    // Binds the call to this reactor: after the metadata, before any write.
    void prepare() {
        // Must come after every AddMetadata on the context and before the first write, which is
        // the order openStream keeps.
        _stub.PrepareBidiStreamingCall(&_context, "/google.firestore.v1.Firestore/Listen", grpc::StubOptions(), this);
    }
    // The first read is armed before StartCall, so the first response lands in _response. Writes
    // queued by openStream before this are held until the call starts.
    void start() {
        StartRead(&_response);
        StartCall();
    }

    // Called with the handle's lock held.
    void write(v1::ListenRequest request) {
        // Only one write may be outstanding at a time. Requests wait in _queue and the front stays
        // there until OnWriteDone, so the pointer handed to StartWrite stays valid (deque
        // push_back keeps existing elements in place). Three writes in a row start the first and
        // queue two, and each OnWriteDone starts the next.
        std::lock_guard lock(_writes);
        _queue.push_back(std::move(request));
        if (!_writing) {
            _writing = true;
            StartWrite(&_queue.front());
        }
    }
    void cancel() { _context.TryCancel(); }

    // A failed write means the stream takes no more, so the rest of the queue is dropped and
    // _writing goes false.
    void OnWriteDone(bool ok) override {
        std::lock_guard lock(_writes);
        _queue.pop_front();
        if (!ok)
            _queue.clear();
        if (_queue.empty()) {
            _writing = false;
            return;
        }
        StartWrite(&_queue.front());
    }

    // The message is moved into a shared copy for the main thread and the buffer is cleared before
    // the next read reuses it.
    void OnReadDone(bool ok) override {
        if (!ok) {
            // The call is ending: no more writes from the main thread.
            std::lock_guard lock(_handle->mutex);
            _handle->call = nullptr;
            return;
        }
        auto response = std::make_shared<OrderedListenResponse>(std::move(_response));
        _response.Clear();
        _mailbox->post([handler = _onResponse, response] { handler(response); });
        StartRead(&_response);
    }

    // The handle is cleared before the delete, so a main-thread write or cancel racing this sees
    // null instead of a freed reactor. No callback follows OnDone.
    void OnDone(const grpc::Status &status) override {
        {
            std::lock_guard lock(_handle->mutex);
            _handle->call = nullptr;
        }
        _mailbox->post([handler = _onDone, status] { handler(status); });
        delete this;
    }

private:
    std::shared_ptr<grpc::Channel> _channel;
    grpc::TemplatedGenericStub<v1::ListenRequest, OrderedListenResponse> _stub;
    grpc::ClientContext _context;
    std::shared_ptr<Mailbox> _mailbox;
    std::shared_ptr<CallHandle> _handle;
    ResponseHandler _onResponse;
    DoneHandler _onDone;
    OrderedListenResponse _response;
    std::mutex _writes;
    std::deque<v1::ListenRequest> _queue;
    bool _writing = false;
};

// ---- Snapshots on disk ---------------------------------------------------------------------------------

Json toDisk(const DocumentSnapshot &s) {
    // A snapshot that does not exist keeps whatever data it had; documentFromDisk replaces that
    // data with an empty object.
    return Json{{"exists", s.exists}, {"data", s.data}};
}

// Only each document's id and data are kept; the full path is rebuilt from the collection path
// when read back.
Json toDisk(const QuerySnapshot &s) {
    Json documents = Json::array();
    for (const auto &d : s.documents)
        documents.push_back(Json{{"id", d.id.toStdString()}, {"data", d.data}});
    return Json{{"documents", documents}};
}

// Any body that is not shaped as toDisk writes it yields nullopt, so a damaged file gives no
// snapshot rather than an error. The id is the last path segment: "games/g1" gives "g1". Snapshots
// read this way are marked fromCache.
std::optional<DocumentSnapshot> documentFromDisk(const Json &body, const QString &path) {
    if (!body.is_object() || !body.contains("exists") || !body["exists"].is_boolean() || !body.contains("data") ||
        !body["data"].is_object())
        return std::nullopt;
    DocumentSnapshot s{path, path.section(u'/', -1), body["exists"].get<bool>(), body["data"], true};
    if (!s.exists)
        s.data = Json::object();
    return s;
}

// One malformed entry rejects the whole body. Every document read back is marked existing and
// fromCache.
std::optional<QuerySnapshot> queryFromDisk(const Json &body, const QString &collectionPath) {
    if (!body.is_object() || !body.contains("documents") || !body["documents"].is_array())
        return std::nullopt;
    QuerySnapshot s;
    s.fromCache = true;
    for (const auto &d : body["documents"]) {
        if (!d.is_object() || !d.contains("id") || !d["id"].is_string() || !d.contains("data") ||
            !d["data"].is_object())
            return std::nullopt;
        const QString id = QString::fromStdString(d["id"].get<std::string>());
        s.documents.append(DocumentSnapshot{collectionPath + u'/' + id, id, true, d["data"], true});
    }
    return s;
}

// Query documents are marked as well, so a listener that looks at single documents also sees that
// they are copies.
template <typename T> T markedFromCache(T snapshot) {
    snapshot.fromCache = true;
    if constexpr (std::is_same_v<T, QuerySnapshot>)
        for (auto &d : snapshot.documents)
            d.fromCache = true;
    return snapshot;
}

} // namespace

// ---- The main thread's side ------------------------------------------------------------------------------

class FirestoreDocumentStore::Impl final : public QObject, public std::enable_shared_from_this<Impl> {
public:
    // A single listener. targets are ListenState ids; an ids query split into groups has several.
    // lastDocument and lastQuery hold what was delivered last, for de-duplication and for
    // goOffline.
    struct Watch {
        bool document = false;
        QString path;
        QString cacheKey;
        QList<int> targets;
        bool refused = false; // the service refused it: it hears nothing more
        std::optional<Sink<DocumentSnapshot>> documentSink;
        std::optional<Sink<QuerySnapshot>> querySink;
        std::optional<DocumentSnapshot> lastDocument;
        std::optional<QuerySnapshot> lastQuery;
    };

    // The database name is built from projectId and databaseId. Every token change goes to
    // restartForNewToken, which acts only while a call runs or is being opened.
    Impl(FirestoreOptions options, Clock &clock, IdTokens *tokens)
        : _options(std::move(options)), _clock(clock), _tokens(tokens),
          _database(QStringLiteral("projects/%1/databases/%2").arg(_options.projectId, _options.databaseId)),
          _state(_database), _snapshots(_options.snapshotFile), _mailbox(std::make_shared<Mailbox>()) {
        _mailbox->receiver = this;
        if (_tokens)
            _tokenSubscription = _tokens->tokenChanges().listen([this](const QString &) { restartForNewToken(); });
    }

    // The receiver is cleared first, under the lock, so events gRPC still posts for this store are
    // dropped. Then the retry timer stops and any running call is cancelled.
    ~Impl() override {
        {
            std::lock_guard lock(_mailbox->mutex);
            _mailbox->receiver = nullptr;
        }
        _retry.cancel();
        closeCall();
    }

    int addWatch(Watch watch, const QList<TargetSpec> &specs);
    void removeWatch(int key);
    // A call that exists but has not yet delivered a message does not count as online.
    bool isOnline() const { return _call && _answered; }
    int idsPerTarget() const { return _options.idsPerTarget; }

private:
    void raise(Watch &watch);
    void deliverDiskCopy(int key);
    void goOffline();

    void ensureStream();
    QCoro::Task<void> openStream();
    void closeCall();
    void send(const v1::ListenRequest &request);
    void addTarget(int targetId);
    void removeTarget(int targetId);
    void onResponse(int generation, const OrderedListenResponse &response);
    void onDone(int generation, const grpc::Status &status);
    void retryAfterFailure();
    void restartForNewToken();
    std::shared_ptr<grpc::Channel> channel();

    FirestoreOptions _options;
    Clock &_clock;
    IdTokens *_tokens;
    QString _database;
    ListenState _state;
    SnapshotStore _snapshots;
    std::shared_ptr<Mailbox> _mailbox;
    std::shared_ptr<grpc::Channel> _channel;

    std::map<int, Watch> _watches;
    int _nextWatch = 1;

    std::shared_ptr<CallHandle> _call; // set while a call runs
    int _generation = 0;               // events of older calls are ignored
    bool _connecting = false;
    bool _answered = false;     // the current call has delivered a message
    int _failures = 0;          // attempts in a row that ended without an answer
    bool _forceRefresh = false; // the service refused the last token
    TimerHandle _retry;
    Subscription _tokenSubscription;
};

// Each spec becomes a target in ListenState. addTarget sends at once only if a call runs;
// otherwise the call that ensureStream opens writes every target, this one included.
int FirestoreDocumentStore::Impl::addWatch(Watch watch, const QList<TargetSpec> &specs) {
    const int key = _nextWatch++;
    for (const auto &spec : specs)
        watch.targets.append(_state.add(spec));
    _watches.emplace(key, std::move(watch));
    // The disk copy (or, for a query that names no valid id, its empty answer) comes on the next turn.
    QTimer::singleShot(0, this, [this, key] { deliverDiskCopy(key); });
    for (int id : _watches[key].targets)
        addTarget(id);
    ensureStream();
    return key;
}

// The watch is erased before its targets go, and removeTarget drops each from ListenState, so a
// later call does not ask for them again.
void FirestoreDocumentStore::Impl::removeWatch(int key) {
    auto it = _watches.find(key);
    if (it == _watches.end())
        return;
    const QList<int> targets = it->second.targets;
    _watches.erase(it);
    for (int id : targets)
        removeTarget(id);
}

// Does nothing for a watch that was removed or refused meanwhile. A query watch with no targets,
// meaning no valid id, gets one empty snapshot, and only the first time.
void FirestoreDocumentStore::Impl::deliverDiskCopy(int key) {
    auto it = _watches.find(key);
    if (it == _watches.end())
        return;
    Watch &w = it->second;
    if (w.refused)
        return;
    if (!w.document && w.targets.isEmpty()) {
        if (!w.lastQuery) {
            w.lastQuery = QuerySnapshot{};
            w.querySink->add(*w.lastQuery);
        }
        return;
    }
    // While the stream is up the server's snapshot is moments away: a copy now would only flicker.
    if (w.lastDocument || w.lastQuery || isOnline())
        return;
    // Read under the project and the watch's cacheKey, the same key raise writes under.
    const auto body = _snapshots.read(_options.projectId, w.cacheKey);
    if (!body)
        return;
    if (w.document) {
        if (auto s = documentFromDisk(*body, w.path)) {
            w.lastDocument = s;
            w.documentSink->add(*s);
        }
    } else if (auto s = queryFromDisk(*body, w.path)) {
        w.lastQuery = s;
        w.querySink->add(*s);
    }
}

// Waits until every target of the watch is current. A document watch reads its first target; a
// query merges the parts of several targets. Take an ids watch with two targets where only one is
// current: nothing is delivered. A snapshot equal to the last one is neither written nor
// delivered.
void FirestoreDocumentStore::Impl::raise(Watch &w) {
    for (int id : w.targets)
        if (!_state.isCurrent(id))
            return;
    if (w.targets.isEmpty())
        return;
    if (w.document) {
        const DocumentSnapshot s = _state.documentSnapshot(w.targets.first());
        if (w.lastDocument == s)
            return;
        w.lastDocument = s;
        // Written before it is delivered, so the disk copy matches what the listener last saw.
        _snapshots.write(_options.projectId, w.cacheKey, toDisk(s));
        w.documentSink->add(s);
        return;
    }
    QList<QuerySnapshot> parts;
    for (int id : w.targets)
        parts.append(_state.querySnapshot(id));
    const QuerySnapshot s = parts.size() == 1 ? parts.first() : mergeQuerySnapshots(parts);
    if (w.lastQuery == s)
        return;
    w.lastQuery = s;
    _snapshots.write(_options.projectId, w.cacheKey, toDisk(s));
    w.querySink->add(s);
}

// Watches with nothing delivered yet get the disk copy. Watches holding a live snapshot get it
// again, marked fromCache, once; one already marked is not sent again.
void FirestoreDocumentStore::Impl::goOffline() {
    // Each listener hears once that what it has is a copy; the sinks may cancel others meanwhile.
    QList<int> keys;
    for (const auto &[key, w] : _watches)
        keys.append(key);
    for (int key : keys) {
        auto it = _watches.find(key);
        if (it == _watches.end())
            continue;
        Watch &w = it->second;
        if (w.refused)
            continue;
        // The keys are copied first, and each is looked up again, because a sink may remove
        // watches while this loop runs.
        if (!w.lastDocument && !w.lastQuery) {
            deliverDiskCopy(key);
            continue;
        }
        if (w.lastDocument && !w.lastDocument->fromCache) {
            w.lastDocument = markedFromCache(*w.lastDocument);
            w.documentSink->add(*w.lastDocument);
        } else if (w.lastQuery && !w.lastQuery->fromCache && !w.targets.isEmpty()) {
            w.lastQuery = markedFromCache(*w.lastQuery);
            w.querySink->add(*w.lastQuery);
        }
    }
}

// Built once per store and kept in _channel. Channels are shared across stores in a static map
// keyed by credential kind and target. Durations go to gRPC as whole milliseconds.
std::shared_ptr<grpc::Channel> FirestoreDocumentStore::Impl::channel() {
    if (_channel)
        return _channel;
    grpc::ChannelArguments args;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(duration_cast<milliseconds>(_options.keepAliveTime).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(duration_cast<milliseconds>(_options.keepAliveTimeout).count()));
    // No keepalive pings while the channel carries no call.
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // The channel's own reconnection stays short, not gRPC's two minutes: it comes on top of the stream's wait.
    const Duration channelFirst = std::min(_options.firstRetry, _options.channelMaxRetry);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, int(duration_cast<milliseconds>(channelFirst).count()));
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, int(duration_cast<milliseconds>(channelFirst).count()));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, int(duration_cast<milliseconds>(_options.channelMaxRetry).count()));
    // Channels live as long as the process, one per address: a channel destroyed while gRPC still finishes a
    // cancelled call on its threads has been seen to trip its reference counts.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
    std::lock_guard lock(mutex);
    if (_options.emulator) {
        // An IPv6 host gets brackets: "::1" on port 8080 gives "[::1]:8080".
        QString host = _options.emulator->host;
        if (host.contains(u':'))
            host = u'[' + host + u']';
        const std::string target = QStringLiteral("%1:%2").arg(host).arg(_options.emulator->port).toStdString();
        auto &channel = channels["plain:" + target];
        if (!channel)
            channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        _channel = channel;
    } else {
        const std::string target = (_options.host + QStringLiteral(":443")).toStdString();
        auto &channel = channels["tls:" + target];
        if (!channel)
            channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(grpc::SslCredentialsOptions()), args);
        _channel = channel;
    }
    return _channel;
}

void FirestoreDocumentStore::Impl::ensureStream() {
    // Opens nothing while a call runs, one is being opened, a retry is waiting, or no target
    // exists. addWatch during a retry wait therefore waits for the timer.
    if (_call || _connecting || _retry.isActive() || _state.targetIds().isEmpty())
        return;
    utils::startDetached(openStream(), "opening the Firestore listen stream");
}

// The generation is taken before the token is awaited, so a restart during the wait makes this
// attempt stop. A failed token fetch is only logged and the call opens without authorization.
// _forceRefresh is spent here, so a token refused once is refreshed on the next attempt only.
QCoro::Task<void> FirestoreDocumentStore::Impl::openStream() {
    _connecting = true;
    const int generation = ++_generation;
    std::optional<QString> token;
    if (_tokens) {
        const std::weak_ptr<Impl> weak = weak_from_this();
        try {
            token = co_await _tokens->idToken(std::exchange(_forceRefresh, false));
        } catch (const std::exception &e) {
            qCInfo(lcFirestore) << "no id token for the listen stream:" << e.what();
        }
        // The store may have been destroyed during the await; touching members then would reach
        // freed memory.
        if (weak.expired())
            co_return;
    }
    // A restart meanwhile (a new token) has its own attempt under way.
    if (generation != _generation)
        co_return;
    _connecting = false;
    // All targets may have gone while the token was awaited.
    if (_call || _state.targetIds().isEmpty())
        co_return;

    _answered = false;
    // The handle exists before the reactor. The callbacks carry a weak pointer and this
    // generation, so events after the store goes, or after a restart, are dropped.
    _call = std::make_shared<CallHandle>();
    const std::weak_ptr<Impl> weak = weak_from_this();
    auto *call = new ListenCall(
        channel(), _mailbox, _call,
        [weak, generation](std::shared_ptr<OrderedListenResponse> response) {
            if (auto self = weak.lock())
                self->onResponse(generation, *response);
        },
        [weak, generation](grpc::Status status) {
            if (auto self = weak.lock())
                self->onDone(generation, status);
        });
    auto &context = call->context();
    const QString resourcePrefix = _database;
    // Routing metadata for the database; the request-params value percent-encodes the name,
    // leaving parentheses as they are.
    context.AddMetadata("google-cloud-resource-prefix", resourcePrefix.toStdString());
    context.AddMetadata("x-goog-request-params",
                        ("database=" + QUrl::toPercentEncoding(resourcePrefix, "()")).toStdString());
    if (token && !token->isEmpty())
        context.AddMetadata("authorization", ("Bearer " + *token).toStdString());
    // Metadata is complete at this point, so the reactor can be bound.
    call->prepare();
    _call->call = call;
    // The targets go first, in the order they were opened, each with its resume token.
    for (int id : _state.targetIds()) {
        v1::ListenRequest request;
        request.set_database(_database.toStdString());
        *request.mutable_add_target() = _state.targetMessage(id);
        call->write(std::move(request));
    }
    // The queued target writes go out once the call starts.
    call->start();
}

// The handle leaves _call first, so onResponse drops anything still arriving. A cancel leads gRPC
// to end the call, which then reaches OnDone.
void FirestoreDocumentStore::Impl::closeCall() {
    if (!_call)
        return;
    auto handle = std::exchange(_call, nullptr);
    std::lock_guard lock(handle->mutex);
    if (handle->call)
        handle->call->cancel();
}

// Without a call the request is dropped; the next call sends every target from ListenState, so an
// added target is not lost. A removal dropped here needs no sending either, since removeTarget has
// already taken it out of ListenState.
void FirestoreDocumentStore::Impl::send(const v1::ListenRequest &request) {
    if (!_call)
        return;
    std::lock_guard lock(_call->mutex);
    if (_call->call)
        _call->call->write(request);
}

void FirestoreDocumentStore::Impl::addTarget(int targetId) {
    v1::ListenRequest request;
    request.set_database(_database.toStdString());
    *request.mutable_add_target() = _state.targetMessage(targetId);
    send(request);
}

void FirestoreDocumentStore::Impl::removeTarget(int targetId) {
    _state.remove(targetId);
    v1::ListenRequest request;
    request.set_database(_database.toStdString());
    request.set_remove_target(targetId);
    send(request);
}

// Events of an older call, or after closeCall, are ignored. Any message counts as an answer and
// ends the run of failures used by retryAfterFailure.
void FirestoreDocumentStore::Impl::onResponse(int generation, const OrderedListenResponse &response) {
    if (generation != _generation || !_call)
        return;
    _answered = true;
    _failures = 0;
    const ListenState::Outcome outcome = _state.apply(response);
    for (const RefusedTarget &refused : outcome.refused) {
        qCWarning(lcFirestore) << "listen target refused:" << refused.code << refused.message;
        // Every watch holding the refused target is collected first, since a sink's error handler
        // may remove watches.
        QList<int> keys;
        for (const auto &[key, w] : _watches)
            if (w.targets.contains(refused.targetId))
                keys.append(key);
        for (int key : keys) {
            auto it = _watches.find(key);
            if (it == _watches.end())
                continue;
            Watch &w = it->second;
            // A refused listener hears it once and stays silent afterwards, as the service does.
            for (int other : w.targets)
                if (other != refused.targetId)
                    removeTarget(other);
            w.targets.clear();
            w.refused = true;
            const auto error = std::make_exception_ptr(DocumentStoreError(refused.code, refused.message));
            if (w.document)
                w.documentSink->addError(error);
            else
                w.querySink->addError(error);
        }
    }
    // A target whose state does not match is listened to again under a fresh id. The old id is
    // removed on the stream and replaced in every watch that held it.
    for (int id : outcome.mismatched) {
        const int fresh = _state.relisten(id);
        v1::ListenRequest request;
        request.set_database(_database.toStdString());
        request.set_remove_target(id);
        send(request);
        addTarget(fresh);
        for (auto &[key, w] : _watches)
            std::replace(w.targets.begin(), w.targets.end(), id, fresh);
    }
    // Watches are raised only once ListenState is consistent, so listeners never see a
    // half-applied change.
    if (!outcome.consistent)
        return;
    QList<int> keys;
    for (const auto &[key, w] : _watches)
        keys.append(key);
    for (int key : keys) {
        auto it = _watches.find(key);
        if (it != _watches.end())
            raise(it->second);
    }
}

// The old call's state is dropped and ListenState is told of the loss, so the next call resumes.
// UNAUTHENTICATED makes the next openStream force a token refresh.
void FirestoreDocumentStore::Impl::onDone(int generation, const grpc::Status &status) {
    if (generation != _generation)
        return;
    _call.reset();
    _state.connectionLost();
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED)
        _forceRefresh = true;
    qCInfo(lcFirestore) << "listen stream ended:" << int(status.error_code())
                        << QString::fromStdString(status.error_message());
    // A stream that had answered is reopened at once, with no goOffline and no failure counted.
    if (_answered) {
        // A stream that worked is opened again at once; a cut shows only if that fails too.
        _answered = false;
        ensureStream();
        return;
    }
    retryAfterFailure();
}

// Every failure first tells the listeners they hold copies. The delay doubles per failure in a
// row, up to maxRetry. If firstRetry were 1 s and maxRetry 30 s, the third failure would double
// twice to 4 s, and the jitter factor, in (0.8, 1], would bring that to between 3.2 and 4 s.
void FirestoreDocumentStore::Impl::retryAfterFailure() {
    ++_failures;
    goOffline();
    using namespace std::chrono;
    Duration delay = _options.firstRetry;
    for (int i = 1; i < _failures && delay < _options.maxRetry; ++i)
        delay *= 2;
    delay = std::min(delay, _options.maxRetry);
    // Up to a fifth shorter, so that players cut off together do not come back in step.
    const double jitter = 1.0 - 0.2 * QRandomGenerator::global()->generateDouble();
    delay = duration_cast<Duration>(delay * jitter);
    const std::weak_ptr<Impl> weak = weak_from_this();
    _retry = _clock.singleShot(delay, [weak] {
        if (auto self = weak.lock()) {
            // The handle is cleared before ensureStream, which refuses to open anything while
            // _retry is still active.
            self->_retry = TimerHandle();
            self->ensureStream();
        }
    });
}

// With no call and none being opened there is nothing to restart: a waiting retry fetches a token
// when it fires. The generation goes up first, so events of the old call and a token wait still in
// flight are ignored.
void FirestoreDocumentStore::Impl::restartForNewToken() {
    // gRPC metadata belongs to a call: a new token needs a new call, resumed where the old one stood.
    if (!_call && !_connecting)
        return;
    ++_generation;
    closeCall();
    _connecting = false;
    _state.connectionLost();
    _answered = false;
    ensureStream();
}

// ---- The port -----------------------------------------------------------------------------------------

namespace {

// A stream that only fails, with the port's DocumentStoreError.
template <typename T> Stream<T> refused(QString code, QString message) {
    return Stream<T>::error(std::make_exception_ptr(DocumentStoreError(std::move(code), std::move(message))));
}

// Each listen registers its own watch, built from the prototype and this sink, and its
// subscription removes that watch. Once the store is gone, a listen gets the "unavailable" error
// instead.
template <typename T>
Stream<T> watchOver(std::weak_ptr<FirestoreDocumentStore::Impl> weak, FirestoreDocumentStore::Impl::Watch prototype,
                    QList<TargetSpec> specs) {
    return Stream<T>([weak, prototype, specs](Sink<T> sink) {
        auto impl = weak.lock();
        if (!impl)
            return refused<T>(QStringLiteral("unavailable"), QStringLiteral("the document store is closed"))
                .listen([sink](const T &v) { sink.add(v); }, [sink](std::exception_ptr e) { sink.addError(e); });
        FirestoreDocumentStore::Impl::Watch w = prototype;
        if constexpr (std::is_same_v<T, DocumentSnapshot>)
            w.documentSink = sink;
        else
            w.querySink = sink;
        const int key = impl->addWatch(std::move(w), specs);
        return Subscription([weak, key] {
            if (auto i = weak.lock())
                i->removeWatch(key);
        });
    });
}

} // namespace

// The once flag makes grpc_init run a single time per process, however many stores are made.
FirestoreDocumentStore::FirestoreDocumentStore(FirestoreOptions options, Clock &clock, IdTokens *tokens) {
    // gRPC stays initialised for the rest of the process: shutting it down when the last channel goes and
    // starting it again with the next store races its own background threads (an abort in the completion
    // queue seen when stores come and go).
    static std::once_flag initialised;
    std::call_once(initialised, [] { grpc_init(); });
    _impl = std::make_shared<Impl>(std::move(options), clock, tokens);
}

FirestoreDocumentStore::~FirestoreDocumentStore() = default;

bool FirestoreDocumentStore::isOnline() const {
    return _impl->isOnline();
}

// splitPath checks that the path names a document; a bad path gives a stream that only carries the
// thrown error. The cacheKey prefix keeps document, collection and ids snapshots apart on disk.
Stream<DocumentSnapshot> FirestoreDocumentStore::watchDocument(QString path) {
    try {
        splitPath(path, true);
    } catch (...) {
        return Stream<DocumentSnapshot>::error(std::current_exception());
    }
    Impl::Watch w;
    w.document = true;
    w.path = path;
    w.cacheKey = QStringLiteral("document:") + path;
    return watchOver<DocumentSnapshot>(_impl, w, {TargetSpec{TargetSpec::Kind::document, path, {}}});
}

// Here splitPath checks that the path names a collection instead.
Stream<QuerySnapshot> FirestoreDocumentStore::watchCollection(QString collectionPath) {
    try {
        splitPath(collectionPath, false);
    } catch (...) {
        return Stream<QuerySnapshot>::error(std::current_exception());
    }
    Impl::Watch w;
    w.path = collectionPath;
    w.cacheKey = QStringLiteral("collection:") + collectionPath;
    return watchOver<QuerySnapshot>(_impl, w, {TargetSpec{TargetSpec::Kind::collection, collectionPath, {}}});
}

// Both the upper and lower limits on the id count are checked before the ids themselves are. Each
// group from splitIds becomes its own target, and raise merges their snapshots.
Stream<QuerySnapshot> FirestoreDocumentStore::watchDocumentsWithIds(QString collectionPath, QStringList ids) {
    try {
        splitPath(collectionPath, false);
    } catch (...) {
        return Stream<QuerySnapshot>::error(std::current_exception());
    }
    if (ids.size() > maxInQueryIds)
        return refused<QuerySnapshot>(
            QStringLiteral("invalid-argument"),
            QStringLiteral("an \"in\" query takes at most %1 ids, not %2").arg(maxInQueryIds).arg(ids.size()));
    if (ids.isEmpty())
        return refused<QuerySnapshot>(QStringLiteral("invalid-argument"),
                                      QStringLiteral("an \"in\" query needs at least one id"));
    // Ids that cannot name a document of the collection match nothing, as elsewhere; the service would refuse
    // the whole query for them.
    QStringList valid;
    // Invalid ids are dropped rather than sent. When splitIds yields no group, the watch has no
    // targets and gets the single empty answer from deliverDiskCopy.
    for (const QString &id : ids)
        if (isDocumentId(id))
            valid.append(id);
    QList<TargetSpec> specs;
    QStringList distinct;
    for (const QStringList &group : splitIds(valid, _impl->idsPerTarget())) {
        specs.append(TargetSpec{TargetSpec::Kind::ids, collectionPath, group});
        distinct += group;
    }
    // Sorted, so the same ids asked for in any order share one disk copy.
    std::sort(distinct.begin(), distinct.end());
    Impl::Watch w;
    w.path = collectionPath;
    w.cacheKey = QStringLiteral("ids:%1:%2").arg(collectionPath, distinct.join(u','));
    return watchOver<QuerySnapshot>(_impl, w, specs);
}

} // namespace dalvira::cloud::firebase
