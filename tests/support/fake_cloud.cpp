#include "tests/support/fake_cloud.h"

#include "core/one_shot.h"

#include <QCoreApplication>
#include <QDir>
#include <QObject>
#include <QUrl>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dalvira::test {

using namespace cloud;

namespace {

// ---- Realtime-database tree helpers ------------------------------------------------------------------

QStringList nodeSegments(const QString &path) {
    return path.split(u'/', Qt::SkipEmptyParts);
}

QString nodeKey(const QString &path) {
    return nodeSegments(path).join(u'/');
}

// True when `path` is `ancestor` or lies below it (the root is everybody's ancestor).
bool isWithin(const QString &path, const QString &ancestor) {
    return ancestor.isEmpty() || path == ancestor || path.startsWith(ancestor + u'/');
}

bool isServerTimestamp(const Json &value) {
    if (!value.is_object() || value.size() != 1)
        return false;
    const auto it = value.find(".sv");
    return it != value.end() && *it == "timestamp";
}

Json sortedObject(std::vector<std::pair<std::string, Json>> items) {
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto &[key, child] : items)
        out[key] = std::move(child);
    return out;
}

// What the database stores for a written value: placeholders resolved, null children and empty objects
// dropped (an empty result is null, i.e. nothing), object keys sorted.
Json normalizedNode(const Json &value, qint64 serverTimeMs) {
    if (isServerTimestamp(value))
        return Json(serverTimeMs);
    if (value.is_object()) {
        std::vector<std::pair<std::string, Json>> items;
        for (const auto &[key, child] : value.items()) {
            Json n = normalizedNode(child, serverTimeMs);
            if (!n.is_null())
                items.emplace_back(key, std::move(n));
        }
        if (items.empty())
            return Json();
        return sortedObject(std::move(items));
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &child : value)
            out.push_back(normalizedNode(child, serverTimeMs));
        return out;
    }
    return value;
}

Json readNode(const Json &root, const QStringList &segments) {
    const Json *node = &root;
    for (const auto &segment : segments) {
        if (!node->is_object())
            return Json();
        const auto it = node->find(segment.toStdString());
        if (it == node->end())
            return Json();
        node = &*it;
    }
    return *node;
}

// Writes an already normalised value; removes children and parents that are left empty.
void writeNode(Json &node, const QStringList &segments, qsizetype index, const Json &value) {
    if (index == segments.size()) {
        node = value;
        return;
    }
    if (!node.is_object()) {
        if (value.is_null())
            return;
        node = Json::object();
    }
    const std::string key = segments[index].toStdString();
    const bool existed = node.contains(key);
    Json &child = node[key];
    writeNode(child, segments, index + 1, value);
    if (child.is_null() || (child.is_object() && child.empty())) {
        node.erase(key);
    } else if (!existed) {
        std::vector<std::pair<std::string, Json>> items;
        for (auto &[k, v] : node.items())
            items.emplace_back(k, std::move(v));
        node = sortedObject(std::move(items));
    }
    if (node.empty())
        node = Json();
}

// ---- Document helpers ----------------------------------------------------------------------------------

struct DocumentName {
    QString collection;
    QString id;
};

DocumentName nameOf(const QString &documentPath) {
    const auto cut = documentPath.lastIndexOf(u'/');
    return {documentPath.left(cut), documentPath.mid(cut + 1)};
}

} // namespace

// ---- Shared state of the fake and its four services -----------------------------------------------------

class FakeCloud::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Clock &c) : clock(c) {}

    Clock &clock;

    // Work scheduled for a next turn of the event loop, or for later on the clock. Dropped with the core.
    QObject context;
    int queued = 0;
    quint64 nextTimer = 0;
    std::map<quint64, TimerHandle> timers;

    // Runs `fn` on the next turn of the loop (zero delay, returns 0) or after `delay` on the clock (returns
    // an id for cancelPosted).
    quint64 post(Duration delay, std::function<void()> fn) {
        if (delay <= Duration::zero()) {
            ++queued;
            QMetaObject::invokeMethod(
                &context,
                [this, fn = std::move(fn)] {
                    --queued;
                    fn();
                },
                Qt::QueuedConnection);
            return 0;
        }
        const quint64 id = ++nextTimer;
        timers.emplace(id, clock.singleShot(delay, [this, id, fn = std::move(fn)] {
            auto handle = timers.extract(id); // released once the callback has run
            fn();
        }));
        return id;
    }
    void cancelPosted(quint64 id) {
        if (id != 0)
            timers.erase(id);
    }

    // Fires on the next turn, or after a delay. Posted work dies with the core, so a service coroutine never
    // resumes into a destroyed fake and needs no guard of its own.
    OneShot<> turn(Duration delay) {
        OneShot<> next;
        post(delay, [next]() mutable { next.fire(); });
        return next;
    }

    // ---- Document store

    struct DocListener {
        enum class Kind { Document, Collection, Query };
        Kind kind = Kind::Document;
        QString path; // document path, or collection path for collection and query listeners
        QStringList ids;
        bool open = true;
        bool started = false;       // the first event went out
        bool missed = false;        // a change came while the connection was cut
        std::exception_ptr refusal; // refused: this error instead of any snapshot
        quint64 firstTimer = 0;
        // Binds the current snapshot to a delivery that can run later.
        std::function<std::function<void()>(const Core &)> capture;
        std::function<void(std::exception_ptr)> addError;
    };

    std::map<QString, Json> documents;
    std::vector<std::shared_ptr<DocListener>> docListeners;
    std::map<QString, Duration> listenDelays;
    Duration defaultListenDelay{0};
    std::map<QString, std::exception_ptr> listenFailures;
    bool queriesRefused = false;
    std::map<QString, QList<QStringList>> queryLog;
    bool servingFromCache = false;

    DocumentSnapshot documentSnapshot(const QString &path) const {
        DocumentSnapshot s;
        s.path = path;
        s.id = nameOf(path).id;
        s.fromCache = servingFromCache;
        if (const auto it = documents.find(path); it != documents.end()) {
            s.exists = true;
            s.data = it->second;
        }
        return s;
    }

    QuerySnapshot querySnapshot(const QString &collection, const QStringList *ids) const {
        QuerySnapshot s;
        for (const auto &[path, data] : documents) {
            const auto name = nameOf(path);
            if (name.collection != collection || (ids && !ids->contains(name.id)))
                continue;
            s.documents.append(DocumentSnapshot{path, name.id, true, data, servingFromCache});
        }
        s.fromCache = servingFromCache;
        std::sort(s.documents.begin(), s.documents.end(),
                  [](const DocumentSnapshot &a, const DocumentSnapshot &b) { return a.id < b.id; });
        return s;
    }

    Subscription openListener(std::shared_ptr<DocListener> l) {
        if (!l->refusal) {
            if (const auto it = listenFailures.find(l->path); it != listenFailures.end())
                l->refusal = it->second;
        }
        docListeners.push_back(l);
        const auto delayIt = listenDelays.find(l->path);
        const Duration delay = delayIt != listenDelays.end() ? delayIt->second : defaultListenDelay;
        l->firstTimer = post(delay, [this, l] {
            l->firstTimer = 0;
            if (!l->open)
                return;
            l->started = true;
            if (l->refusal)
                l->addError(l->refusal);
            else
                l->capture (*this)();
        });
        std::weak_ptr<Core> weak = weak_from_this();
        return Subscription([weak, l] {
            l->open = false;
            if (auto core = weak.lock()) {
                core->cancelPosted(std::exchange(l->firstTimer, 0));
                std::erase(core->docListeners, l);
            }
        });
    }

    // Every listener that has delivered hears its current snapshot again, marked as the new state says.
    void serveFromCache(bool fromCache) {
        if (servingFromCache == fromCache)
            return;
        servingFromCache = fromCache;
        const auto listeners = docListeners;
        for (const auto &l : listeners)
            if (l->open && l->started && !l->refusal)
                post(Duration::zero(), l->capture(*this));
    }

    void documentChanged(const QString &path) {
        const auto name = nameOf(path);
        const auto listeners = docListeners; // a delivery may open or cancel listeners
        for (const auto &l : listeners) {
            if (!l->open || !l->started || l->refusal)
                continue;
            using Kind = DocListener::Kind;
            const bool hit = (l->kind == Kind::Document && l->path == path) ||
                             (l->kind == Kind::Collection && l->path == name.collection) ||
                             (l->kind == Kind::Query && l->path == name.collection && l->ids.contains(name.id));
            if (hit && !connected)
                l->missed = true;
            else if (hit)
                post(Duration::zero(), l->capture(*this));
        }
    }

    // ---- Realtime database

    struct ValueListener {
        explicit ValueListener(Sink<Json> s) : sink(std::move(s)) {}
        Sink<Json> sink;
        QString path; // normalised
        bool open = true;
        bool started = false;
        std::exception_ptr refusal;
        Json last; // the value last handed to the sink
        quint64 firstTimer = 0;
    };

    Json root;
    std::optional<qint64> serverTimeMs;
    std::vector<std::shared_ptr<ValueListener>> valueListeners;
    std::map<QString, std::exception_ptr> valueFailures;
    std::map<DatabaseOp, std::exception_ptr> databaseFailures;
    std::map<QString, QList<Json>> conflicts;
    Duration databaseDelay{0};
    bool holdingTransactions = false;
    std::vector<OneShot<>> heldTransactions;
    std::map<DatabaseOp, int> databaseCalls;

    // Settled by releaseTransactions().
    OneShot<> held() {
        OneShot<> release;
        heldTransactions.push_back(release);
        return release;
    }

    qint64 serverNow() const { return serverTimeMs ? *serverTimeMs : clock.now().toMSecsSinceEpoch(); }

    // What belongs to one client of the backend rather than to the backend: its sign-in and the removals it
    // registered for when its connection is lost.
    struct ClientState {
        std::optional<User> user;
        QStringList onDisconnect;
        std::map<QString, int> onDisconnectRegistered;
        std::map<QString, int> onDisconnectCancelled;
    };

    // The connection of `client` is lost: its registered removals run and are forgotten.
    void disconnect(ClientState &client) {
        const QStringList paths = std::exchange(client.onDisconnect, {});
        for (const auto &path : paths)
            writeValue(path, Json());
    }

    Json readValue(const QString &key) const { return readNode(root, nodeSegments(key)); }

    void writeValue(const QString &key, const Json &value) {
        writeNode(root, nodeSegments(key), 0, normalizedNode(value, serverNow()));
        if (connected)
            notifyValueListeners();
    }

    void notifyValueListeners() {
        const auto listeners = valueListeners;
        for (const auto &l : listeners) {
            if (!l->open || !l->started || l->refusal)
                continue;
            Json now = readValue(l->path);
            if (now == l->last)
                continue;
            l->last = now;
            post(Duration::zero(), [sink = l->sink, now] { sink.add(now); });
        }
    }

    void throwIfFailing(DatabaseOp op) const {
        if (!connected)
            throw DatabaseError(QStringLiteral("unavailable"), QStringLiteral("the connection is cut"));
        if (const auto it = databaseFailures.find(op); it != databaseFailures.end())
            std::rethrow_exception(it->second);
    }

    // ---- The connection

    bool connected = true;

    // ---- Authentication

    std::exception_ptr signInFailure;
    int signInCount = 0;
    int nextUid = 0;
    Duration signInDelay{0};

    // ---- Functions

    std::map<QString, std::function<Json(const Json &)>> handlers;
    std::map<QString, std::exception_ptr> functionFailures;
    QList<FunctionCall> calls;
    Duration functionDelay{0};
    QString linkBase = QStringLiteral("https://cdn/");

    // ---- The services handed out to the fake's own client

    std::shared_ptr<ClientState> mainClient = std::make_shared<ClientState>();
    std::unique_ptr<DocumentStore> store;
    std::unique_ptr<RealtimeDatabase> database;
    std::unique_ptr<Authentication> auth;
    std::unique_ptr<CallableFunctions> functions;
};

namespace {

using Core = FakeCloud::Core;

class FakeDocumentStore final : public DocumentStore {
public:
    explicit FakeDocumentStore(Core &core) : _core(core) {}

    Stream<DocumentSnapshot> watchDocument(QString path) override {
        std::weak_ptr<Core> weak = _core.weak_from_this();
        return Stream<DocumentSnapshot>([weak, path](Sink<DocumentSnapshot> sink) {
            auto core = weak.lock();
            if (!core)
                return Subscription();
            auto l = listener(sink, Core::DocListener::Kind::Document, path);
            l->capture = [path, sink](const Core &c) {
                return [sink, snapshot = c.documentSnapshot(path)] { sink.add(snapshot); };
            };
            try {
                splitPath(path, true);
            } catch (...) {
                l->refusal = std::current_exception();
            }
            return core->openListener(l);
        });
    }

    Stream<QuerySnapshot> watchCollection(QString collectionPath) override {
        std::weak_ptr<Core> weak = _core.weak_from_this();
        return Stream<QuerySnapshot>([weak, collectionPath](Sink<QuerySnapshot> sink) {
            auto core = weak.lock();
            if (!core)
                return Subscription();
            auto l = listener(sink, Core::DocListener::Kind::Collection, collectionPath);
            l->capture = [collectionPath, sink](const Core &c) {
                return [sink, snapshot = c.querySnapshot(collectionPath, nullptr)] { sink.add(snapshot); };
            };
            try {
                splitPath(collectionPath, false);
            } catch (...) {
                l->refusal = std::current_exception();
            }
            return core->openListener(l);
        });
    }

    Stream<QuerySnapshot> watchDocumentsWithIds(QString collectionPath, QStringList ids) override {
        std::weak_ptr<Core> weak = _core.weak_from_this();
        return Stream<QuerySnapshot>([weak, collectionPath, ids](Sink<QuerySnapshot> sink) {
            auto core = weak.lock();
            if (!core)
                return Subscription();
            core->queryLog[collectionPath].append(ids);
            auto l = listener(sink, Core::DocListener::Kind::Query, collectionPath);
            l->ids = ids;
            l->capture = [collectionPath, ids, sink](const Core &c) {
                return [sink, snapshot = c.querySnapshot(collectionPath, &ids)] { sink.add(snapshot); };
            };
            try {
                splitPath(collectionPath, false);
                if (ids.isEmpty() || ids.size() > maxInQueryIds)
                    throw DocumentStoreError(QStringLiteral("invalid-argument"),
                                             QStringLiteral("an 'in' condition takes 1 to %1 values, not %2")
                                                 .arg(maxInQueryIds)
                                                 .arg(ids.size()));
                if (core->queriesRefused)
                    throw DocumentStoreError(QStringLiteral("permission-denied"),
                                             QStringLiteral("Missing or insufficient permissions."));
            } catch (...) {
                l->refusal = std::current_exception();
            }
            return core->openListener(l);
        });
    }

private:
    template <typename T>
    static std::shared_ptr<Core::DocListener> listener(Sink<T> sink, Core::DocListener::Kind kind, QString path) {
        auto l = std::make_shared<Core::DocListener>();
        l->kind = kind;
        l->path = std::move(path);
        l->addError = [sink](std::exception_ptr e) { sink.addError(e); };
        return l;
    }

    Core &_core;
};

class FakeDatabase final : public RealtimeDatabase {
public:
    FakeDatabase(Core &core, std::shared_ptr<Core::ClientState> client) : _core(core), _client(std::move(client)) {}

    QCoro::Task<TransactionResult> runTransaction(QString path, TransactionUpdate update) override {
        ++_core.databaseCalls[FakeCloud::DatabaseOp::Transaction];
        if (_core.holdingTransactions)
            co_await _core.held().wait();
        co_await _core.turn(_core.databaseDelay).wait();
        _core.throwIfFailing(FakeCloud::DatabaseOp::Transaction);
        const QString key = nodeKey(path);
        QList<Json> competing = _core.conflicts[key];
        _core.conflicts.erase(key);
        Json current = _core.readValue(key);
        for (;;) {
            std::optional<Json> next = update(current);
            if (!next)
                co_return TransactionResult{false, current};
            if (competing.isEmpty()) {
                _core.writeValue(key, *next);
                co_return TransactionResult{true, _core.readValue(key)};
            }
            // Another client got there first: the database hands the step the newer value.
            _core.writeValue(key, competing.takeFirst());
            current = _core.readValue(key);
        }
    }

    QCoro::Task<Json> get(QString path) override {
        ++_core.databaseCalls[FakeCloud::DatabaseOp::Get];
        co_await _core.turn(_core.databaseDelay).wait();
        _core.throwIfFailing(FakeCloud::DatabaseOp::Get);
        co_return _core.readValue(nodeKey(path));
    }

    QCoro::Task<void> set(QString path, Json value) override {
        ++_core.databaseCalls[FakeCloud::DatabaseOp::Set];
        co_await _core.turn(_core.databaseDelay).wait();
        _core.throwIfFailing(FakeCloud::DatabaseOp::Set);
        _core.writeValue(nodeKey(path), value);
    }

    QCoro::Task<void> onDisconnectRemove(QString path) override {
        ++_core.databaseCalls[FakeCloud::DatabaseOp::OnDisconnect];
        co_await _core.turn(_core.databaseDelay).wait();
        _core.throwIfFailing(FakeCloud::DatabaseOp::OnDisconnect);
        const QString key = nodeKey(path);
        if (!_client->onDisconnect.contains(key))
            _client->onDisconnect.append(key);
        ++_client->onDisconnectRegistered[key];
    }

    QCoro::Task<void> cancelOnDisconnect(QString path) override {
        ++_core.databaseCalls[FakeCloud::DatabaseOp::CancelOnDisconnect];
        co_await _core.turn(_core.databaseDelay).wait();
        _core.throwIfFailing(FakeCloud::DatabaseOp::CancelOnDisconnect);
        const QString key = nodeKey(path);
        // Cancelling at a location also cancels what was registered below it.
        _client->onDisconnect.removeIf([&key](const QString &p) { return isWithin(p, key); });
        ++_client->onDisconnectCancelled[key];
    }

    Stream<Json> watchValue(QString path) override {
        std::weak_ptr<Core> weak = _core.weak_from_this();
        const QString key = nodeKey(path);
        return Stream<Json>([weak, key](Sink<Json> sink) {
            auto core = weak.lock();
            if (!core)
                return Subscription();
            auto l = std::make_shared<Core::ValueListener>(sink);
            l->path = key;
            if (const auto it = core->valueFailures.find(key); it != core->valueFailures.end())
                l->refusal = it->second;
            core->valueListeners.push_back(l);
            Core *c = core.get();
            l->firstTimer = core->post(core->databaseDelay, [c, l] {
                l->firstTimer = 0;
                if (!l->open)
                    return;
                l->started = true;
                if (l->refusal) {
                    l->sink.addError(l->refusal);
                    return;
                }
                l->last = c->readValue(l->path);
                l->sink.add(l->last);
            });
            return Subscription([weak, l] {
                l->open = false;
                if (auto core = weak.lock()) {
                    core->cancelPosted(std::exchange(l->firstTimer, 0));
                    std::erase(core->valueListeners, l);
                }
            });
        });
    }

private:
    Core &_core;
    std::shared_ptr<Core::ClientState> _client;
};

class FakeAuthentication final : public Authentication {
public:
    FakeAuthentication(Core &core, std::shared_ptr<Core::ClientState> client)
        : _core(core), _client(std::move(client)) {}

    std::optional<User> currentUser() const override { return _client->user; }

    QCoro::Task<User> signInAnonymously() override {
        ++_core.signInCount;
        co_await _core.turn(_core.signInDelay).wait();
        if (!_core.connected)
            throw AuthError(QStringLiteral("unavailable"), QStringLiteral("the connection is cut"));
        if (_core.signInFailure)
            std::rethrow_exception(_core.signInFailure);
        if (!_client->user)
            _client->user = User{QStringLiteral("anonymous-%1").arg(++_core.nextUid), true};
        // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
        co_return User(*_client->user);
    }

private:
    Core &_core;
    std::shared_ptr<Core::ClientState> _client;
};

// ---- The backend's own functions -------------------------------------------------------------------------
//
// What the backend answers when a test has not put a handler of its own in place, read from the documents as
// the embedded backend reads its own: the same codes and the same sentences for staff.

const QString badRequest = QStringLiteral("İstek geçersiz. Uygulamayı güncelleyip tekrar deneyin.");
const QString noSuchBranch = QStringLiteral("Bu kodla kayıtlı bir şube bulunamadı.");
const QString noSuchFunction =
    QStringLiteral("Bu işlem sunucuda tanımlı değil. Uygulamayı güncelleyip tekrar deneyin.");

struct MediaWords {
    QString gone;
    QString withdrawn;
    QString noFile;
};
const MediaWords songWords{QStringLiteral("Bu şarkı artık bulunamıyor."),
                           QStringLiteral("Bu şarkı yayından kaldırılmış."),
                           QStringLiteral("Bu şarkının ses dosyası bulunamadı.")};
const MediaWords announcementWords{QStringLiteral("Bu anons artık bulunamıyor."),
                                   QStringLiteral("Bu anons yayından kaldırılmış."),
                                   QStringLiteral("Bu anonsun ses dosyası bulunamadı.")};

FunctionsError invalidArgument() {
    return FunctionsError(QStringLiteral("invalid-argument"), badRequest);
}

FunctionsError notFound(const QString &sentence) {
    return FunctionsError(QStringLiteral("not-found"), sentence);
}

// A text field naming one document id: present, text, not empty, no path separator.
QString requireId(const Json &request, const char *key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        throw invalidArgument();
    const QString id = QString::fromStdString(it->get<std::string>());
    if (id.isEmpty() || id.contains(u'/'))
        throw invalidArgument();
    return id;
}

// A flag withdraws a document when it is present and anything but true; the first key present decides.
bool withdrawnBy(const Json &data, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const auto it = data.find(key);
        if (it != data.end() && !it->is_null())
            return *it != true;
    }
    return false;
}

Json validateBranchCode(const Core &core, const Json &request) {
    const auto it = request.find("code");
    if (it == request.end() || !it->is_string())
        throw invalidArgument();
    const std::string code = QString::fromStdString(it->get<std::string>()).trimmed().toStdString();
    if (code.empty())
        throw notFound(noSuchBranch);
    for (const auto &[path, data] : core.documents) { // in path order, as the backend looks
        const QStringList segments = path.split(u'/');
        if (segments.size() != 4 || segments[0] != QLatin1String("users") || segments[2] != QLatin1String("branches"))
            continue;
        const auto field = data.find("code");
        if (field == data.end() || !field->is_string() || field->get<std::string>() != code)
            continue;
        Json answer = Json::object();
        answer["userId"] = segments[1].toStdString();
        answer["branchId"] = segments[3].toStdString();
        for (const char *key : {"branchName", "planId", "planName"}) {
            const auto value = data.find(key);
            if (value != data.end() && value->is_string())
                answer[key] = *value;
        }
        const auto flag = data.find("canChangePlaylistSongs");
        answer["canChangePlaylistSongs"] = flag != data.end() && flag->is_boolean() && flag->get<bool>();
        return answer;
    }
    throw notFound(noSuchBranch);
}

// The link of the media a document's "file" names. The fake holds no files: a relative name that stays
// inside the media folder is taken to be there.
Json mediaLink(const Core &core, const QString &documentPath, std::initializer_list<const char *> activeKeys,
               const MediaWords &words) {
    const auto it = core.documents.find(documentPath);
    if (it == core.documents.end())
        throw notFound(words.gone);
    if (withdrawnBy(it->second, activeKeys))
        throw notFound(words.withdrawn);
    const auto file = it->second.find("file");
    if (file == it->second.end() || !file->is_string() || file->get<std::string>().empty())
        throw notFound(words.noFile);
    const QString name = QString::fromStdString(file->get<std::string>());
    const QString clean = QDir::cleanPath(name);
    if (QDir::isAbsolutePath(name) || clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
        throw notFound(words.noFile);
    return Json{{"url", (core.linkBase + QString::fromLatin1(QUrl::toPercentEncoding(clean, "/"))).toStdString()}};
}

Json backendFunction(const Core &core, const QString &name, const Json &request) {
    const bool known = name == QLatin1String("validateBranchCode") || name == QLatin1String("getSignedSongUrl") ||
                       name == QLatin1String("getSignedAnnouncementUrl");
    if (!known)
        throw notFound(noSuchFunction);
    if (!request.is_object())
        throw invalidArgument();
    if (name == QLatin1String("validateBranchCode"))
        return validateBranchCode(core, request);
    if (name == QLatin1String("getSignedSongUrl"))
        return mediaLink(core, QStringLiteral("songs/") + requireId(request, "songId"), {"isactive", "isActive"},
                         songWords);
    const QString userId = requireId(request, "userId");
    const QString announcementId = requireId(request, "announcementId");
    return mediaLink(core, QStringLiteral("users/%1/announcements/%2").arg(userId, announcementId), {"isActive"},
                     announcementWords);
}

class FakeFunctions final : public CallableFunctions {
public:
    explicit FakeFunctions(Core &core) : _core(core) {}

    QCoro::Task<Json> call(QString name, Json request) override {
        _core.calls.append(FakeCloud::FunctionCall{name, request});
        co_await _core.turn(_core.functionDelay).wait();
        if (!_core.connected)
            throw std::runtime_error("the connection is cut");
        if (const auto it = _core.functionFailures.find(name); it != _core.functionFailures.end())
            std::rethrow_exception(it->second);
        const auto it = _core.handlers.find(name);
        if (it == _core.handlers.end())
            co_return backendFunction(_core, name, request);
        const auto handler = it->second; // the handler may replace itself
        co_return handler(request);
    }

private:
    Core &_core;
};

} // namespace

// ---- FakeCloud ------------------------------------------------------------------------------------------

FakeCloud::FakeCloud(Clock &clock) : _core(std::make_shared<Core>(clock)) {
    _core->store = std::make_unique<FakeDocumentStore>(*_core);
    _core->database = std::make_unique<FakeDatabase>(*_core, _core->mainClient);
    _core->auth = std::make_unique<FakeAuthentication>(*_core, _core->mainClient);
    _core->functions = std::make_unique<FakeFunctions>(*_core);
}

FakeCloud::~FakeCloud() = default;

DocumentStore &FakeCloud::firestore() {
    return *_core->store;
}
RealtimeDatabase &FakeCloud::database() {
    return *_core->database;
}
Authentication &FakeCloud::auth() {
    return *_core->auth;
}
CallableFunctions &FakeCloud::functions() {
    return *_core->functions;
}

void FakeCloud::settle() {
    // One pass of the loop runs only what was queued before it started, so keep going until two passes in
    // a row found nothing of ours queued (the second lets zero-delay timers of others run too).
    for (int round = 0, idle = 0; idle < 2 && round < 100000; ++round) {
        QCoreApplication::processEvents();
        idle = _core->queued == 0 ? idle + 1 : 0;
    }
}

// ---- Document store

void FakeCloud::setDocument(const QString &path, Json data) {
    splitPath(path, true);
    if (!data.is_object())
        throw std::invalid_argument("FakeCloud::setDocument: a document is an object");
    _core->documents[path] = std::move(data);
    _core->documentChanged(path);
}

void FakeCloud::updateDocument(const QString &path, const Json &fields) {
    const auto it = _core->documents.find(path);
    if (it == _core->documents.end())
        throw std::logic_error("FakeCloud::updateDocument: no document at " + path.toStdString());
    if (!fields.is_object())
        throw std::invalid_argument("FakeCloud::updateDocument: fields are an object");
    for (const auto &[key, value] : fields.items())
        it->second[key] = value;
    _core->documentChanged(path);
}

void FakeCloud::deleteDocument(const QString &path) {
    if (_core->documents.erase(path) > 0)
        _core->documentChanged(path);
}

std::optional<Json> FakeCloud::document(const QString &path) const {
    const auto it = _core->documents.find(path);
    if (it == _core->documents.end())
        return std::nullopt;
    return it->second;
}

void FakeCloud::setListenDelay(Duration delay, const QString &path) {
    if (path.isEmpty())
        _core->defaultListenDelay = delay;
    else
        _core->listenDelays[path] = delay;
}

void FakeCloud::failListeners(const QString &path, std::exception_ptr error) {
    _core->listenFailures[path] = error;
    const auto listeners = _core->docListeners;
    for (const auto &l : listeners) {
        if (!l->open || l->path != path)
            continue;
        l->refusal = error;
        if (l->started) // one that has not started yet delivers the refusal as its first event
            _core->post(Duration::zero(), [l, error] { l->addError(error); });
    }
}

void FakeCloud::refuseQueries(bool refuse) {
    _core->queriesRefused = refuse;
}

void FakeCloud::serveFromCache(bool fromCache) {
    _core->serveFromCache(fromCache);
}

void FakeCloud::emitListenerError(const QString &path, std::exception_ptr error) {
    const auto listeners = _core->docListeners;
    for (const auto &l : listeners) {
        if (l->open && l->path == path)
            _core->post(Duration::zero(), [l, error] { l->addError(error); });
    }
}

int FakeCloud::openListeners(const QString &path) const {
    return static_cast<int>(std::count_if(_core->docListeners.begin(), _core->docListeners.end(),
                                          [&path](const auto &l) { return path.isEmpty() || l->path == path; }));
}

QList<QStringList> FakeCloud::queries(const QString &collectionPath) const {
    const auto it = _core->queryLog.find(collectionPath);
    return it == _core->queryLog.end() ? QList<QStringList>() : it->second;
}

// ---- Realtime database

void FakeCloud::setValue(const QString &path, Json value) {
    _core->writeValue(nodeKey(path), value);
}

Json FakeCloud::value(const QString &path) const {
    return _core->readValue(nodeKey(path));
}

void FakeCloud::setServerTime(qint64 msSinceEpoch) {
    _core->serverTimeMs = msSinceEpoch;
}

void FakeCloud::addTransactionConflicts(const QString &path, QList<Json> competingValues) {
    _core->conflicts[nodeKey(path)].append(std::move(competingValues));
}

void FakeCloud::failDatabase(DatabaseOp op, std::exception_ptr error) {
    _core->databaseFailures[op] = error;
}

void FakeCloud::failValueListeners(const QString &path, std::exception_ptr error) {
    const QString key = nodeKey(path);
    _core->valueFailures[key] = error;
    const auto listeners = _core->valueListeners;
    for (const auto &l : listeners) {
        if (!l->open || l->path != key)
            continue;
        l->refusal = error;
        if (l->started)
            _core->post(Duration::zero(), [sink = l->sink, error] { sink.addError(error); });
    }
}

void FakeCloud::emitValueListenerError(const QString &path, std::exception_ptr error) {
    const QString key = nodeKey(path);
    const auto listeners = _core->valueListeners;
    for (const auto &l : listeners) {
        if (l->open && l->path == key)
            _core->post(Duration::zero(), [sink = l->sink, error] { sink.addError(error); });
    }
}

int FakeCloud::openValueListeners(const QString &path) const {
    const QString key = nodeKey(path);
    return static_cast<int>(std::count_if(_core->valueListeners.begin(), _core->valueListeners.end(),
                                          [&](const auto &l) { return path.isEmpty() || l->path == key; }));
}

void FakeCloud::setDatabaseDelay(Duration delay) {
    _core->databaseDelay = delay;
}

void FakeCloud::holdTransactions() {
    _core->holdingTransactions = true;
}

void FakeCloud::releaseTransactions() {
    _core->holdingTransactions = false;
    for (auto &held : std::exchange(_core->heldTransactions, {}))
        _core->post(Duration::zero(), [held]() mutable { held.fire(); });
}

int FakeCloud::heldTransactions() const {
    return static_cast<int>(_core->heldTransactions.size());
}

int FakeCloud::databaseCalls(DatabaseOp op) const {
    const auto it = _core->databaseCalls.find(op);
    return it == _core->databaseCalls.end() ? 0 : it->second;
}

QStringList FakeCloud::onDisconnectPaths() const {
    return _core->mainClient->onDisconnect;
}

int FakeCloud::onDisconnectRegistrations(const QString &path) const {
    const auto &registered = _core->mainClient->onDisconnectRegistered;
    const auto it = registered.find(nodeKey(path));
    return it == registered.end() ? 0 : it->second;
}

int FakeCloud::onDisconnectCancellations(const QString &path) const {
    const auto &cancelled = _core->mainClient->onDisconnectCancelled;
    const auto it = cancelled.find(nodeKey(path));
    return it == cancelled.end() ? 0 : it->second;
}

void FakeCloud::simulateDisconnect() {
    _core->disconnect(*_core->mainClient);
}

// ---- The connection

void FakeCloud::cutConnection() {
    if (!_core->connected)
        return;
    _core->connected = false;
    // The backend sees the connection go and runs what this client registered for that moment.
    _core->disconnect(*_core->mainClient);
}

void FakeCloud::restoreConnection() {
    if (_core->connected)
        return;
    _core->connected = true;
    const auto listeners = _core->docListeners;
    for (const auto &l : listeners) {
        if (l->open && std::exchange(l->missed, false))
            _core->post(Duration::zero(), l->capture(*_core));
    }
    _core->notifyValueListeners();
}

bool FakeCloud::isConnected() const {
    return _core->connected;
}

// ---- Authentication

void FakeCloud::setCurrentUser(std::optional<User> user) {
    _core->mainClient->user = std::move(user);
}

void FakeCloud::failSignIn(std::exception_ptr error) {
    _core->signInFailure = error;
}

int FakeCloud::signInCalls() const {
    return _core->signInCount;
}

void FakeCloud::setSignInDelay(Duration delay) {
    _core->signInDelay = delay;
}

// ---- Callable functions

void FakeCloud::setFunctionHandler(const QString &name, std::function<Json(const Json &)> handler) {
    _core->handlers[name] = std::move(handler);
}

void FakeCloud::setFunctionAnswer(const QString &name, Json answer) {
    setFunctionHandler(name, [answer = std::move(answer)](const Json &) { return answer; });
}

void FakeCloud::failFunction(const QString &name, std::exception_ptr error) {
    _core->functionFailures[name] = error;
}

QList<FakeCloud::FunctionCall> FakeCloud::functionCalls() const {
    return _core->calls;
}

void FakeCloud::setFunctionDelay(Duration delay) {
    _core->functionDelay = delay;
}

void FakeCloud::setLinkBase(const QString &base) {
    _core->linkBase = base;
}

// ---- Clients

struct FakeCloudClient::Impl {
    std::shared_ptr<Core> core;
    std::shared_ptr<Core::ClientState> state = std::make_shared<Core::ClientState>();
    std::unique_ptr<DocumentStore> store;
    std::unique_ptr<RealtimeDatabase> database;
    std::unique_ptr<Authentication> auth;
    std::unique_ptr<CallableFunctions> functions;
};

std::unique_ptr<FakeCloudClient> FakeCloud::connectClient() {
    auto impl = std::make_unique<FakeCloudClient::Impl>();
    impl->core = _core;
    impl->store = std::make_unique<FakeDocumentStore>(*_core);
    impl->database = std::make_unique<FakeDatabase>(*_core, impl->state);
    impl->auth = std::make_unique<FakeAuthentication>(*_core, impl->state);
    impl->functions = std::make_unique<FakeFunctions>(*_core);
    return std::unique_ptr<FakeCloudClient>(new FakeCloudClient(std::move(impl)));
}

FakeCloudClient::FakeCloudClient(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

FakeCloudClient::~FakeCloudClient() {
    simulateDisconnect();
}

DocumentStore &FakeCloudClient::firestore() {
    return *_impl->store;
}
RealtimeDatabase &FakeCloudClient::database() {
    return *_impl->database;
}
Authentication &FakeCloudClient::auth() {
    return *_impl->auth;
}
CallableFunctions &FakeCloudClient::functions() {
    return *_impl->functions;
}

void FakeCloudClient::simulateDisconnect() {
    _impl->core->disconnect(*_impl->state);
}

// ---- All services

void FakeCloud::clearFailures() {
    _core->listenFailures.clear();
    _core->queriesRefused = false;
    _core->databaseFailures.clear();
    _core->valueFailures.clear();
    _core->signInFailure = nullptr;
    _core->functionFailures.clear();
}

} // namespace dalvira::test
