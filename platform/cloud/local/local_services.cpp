// The four cloud services of the embedded backend and the application that hands them out.

#include "platform/cloud/local/local_backend.h"
#include "platform/cloud/local/local_cloud.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace dalvira::cloud {

namespace {

using local::Backend;
using local::StorageFailure;
using local::Watcher;

constexpr int maxTransactionAttempts = 5;

std::shared_ptr<Backend> lockOpen(const std::weak_ptr<Backend> &weak) {
    auto b = weak.lock();
    if (!b || !b->isOpen())
        throw StorageFailure(false, QStringLiteral("the local cloud is closed"));
    return b;
}

// A stream over one watcher: `read` gives the current value; a value equal to the last one delivered is dropped.
template <typename T, typename E>
Stream<T> watch(std::weak_ptr<Backend> weak, Watcher::Kind kind, QString key, std::optional<QSet<QString>> ids,
                std::function<T(Backend &)> read) {
    return Stream<T>([weak, kind, key, ids, read](Sink<T> sink) {
        auto backend = weak.lock();
        if (!backend || !backend->isOpen()) {
            auto failure = std::make_exception_ptr(E(QStringLiteral("unavailable"), QStringLiteral("closed")));
            return Stream<T>::error(failure).listen([sink](const T &v) { sink.add(v); },
                                                    [sink](std::exception_ptr e) { sink.addError(e); });
        }
        auto watcher = std::make_shared<Watcher>();
        watcher->kind = kind;
        watcher->key = key;
        watcher->ids = ids;
        auto last = std::make_shared<std::optional<T>>();
        watcher->refresh = [weak, sink, read, last] {
            if (!sink.isActive())
                return;
            auto b = weak.lock();
            if (!b)
                return;
            std::optional<T> value;
            try {
                value.emplace(read(*b));
            } catch (...) {
                try {
                    local::rethrowAs<E>(std::current_exception());
                } catch (...) {
                    sink.addError(std::current_exception());
                }
                return;
            }
            if (*last == value)
                return;
            *last = value;
            sink.add(*value);
        };
        const int id = backend->addWatcher(watcher);
        return Subscription([weak, id] {
            if (auto b = weak.lock())
                b->removeWatcher(id);
        });
    });
}

class LocalDocumentStore final : public DocumentStore {
public:
    explicit LocalDocumentStore(std::weak_ptr<Backend> backend) : _backend(std::move(backend)) {}

    Stream<DocumentSnapshot> watchDocument(QString path) override {
        QStringList segments;
        try {
            segments = splitPath(path, true);
        } catch (...) {
            return Stream<DocumentSnapshot>::error(std::current_exception());
        }
        const QString id = segments.last();
        return watch<DocumentSnapshot, DocumentStoreError>(
            _backend, Watcher::Kind::document, path, std::nullopt, [path, id](Backend &b) {
                auto data = b.readDocument(path);
                return DocumentSnapshot{path, id, data.has_value(), data.value_or(Json::object())};
            });
    }

    Stream<QuerySnapshot> watchCollection(QString collectionPath) override {
        try {
            splitPath(collectionPath, false);
        } catch (...) {
            return Stream<QuerySnapshot>::error(std::current_exception());
        }
        return watch<QuerySnapshot, DocumentStoreError>(
            _backend, Watcher::Kind::collection, collectionPath, std::nullopt,
            [collectionPath](Backend &b) { return QuerySnapshot{b.readCollection(collectionPath, std::nullopt)}; });
    }

    Stream<QuerySnapshot> watchDocumentsWithIds(QString collectionPath, QStringList ids) override {
        try {
            splitPath(collectionPath, false);
            if (ids.size() > maxInQueryIds)
                throw DocumentStoreError(
                    QStringLiteral("invalid-argument"),
                    QStringLiteral("an \"in\" query takes at most %1 ids, not %2").arg(maxInQueryIds).arg(ids.size()));
            if (ids.isEmpty())
                throw DocumentStoreError(QStringLiteral("invalid-argument"),
                                         QStringLiteral("an \"in\" query needs at least one id"));
        } catch (...) {
            return Stream<QuerySnapshot>::error(std::current_exception());
        }
        const QSet<QString> wanted(ids.begin(), ids.end());
        return watch<QuerySnapshot, DocumentStoreError>(
            _backend, Watcher::Kind::collection, collectionPath, wanted,
            [collectionPath, wanted](Backend &b) { return QuerySnapshot{b.readCollection(collectionPath, wanted)}; });
    }

private:
    std::weak_ptr<Backend> _backend;
};

class LocalRealtimeDatabase final : public RealtimeDatabase {
public:
    explicit LocalRealtimeDatabase(std::weak_ptr<Backend> backend) : _backend(std::move(backend)) {}

    QCoro::Task<TransactionResult> runTransaction(QString path, TransactionUpdate update) override {
        const QStringList segments = local::splitNodePath(path);
        const std::weak_ptr<Backend> weak = _backend;
        for (int attempt = 1;; ++attempt) {
            std::optional<TransactionResult> result;
            Clock *clock = nullptr;
            try {
                auto b = lockOpen(weak);
                clock = &b->clock();
                // BEGIN IMMEDIATE takes the write lock before the read, so the update step decides on a value
                // that nobody can change until the commit: it runs once per attempt.
                result = b->write([&] {
                    Json current = b->readNode(segments);
                    std::optional<Json> next = update(current);
                    if (!next)
                        return TransactionResult{false, current};
                    b->putNode(segments, local::prepareNodeValue(*next, b->nowMs()));
                    return TransactionResult{true, b->readNode(segments)};
                });
            } catch (const StorageFailure &f) {
                if (!f.busy() || attempt >= maxTransactionAttempts)
                    local::rethrowAs<DatabaseError>(std::current_exception());
            }
            if (result)
                co_return *result;
            co_await clock->sleep(std::chrono::milliseconds(20 * attempt));
        }
    }

    QCoro::Task<Json> get(QString path) override {
        const QStringList segments = local::splitNodePath(path);
        try {
            co_return lockOpen(_backend)->readNode(segments);
        } catch (const StorageFailure &) {
            local::rethrowAs<DatabaseError>(std::current_exception());
        }
    }

    QCoro::Task<void> set(QString path, Json value) override {
        const QStringList segments = local::splitNodePath(path);
        try {
            auto b = lockOpen(_backend);
            b->write([&] { b->putNode(segments, local::prepareNodeValue(value, b->nowMs())); });
        } catch (const StorageFailure &) {
            local::rethrowAs<DatabaseError>(std::current_exception());
        }
        co_return;
    }

    QCoro::Task<void> onDisconnectRemove(QString path) override {
        const QString normalized = local::splitNodePath(path).join(u'/');
        try {
            lockOpen(_backend)->addOnDisconnectRemove(normalized);
        } catch (const StorageFailure &) {
            local::rethrowAs<DatabaseError>(std::current_exception());
        }
        co_return;
    }

    QCoro::Task<void> cancelOnDisconnect(QString path) override {
        const QString normalized = local::splitNodePath(path).join(u'/');
        try {
            lockOpen(_backend)->cancelOnDisconnect(normalized);
        } catch (const StorageFailure &) {
            local::rethrowAs<DatabaseError>(std::current_exception());
        }
        co_return;
    }

    Stream<Json> watchValue(QString path) override {
        QStringList segments;
        try {
            segments = local::splitNodePath(path);
        } catch (...) {
            return Stream<Json>::error(std::current_exception());
        }
        const QString key = segments.isEmpty() ? QString() : segments.first();
        return watch<Json, DatabaseError>(_backend, Watcher::Kind::node, key, std::nullopt,
                                          [segments](Backend &b) { return b.readNode(segments); });
    }

private:
    std::weak_ptr<Backend> _backend;
};

class LocalAuthentication final : public Authentication {
public:
    explicit LocalAuthentication(std::weak_ptr<Backend> backend) : _backend(std::move(backend)) {}

    std::optional<User> currentUser() const override { return _user; }

    QCoro::Task<User> signInAnonymously() override {
        auto b = _backend.lock();
        if (!b || !b->isOpen())
            throw AuthError(QStringLiteral("unavailable"), QStringLiteral("the local cloud is closed"));
        if (!_user)
            _user = User{local::randomHex(14), true};
        // QCoro moves from what co_return names, so hand it a copy and keep ours.
        User user = *_user;
        co_return user;
    }

private:
    std::weak_ptr<Backend> _backend;
    std::optional<User> _user;
};

class LocalFunctions final : public CallableFunctions {
public:
    explicit LocalFunctions(std::weak_ptr<Backend> backend) : _backend(std::move(backend)) {}

    QCoro::Task<Json> call(QString name, Json request) override {
        try {
            co_return local::callFunction(*lockOpen(_backend), name, request);
        } catch (const StorageFailure &f) {
            throw local::functionsUnavailable(f);
        }
    }

private:
    std::weak_ptr<Backend> _backend;
};

} // namespace

QString resolveLocalCloudPath(const QStringList &args, const QString &optionName) {
    const QString prefix = optionName + u'=';
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == optionName && i + 1 < args.size())
            return args[i + 1];
        if (args[i].startsWith(prefix))
            return args[i].mid(prefix.size());
    }
    const QString fromEnv = QProcessEnvironment::systemEnvironment().value(QStringLiteral("DALVIRA_LOCAL_CLOUD"));
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/cloud.sqlite");
}

LocalCloudApp::LocalCloudApp(QString databasePath, Clock &clock, LocalCloudOptions options)
    : _backend(std::make_shared<Backend>(std::move(databasePath), clock, options)),
      _firestore(std::make_unique<LocalDocumentStore>(_backend)),
      _database(std::make_unique<LocalRealtimeDatabase>(_backend)),
      _auth(std::make_unique<LocalAuthentication>(_backend)), _functions(std::make_unique<LocalFunctions>(_backend)) {}

LocalCloudApp::~LocalCloudApp() {
    close();
}

DocumentStore &LocalCloudApp::firestore() {
    return *_firestore;
}
RealtimeDatabase &LocalCloudApp::database() {
    return *_database;
}
Authentication &LocalCloudApp::auth() {
    return *_auth;
}
CallableFunctions &LocalCloudApp::functions() {
    return *_functions;
}

void LocalCloudApp::close() {
    _backend->close();
}
QString LocalCloudApp::databasePath() const {
    return _backend->path();
}
QString LocalCloudApp::mediaDirectory() const {
    return _backend->mediaDirectory();
}
QString LocalCloudApp::connectionId() const {
    return _backend->connectionId();
}

std::optional<Json> LocalCloudApp::getDocument(const QString &path) {
    splitPath(path, true);
    try {
        return lockOpen(_backend)->readDocument(path);
    } catch (const StorageFailure &) {
        local::rethrowAs<DocumentStoreError>(std::current_exception());
    }
}

void LocalCloudApp::setDocument(const QString &path, const Json &data) {
    writeDocuments({{path, data}});
}

void LocalCloudApp::deleteDocument(const QString &path) {
    writeDocuments({{path, std::nullopt}});
}

QStringList LocalCloudApp::listDocuments(const QString &prefix) {
    try {
        return lockOpen(_backend)->documentPaths(prefix);
    } catch (const StorageFailure &) {
        local::rethrowAs<DocumentStoreError>(std::current_exception());
    }
}

void LocalCloudApp::writeDocuments(const QList<std::pair<QString, std::optional<Json>>> &changes) {
    for (const auto &[path, data] : changes) {
        splitPath(path, true);
        if (data && !data->is_object())
            throw DocumentStoreError(QStringLiteral("invalid-argument"),
                                     QStringLiteral("a document must be a JSON object: %1").arg(path));
    }
    try {
        auto b = lockOpen(_backend);
        b->write([&] {
            for (const auto &[path, data] : changes)
                b->putDocument(path, data);
        });
    } catch (const StorageFailure &) {
        local::rethrowAs<DocumentStoreError>(std::current_exception());
    }
}

Json LocalCloudApp::getNode(const QString &path) {
    const QStringList segments = local::splitNodePath(path);
    try {
        return lockOpen(_backend)->readNode(segments);
    } catch (const StorageFailure &) {
        local::rethrowAs<DatabaseError>(std::current_exception());
    }
}

void LocalCloudApp::setNode(const QString &path, const Json &value) {
    const QStringList segments = local::splitNodePath(path);
    try {
        auto b = lockOpen(_backend);
        b->write([&] { b->putNode(segments, local::prepareNodeValue(value, b->nowMs())); });
    } catch (const StorageFailure &) {
        local::rethrowAs<DatabaseError>(std::current_exception());
    }
}

Json LocalCloudApp::exportAll() {
    try {
        auto b = lockOpen(_backend);
        // One read transaction, so that the documents and the tree are of the same moment.
        return b->write([&] {
            Json documents = Json::object();
            for (const auto &path : b->documentPaths(QString()))
                documents[path.toStdString()] = b->readDocument(path).value_or(Json::object());
            Json tree = b->readNode({});
            return Json{{"documents", documents}, {"database", tree.is_null() ? Json::object() : tree}};
        });
    } catch (const StorageFailure &) {
        local::rethrowAs<DatabaseError>(std::current_exception());
    }
}

void LocalCloudApp::importAll(const Json &tree, ImportMode mode) {
    auto invalid = [](const QString &why) {
        return DatabaseError(QStringLiteral("invalid-argument"), QStringLiteral("cannot import: %1").arg(why));
    };
    if (!tree.is_object())
        throw invalid(QStringLiteral("the input must be an object with \"documents\" and \"database\""));
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (it.key() != "documents" && it.key() != "database")
            throw invalid(QStringLiteral("unknown key \"%1\"").arg(QString::fromStdString(it.key())));
    const Json documents = tree.contains("documents") ? tree["documents"] : Json();
    const Json database = tree.contains("database") ? tree["database"] : Json();
    if (!documents.is_null() && !documents.is_object())
        throw invalid(QStringLiteral("\"documents\" must be an object of document paths"));
    if (!database.is_null() && !database.is_object())
        throw invalid(QStringLiteral("\"database\" must be an object"));
    QList<std::pair<QString, Json>> docs;
    if (documents.is_object()) {
        for (auto it = documents.begin(); it != documents.end(); ++it) {
            const QString path = QString::fromStdString(it.key());
            try {
                splitPath(path, true);
            } catch (const CloudError &) {
                throw invalid(QStringLiteral("\"%1\" is not a document path").arg(path));
            }
            if (!it.value().is_object())
                throw invalid(QStringLiteral("the document \"%1\" is not an object").arg(path));
            docs.append({path, it.value()});
        }
    }
    QList<std::pair<QStringList, Json>> nodes;
    if (database.is_object()) {
        for (auto it = database.begin(); it != database.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            QStringList segments;
            try {
                segments = local::splitNodePath(key);
            } catch (const CloudError &) {
                throw invalid(QStringLiteral("\"%1\" is not a node key").arg(key));
            }
            if (segments.size() != 1)
                throw invalid(QStringLiteral("\"%1\" is not a node key").arg(key));
            nodes.append({segments, it.value()});
        }
    }
    try {
        auto b = lockOpen(_backend);
        b->write([&] {
            if (mode == ImportMode::replace) {
                b->dropAllDocuments();
                b->putNode({}, Json());
            }
            for (const auto &[path, data] : docs)
                b->putDocument(path, data);
            for (const auto &[segments, value] : nodes)
                b->putNode(segments, local::prepareNodeValue(value, b->nowMs()));
        });
    } catch (const StorageFailure &) {
        local::rethrowAs<DatabaseError>(std::current_exception());
    }
}

QList<std::pair<QString, qint64>> LocalCloudApp::connections() {
    try {
        return lockOpen(_backend)->liveConnections();
    } catch (const StorageFailure &) {
        local::rethrowAs<DatabaseError>(std::current_exception());
    }
}

} // namespace dalvira::cloud
