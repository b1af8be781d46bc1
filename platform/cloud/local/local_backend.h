#pragma once

// The shared core of the embedded backend: the SQLite connection, the schema, write transactions, change
// detection and the listeners, heartbeats and on-disconnect operations. The four services are thin layers over
// it (local_services.cpp).

#include "platform/cloud/local/local_cloud.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace dalvira::cloud::local {

// A statement failed. `busy` when another connection held the lock longer than the busy timeout.
class StorageFailure : public std::runtime_error {
public:
    StorageFailure(bool busy, const QString &message) : std::runtime_error(message.toStdString()), _busy(busy) {}
    bool busy() const { return _busy; }

private:
    bool _busy;
};

// Throws `E` ("unavailable") for a storage failure and passes cloud errors through.
template <typename E> [[noreturn]] void rethrowAs(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudError &) {
        throw;
    } catch (const StorageFailure &f) {
        throw E(QStringLiteral("unavailable"), f.busy() ? QStringLiteral("the database is busy: %1").arg(f.what())
                                                        : QStringLiteral("the database failed: %1").arg(f.what()));
    }
}

// Splits a node path: empty segments are ignored (so "" and "/" are the root); a key holding one of . # $ [ ]
// is refused with DatabaseError("invalid-argument").
QStringList splitNodePath(const QString &path);

// Replaces every server-timestamp placeholder by `nowMs`, drops nulls inside objects and empty objects;
// a value that ends up empty is null.
Json prepareNodeValue(const Json &value, qint64 nowMs);

// One listener of documents or nodes, keyed by what it looks at.
struct Watcher {
    enum class Kind { document, collection, node };
    Kind kind = Kind::document;
    QString key; // the document path, the collection path, or the top-level node key ("" for the root)
    std::optional<QSet<QString>> ids; // for a query by id
    bool started = false;             // false until the first value was delivered
    std::function<void()> refresh;    // re-reads and delivers when the value differs from the last one
};

class Backend : public std::enable_shared_from_this<Backend> {
public:
    Backend(QString path, Clock &clock, LocalCloudOptions options);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    void close();
    bool isOpen() const { return _open; }
    Clock &clock() { return _clock; }
    const LocalCloudOptions &options() const { return _options; }
    const QString &path() const { return _path; }
    QString mediaDirectory() const;
    const QString &connectionId() const { return _connectionId; }
    qint64 nowMs() const { return _clock.now().toMSecsSinceEpoch(); }

    // Runs `body` inside BEGIN IMMEDIATE … COMMIT (rolled back when it throws), then tells the listeners of
    // this process. Throws StorageFailure when the lock cannot be had.
    template <typename F> auto write(F &&body) -> decltype(body()) {
        begin();
        if constexpr (std::is_void_v<decltype(body())>) {
            try {
                body();
                commit();
            } catch (...) {
                rollback();
                throw;
            }
            dispatchChanges();
        } else {
            try {
                auto result = body();
                commit();
                dispatchChanges();
                return result;
            } catch (...) {
                rollback();
                throw;
            }
        }
    }
    void begin();
    void commit();
    void rollback();

    QSqlQuery exec(const QString &sql, const QVariantList &binds = {});

    // Documents. put* must run inside write().
    std::optional<Json> readDocument(const QString &path);
    QList<DocumentSnapshot> readCollection(const QString &collection, const std::optional<QSet<QString>> &ids);
    QStringList documentPaths(const QString &prefix);
    void putDocument(const QString &path, const std::optional<Json> &data);
    void dropAllDocuments();

    // Nodes, by segments; the root is the empty list. putNode must run inside write() and takes a prepared value.
    Json readNode(const QStringList &segments);
    void putNode(const QStringList &segments, const Json &prepared);

    // On-disconnect operations of this connection.
    void addOnDisconnectRemove(const QString &nodePath);
    void cancelOnDisconnect(const QString &nodePath);
    QList<std::pair<QString, qint64>> liveConnections();

    // Listeners. The first value is delivered on the next turn of the event loop.
    int addWatcher(std::shared_ptr<Watcher> watcher);
    void removeWatcher(int id);
    // Tells every listener touched by a change newer than the last one seen.
    void dispatchChanges();
    // Whether other connections' commits are noticed through the file system (else only by the poll).
    bool isWatchingFiles() const;
    // Whether this connection keeps its heartbeat going (it holds on-disconnect operations).
    bool isBeating() const { return _heartbeatTimer.isActive(); }
    // Runs `fn` on the next turn of the event loop unless the backend is closed or gone by then.
    void post(std::function<void()> fn);

private:
    void openDatabase();
    void createSchema();
    qint64 currentSeq();
    qint64 writeVersion();
    // Looks whether another connection committed since the last look and tells the listeners if so.
    // Returns false when nothing changed.
    bool checkDataVersion();
    void pollDataVersion();
    void watchFiles();
    void filesChanged();
    void recheck();
    void startHeartbeat();
    bool holdsOnDisconnect();
    void beat();
    void checkLiveness();
    void reap(const QString &connection, qint64 beat);
    void runOnDisconnect(const QString &connection);
    void ensureConnectionRow();

    QString _path;
    Clock &_clock;
    LocalCloudOptions _options;
    QString _connectionName;
    QString _connectionId;
    QSqlDatabase _db;
    bool _open = false;
    bool _inTransaction = false;
    std::optional<qint64> _txVersion; // the version of this transaction's writes, once one was made
    qint64 _lastSeq = 0;
    qint64 _dataVersion = -1;
    bool _dispatching = false;
    bool _dispatchAgain = false;
    int _nextWatcherId = 1;
    std::map<int, std::shared_ptr<Watcher>> _watchers;
    QObject _context; // queued deliveries die with it
    TimerHandle _pollTimer;
    Duration _pollEvery{};
    // The file the commits of other connections write to (the write-ahead log, or the database file itself
    // when the journal is not a log), watched for changes.
    QString _watchedFile;
    std::unique_ptr<QFileSystemWatcher> _watcher;
    // A change report that found the data version unmoved is looked at again shortly: the report can come
    // between another connection's writing its log and its publishing the commit.
    TimerHandle _recheckTimer;
    int _rechecksLeft = 0;
    TimerHandle _heartbeatTimer;
    TimerHandle _livenessTimer;
    // Other connections as this process saw them: the last heartbeat count and the liveness tick it changed at.
    struct Observed {
        qint64 beat = 0;
        qint64 tick = 0;
    };
    QHash<QString, Observed> _observed;
    qint64 _livenessTick = 0;
};

} // namespace dalvira::cloud::local

namespace dalvira::cloud::local {
// The callable functions, answered from the documents and the media folder. Throws FunctionsError whose message
// is a complete Turkish sentence for staff; the developer's English text goes to the log.
Json callFunction(Backend &backend, const QString &name, const Json &request);
// The function error for a backend that cannot answer (the database busy, failing or closed); logs the cause.
FunctionsError functionsUnavailable(const std::exception &cause);
// A random identifier of `bytes` bytes from the system's secure source, as lowercase hexadecimal.
QString randomHex(int bytes);
} // namespace dalvira::cloud::local
