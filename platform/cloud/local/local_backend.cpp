#include "platform/cloud/local/local_backend.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSqlError>

Q_LOGGING_CATEGORY(lcLocalCloud, "dalvira.cloud.local", QtWarningMsg)

namespace dalvira::cloud::local {

namespace {

using namespace std::chrono;

bool isBusy(const QSqlError &error) {
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("5") || code == QLatin1String("6") ||
           error.databaseText().contains(QLatin1String("locked"), Qt::CaseInsensitive) ||
           error.databaseText().contains(QLatin1String("busy"), Qt::CaseInsensitive);
}

QString toText(const Json &value) {
    return QString::fromStdString(value.dump());
}

Json parseStored(const QVariant &text) {
    return Json::parse(text.toString().toStdString());
}

bool isPlaceholder(const Json &value) {
    if (!value.is_object() || value.size() != 1)
        return false;
    auto it = value.find(".sv");
    return it != value.end() && *it == "timestamp";
}

// Sets `value` at `segments` inside `root` (an object or null), creating objects on the way and dropping
// the objects that end up empty.
Json withNodeSet(Json root, const QStringList &segments, int index, const Json &value) {
    if (index == segments.size())
        return value;
    if (!root.is_object())
        root = Json::object();
    const std::string key = segments[index].toStdString();
    auto it = root.find(key);
    Json child = it == root.end() ? Json() : *it;
    Json updated = withNodeSet(std::move(child), segments, index + 1, value);
    if (updated.is_null())
        root.erase(key);
    else
        root[key] = std::move(updated);
    return root.empty() ? Json() : root;
}

qint64 ticksFor(Duration span, Duration interval) {
    const auto step = std::max<Duration::rep>(interval.count(), 1);
    return (span.count() + step - 1) / step;
}

} // namespace

QString randomHex(int bytes) {
    QByteArray data(bytes, Qt::Uninitialized);
    for (auto &byte : data)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

QStringList splitNodePath(const QString &path) {
    QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    static const QString forbidden = QStringLiteral(".#$[]");
    for (const auto &s : segments) {
        for (QChar c : s) {
            if (forbidden.contains(c) || c.unicode() < 0x20)
                throw DatabaseError(
                    QStringLiteral("invalid-argument"),
                    QStringLiteral("a node key may not hold . # $ [ ] or control characters: %1").arg(path));
        }
    }
    return segments;
}

Json prepareNodeValue(const Json &value, qint64 nowMs) {
    if (isPlaceholder(value))
        return Json(nowMs);
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            Json child = prepareNodeValue(it.value(), nowMs);
            if (!child.is_null())
                out[it.key()] = std::move(child);
        }
        return out.empty() ? Json() : out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(prepareNodeValue(item, nowMs));
        return out.empty() ? Json() : out;
    }
    return value;
}

Backend::Backend(QString path, Clock &clock, LocalCloudOptions options)
    : _path(QFileInfo(path).absoluteFilePath()), _clock(clock), _options(options) {
    _connectionId = randomHex(16);
    _connectionName = QStringLiteral("dalvira-local-cloud-") + _connectionId;
    openDatabase();
}

Backend::~Backend() {
    close();
}

QString Backend::mediaDirectory() const {
    return QFileInfo(_path).absoluteDir().filePath(QStringLiteral("media"));
}

void Backend::openDatabase() {
    QDir().mkpath(QFileInfo(_path).absolutePath());
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _db.setDatabaseName(_path);
    const auto busyMs = duration_cast<milliseconds>(_options.busyTimeout).count();
    _db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
    if (!_db.open()) {
        const QString reason = _db.lastError().text();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_connectionName);
        throw CloudError(QStringLiteral("unavailable"),
                         QStringLiteral("cannot open the local cloud database %1: %2").arg(_path, reason));
    }
    _open = true;
    try {
        exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(busyMs));
        bool wal = false;
        {
            auto mode = exec(QStringLiteral("PRAGMA journal_mode = WAL"));
            wal = mode.next() && mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
        }
        // A file system that cannot share the log's index keeps the old journal: commits then write the file.
        _watchedFile = wal ? _path + QStringLiteral("-wal") : _path;
        exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
        createSchema();
        _lastSeq = currentSeq();
        auto q = exec(QStringLiteral("PRAGMA data_version"));
        _dataVersion = q.next() ? q.value(0).toLongLong() : -1;
        write([&] {
            exec(QStringLiteral("INSERT OR REPLACE INTO connections(id, beat, seen_at) VALUES(?, 0, ?)"),
                 {_connectionId, nowMs()});
        });
    } catch (const StorageFailure &f) {
        close();
        throw CloudError(QStringLiteral("unavailable"),
                         QStringLiteral("cannot prepare the local cloud database %1: %2").arg(_path, f.what()));
    }
    watchFiles();
    _pollEvery = isWatchingFiles() ? _options.pollInterval : _options.unwatchedPollInterval;
    _pollTimer = _clock.periodic(_pollEvery, [this] { pollDataVersion(); });
    _livenessTimer = _clock.periodic(_options.livenessCheckInterval, [this] { checkLiveness(); });
}

void Backend::watchFiles() {
    if (!_options.watchFiles)
        return;
    if (!_watcher) {
        _watcher = std::make_unique<QFileSystemWatcher>();
        QObject::connect(_watcher.get(), &QFileSystemWatcher::fileChanged, &_context, [this] { filesChanged(); });
    }
    if (_watcher->files().contains(_watchedFile))
        return;
    if (!_watcher->addPath(_watchedFile))
        qCWarning(lcLocalCloud) << "cannot watch" << _watchedFile
                                << "for other processes' changes; they are noticed by polling only";
}

bool Backend::isWatchingFiles() const {
    return _watcher && _watcher->files().contains(_watchedFile);
}

void Backend::filesChanged() {
    if (!_open)
        return;
    // A file that was replaced or removed drops out of the watch: watch it again while it exists.
    if (!isWatchingFiles())
        watchFiles();
    if (checkDataVersion()) {
        _recheckTimer.cancel();
        return;
    }
    // This connection's own commit, or another's that is written but not published yet.
    _rechecksLeft = 2;
    if (!_recheckTimer.isActive())
        _recheckTimer = _clock.singleShot(std::chrono::milliseconds(20), [this] { recheck(); });
}

void Backend::recheck() {
    if (checkDataVersion() || --_rechecksLeft <= 0)
        return;
    _recheckTimer = _clock.singleShot(std::chrono::milliseconds(200), [this] { recheck(); });
}

void Backend::createSchema() {
    write([&] {
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"));
        exec(QStringLiteral("INSERT OR IGNORE INTO meta(key, value) VALUES('seq', 0)"));
        // A deleted document stays as a row without data so that other processes see the deletion by version.
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS documents(path TEXT PRIMARY KEY, collection TEXT NOT NULL, "
                            "id TEXT NOT NULL, data TEXT, version INTEGER NOT NULL)"));
        exec(QStringLiteral("CREATE INDEX IF NOT EXISTS documents_by_collection ON documents(collection, id)"));
        exec(QStringLiteral("CREATE INDEX IF NOT EXISTS documents_by_version ON documents(version)"));
        // The realtime tree, one row per top-level key; a removed key likewise stays without a value.
        exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS nodes(key TEXT PRIMARY KEY, value TEXT, version INTEGER NOT NULL)"));
        exec(QStringLiteral("CREATE INDEX IF NOT EXISTS nodes_by_version ON nodes(version)"));
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS connections(id TEXT PRIMARY KEY, beat INTEGER NOT NULL, "
                            "seen_at INTEGER NOT NULL)"));
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS on_disconnect(connection TEXT NOT NULL, path TEXT NOT NULL, "
                            "PRIMARY KEY(connection, path))"));
    });
}

void Backend::close() {
    if (!_open)
        return;
    _pollTimer.cancel();
    _recheckTimer.cancel();
    _watcher.reset();
    _heartbeatTimer.cancel();
    _livenessTimer.cancel();
    // Listeners of this process hear nothing more, not even the removals below: their owner is closing.
    _watchers.clear();
    try {
        write([&] {
            runOnDisconnect(_connectionId);
            exec(QStringLiteral("DELETE FROM connections WHERE id = ?"), {_connectionId});
        });
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "could not run the on-disconnect operations at close:" << e.what();
    }
    _open = false;
    _db.close();
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

QSqlQuery Backend::exec(const QString &sql, const QVariantList &binds) {
    if (!_open)
        throw StorageFailure(false, QStringLiteral("the local cloud is closed"));
    QSqlQuery q(_db);
    if (!q.prepare(sql))
        throw StorageFailure(isBusy(q.lastError()), q.lastError().text());
    for (const auto &b : binds)
        q.addBindValue(b);
    if (!q.exec())
        throw StorageFailure(isBusy(q.lastError()), q.lastError().text());
    return q;
}

void Backend::begin() {
    if (_inTransaction)
        throw StorageFailure(false, QStringLiteral("nested write transaction"));
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    _inTransaction = true;
    _txVersion.reset();
}

void Backend::commit() {
    exec(QStringLiteral("COMMIT"));
    _inTransaction = false;
}

void Backend::rollback() {
    if (!_inTransaction)
        return;
    _inTransaction = false;
    try {
        exec(QStringLiteral("ROLLBACK"));
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "rollback failed:" << e.what();
    }
}

qint64 Backend::currentSeq() {
    auto q = exec(QStringLiteral("SELECT value FROM meta WHERE key = 'seq'"));
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 Backend::writeVersion() {
    if (!_txVersion) {
        exec(QStringLiteral("UPDATE meta SET value = value + 1 WHERE key = 'seq'"));
        _txVersion = currentSeq();
    }
    return *_txVersion;
}

std::optional<Json> Backend::readDocument(const QString &path) {
    auto q = exec(QStringLiteral("SELECT data FROM documents WHERE path = ? AND data IS NOT NULL"), {path});
    if (!q.next())
        return std::nullopt;
    return parseStored(q.value(0));
}

QList<DocumentSnapshot> Backend::readCollection(const QString &collection, const std::optional<QSet<QString>> &ids) {
    QList<DocumentSnapshot> out;
    QString sql = QStringLiteral("SELECT path, id, data FROM documents WHERE collection = ? AND data IS NOT NULL");
    QVariantList binds{collection};
    if (ids) {
        // A query by id reads its own rows through the index, not the whole collection (a day's songs run to
        // the thousands, and a plan asks for them thirty at a time).
        if (ids->isEmpty())
            return out;
        sql += QStringLiteral(" AND id IN (?") + QStringLiteral(", ?").repeated(ids->size() - 1) + u')';
        for (const auto &id : *ids)
            binds.append(id);
    }
    auto q = exec(sql + QStringLiteral(" ORDER BY id"), binds);
    while (q.next())
        out.append(DocumentSnapshot{q.value(0).toString(), q.value(1).toString(), true, parseStored(q.value(2))});
    return out;
}

QStringList Backend::documentPaths(const QString &prefix) {
    QStringList out;
    // An empty prefix binds as NULL, which matches nothing; it is asked for separately.
    auto q = exec(QStringLiteral("SELECT path FROM documents WHERE data IS NOT NULL AND (? OR substr(path, 1, ?) = ?) "
                                 "ORDER BY path"),
                  {prefix.isEmpty() ? 1 : 0, prefix.size(), prefix});
    while (q.next())
        out.append(q.value(0).toString());
    return out;
}

void Backend::putDocument(const QString &path, const std::optional<Json> &data) {
    const QStringList segments = splitPath(path, true);
    const QString id = segments.last();
    const QString collection = QStringList(segments.mid(0, segments.size() - 1)).join(u'/');
    auto q = exec(QStringLiteral("SELECT data FROM documents WHERE path = ?"), {path});
    const bool exists = q.next() && !q.value(0).isNull();
    if (!data && !exists)
        return;
    const qint64 version = writeVersion();
    exec(QStringLiteral("INSERT INTO documents(path, collection, id, data, version) VALUES(?, ?, ?, ?, ?) "
                        "ON CONFLICT(path) DO UPDATE SET data = excluded.data, version = excluded.version"),
         {path, collection, id, data ? QVariant(toText(*data)) : QVariant(QMetaType(QMetaType::QString)), version});
}

void Backend::dropAllDocuments() {
    const qint64 version = writeVersion();
    exec(QStringLiteral("UPDATE documents SET data = NULL, version = ? WHERE data IS NOT NULL"), {version});
}

Json Backend::readNode(const QStringList &segments) {
    if (segments.isEmpty()) {
        Json root = Json::object();
        auto q = exec(QStringLiteral("SELECT key, value FROM nodes WHERE value IS NOT NULL ORDER BY key"));
        while (q.next())
            root[q.value(0).toString().toStdString()] = parseStored(q.value(1));
        return root.empty() ? Json() : root;
    }
    auto q = exec(QStringLiteral("SELECT value FROM nodes WHERE key = ? AND value IS NOT NULL"), {segments.first()});
    if (!q.next())
        return Json();
    Json value = parseStored(q.value(0));
    for (int i = 1; i < segments.size(); ++i) {
        if (!value.is_object())
            return Json();
        auto it = value.find(segments[i].toStdString());
        if (it == value.end())
            return Json();
        Json child = *it;
        value = std::move(child);
    }
    return value;
}

void Backend::putNode(const QStringList &segments, const Json &prepared) {
    if (segments.isEmpty()) {
        if (!prepared.is_null() && !prepared.is_object())
            throw DatabaseError(QStringLiteral("invalid-argument"), QStringLiteral("the root must hold an object"));
        QStringList keys;
        auto q = exec(QStringLiteral("SELECT key FROM nodes WHERE value IS NOT NULL"));
        while (q.next())
            keys.append(q.value(0).toString());
        for (const auto &k : keys)
            putNode({k}, Json());
        if (prepared.is_object())
            for (auto it = prepared.begin(); it != prepared.end(); ++it)
                putNode({QString::fromStdString(it.key())}, it.value());
        return;
    }
    const QString key = segments.first();
    auto q = exec(QStringLiteral("SELECT value FROM nodes WHERE key = ?"), {key});
    const bool hasRow = q.next();
    const std::optional<QString> before =
        hasRow && !q.value(0).isNull() ? std::optional<QString>(q.value(0).toString()) : std::nullopt;
    const Json oldTop = before ? Json::parse(before->toStdString()) : Json();
    const Json newTop = withNodeSet(oldTop, segments, 1, prepared);
    const std::optional<QString> after = newTop.is_null() ? std::nullopt : std::optional<QString>(toText(newTop));
    if (after == before)
        return;
    const qint64 version = writeVersion();
    exec(QStringLiteral("INSERT INTO nodes(key, value, version) VALUES(?, ?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, version = excluded.version"),
         {key, after ? QVariant(*after) : QVariant(QMetaType(QMetaType::QString)), version});
}

void Backend::ensureConnectionRow() {
    exec(QStringLiteral("INSERT OR IGNORE INTO connections(id, beat, seen_at) VALUES(?, 0, ?)"),
         {_connectionId, nowMs()});
}

void Backend::addOnDisconnectRemove(const QString &nodePath) {
    write([&] {
        ensureConnectionRow();
        // A connection that held nothing did not beat: the others may have watched its counter stand still for
        // long. Moving it now keeps them from taking it for dead before the first heartbeat.
        exec(QStringLiteral("UPDATE connections SET beat = beat + 1, seen_at = ? WHERE id = ?"),
             {nowMs(), _connectionId});
        exec(QStringLiteral("INSERT OR REPLACE INTO on_disconnect(connection, path) VALUES(?, ?)"),
             {_connectionId, nodePath});
    });
    startHeartbeat();
}

void Backend::cancelOnDisconnect(const QString &nodePath) {
    // Cancelling a location also cancels what was registered below it.
    const bool holds = write([&] {
        exec(QStringLiteral("DELETE FROM on_disconnect WHERE connection = ? AND (? OR path = ? OR "
                            "substr(path, 1, length(?) + 1) = ? || '/')"),
             {_connectionId, nodePath.isEmpty() ? 1 : 0, nodePath, nodePath, nodePath});
        return holdsOnDisconnect();
    });
    if (!holds)
        _heartbeatTimer.cancel();
}

bool Backend::holdsOnDisconnect() {
    auto q = exec(QStringLiteral("SELECT EXISTS(SELECT 1 FROM on_disconnect WHERE connection = ?)"), {_connectionId});
    return q.next() && q.value(0).toBool();
}

void Backend::startHeartbeat() {
    if (!_heartbeatTimer.isActive())
        _heartbeatTimer = _clock.periodic(_options.heartbeatInterval, [this] { beat(); });
}

QList<std::pair<QString, qint64>> Backend::liveConnections() {
    QList<std::pair<QString, qint64>> out;
    auto q = exec(QStringLiteral("SELECT id, seen_at FROM connections ORDER BY id"));
    while (q.next())
        out.append({q.value(0).toString(), q.value(1).toLongLong()});
    return out;
}

void Backend::runOnDisconnect(const QString &connection) {
    QStringList paths;
    auto q = exec(QStringLiteral("SELECT path FROM on_disconnect WHERE connection = ? ORDER BY path"), {connection});
    while (q.next())
        paths.append(q.value(0).toString());
    for (const auto &p : paths)
        putNode(splitNodePath(p), Json());
    exec(QStringLiteral("DELETE FROM on_disconnect WHERE connection = ?"), {connection});
}

void Backend::beat() {
    try {
        const bool holds = write([&] {
            // Reaped while this process was stopped: the operations ran and went, and there is nothing to keep
            // alive until the next registration.
            if (!holdsOnDisconnect())
                return false;
            auto q = exec(QStringLiteral("UPDATE connections SET beat = beat + 1, seen_at = ? WHERE id = ?"),
                          {nowMs(), _connectionId});
            // The row went without its operations: come back as a fresh connection.
            if (q.numRowsAffected() == 0)
                ensureConnectionRow();
            return true;
        });
        if (!holds)
            _heartbeatTimer.cancel();
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "heartbeat failed:" << e.what();
    }
}

void Backend::checkLiveness() {
    // Silence is measured in this process's own timer ticks, not on the wall clock, so that a corrected
    // computer clock never makes every connection look dead at once.
    ++_livenessTick;
    const qint64 deadTicks = ticksFor(_options.deadAfter, _options.livenessCheckInterval);
    QList<std::pair<QString, qint64>> dead;
    try {
        QSet<QString> seen;
        auto q = exec(QStringLiteral("SELECT id, beat FROM connections WHERE id != ?"), {_connectionId});
        while (q.next()) {
            const QString id = q.value(0).toString();
            const qint64 beatCount = q.value(1).toLongLong();
            seen.insert(id);
            auto it = _observed.find(id);
            if (it == _observed.end() || it->beat != beatCount)
                _observed.insert(id, Observed{beatCount, _livenessTick});
            else if (_livenessTick - it->tick >= deadTicks)
                dead.append({id, beatCount});
        }
        for (auto it = _observed.begin(); it != _observed.end();) {
            if (!seen.contains(it.key()))
                it = _observed.erase(it);
            else
                ++it;
        }
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "liveness check failed:" << e.what();
        return;
    }
    for (const auto &[id, beatCount] : dead)
        reap(id, beatCount);
}

void Backend::reap(const QString &connection, qint64 beatCount) {
    try {
        write([&] {
            // Another process may have reaped it already, or it may have come back.
            auto q = exec(QStringLiteral("SELECT beat FROM connections WHERE id = ?"), {connection});
            if (!q.next() || q.value(0).toLongLong() != beatCount)
                return;
            runOnDisconnect(connection);
            exec(QStringLiteral("DELETE FROM connections WHERE id = ?"), {connection});
        });
        _observed.remove(connection);
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "could not run the on-disconnect operations of a dead connection:" << e.what();
    }
}

void Backend::pollDataVersion() {
    // The watch may have dropped the file (replaced, or removed by the last connection of another process).
    if (_options.watchFiles && !isWatchingFiles())
        watchFiles();
    if (checkDataVersion() && isWatchingFiles())
        qCDebug(lcLocalCloud) << "the poll found a change that no file report announced";
}

bool Backend::checkDataVersion() {
    if (!_open)
        return false;
    try {
        auto q = exec(QStringLiteral("PRAGMA data_version"));
        const qint64 version = q.next() ? q.value(0).toLongLong() : -1;
        if (version == _dataVersion)
            return false;
        _dataVersion = version;
    } catch (const std::exception &e) {
        qCWarning(lcLocalCloud) << "looking for changes failed:" << e.what();
        return false;
    }
    dispatchChanges();
    return true;
}

int Backend::addWatcher(std::shared_ptr<Watcher> watcher) {
    const int id = _nextWatcherId++;
    std::weak_ptr<Watcher> weak = watcher;
    _watchers.emplace(id, std::move(watcher));
    post([weak] {
        if (auto w = weak.lock()) {
            w->started = true;
            w->refresh();
        }
    });
    return id;
}

void Backend::removeWatcher(int id) {
    _watchers.erase(id);
}

void Backend::post(std::function<void()> fn) {
    std::weak_ptr<Backend> weak = weak_from_this();
    QMetaObject::invokeMethod(
        &_context,
        [weak, fn = std::move(fn)] {
            auto self = weak.lock();
            if (self && self->_open)
                fn();
        },
        Qt::QueuedConnection);
}

void Backend::dispatchChanges() {
    if (!_open)
        return;
    if (_dispatching) {
        _dispatchAgain = true;
        return;
    }
    _dispatching = true;
    do {
        _dispatchAgain = false;
        QSet<QString> docPaths;
        QHash<QString, QSet<QString>> collections; // collection → the ids changed in it
        QSet<QString> nodeKeys;
        try {
            const qint64 seq = currentSeq();
            if (seq == _lastSeq)
                continue;
            auto q =
                exec(QStringLiteral("SELECT path, collection, id FROM documents WHERE version > ? AND version <= ?"),
                     {_lastSeq, seq});
            while (q.next()) {
                docPaths.insert(q.value(0).toString());
                collections[q.value(1).toString()].insert(q.value(2).toString());
            }
            auto n = exec(QStringLiteral("SELECT key FROM nodes WHERE version > ? AND version <= ?"), {_lastSeq, seq});
            while (n.next())
                nodeKeys.insert(n.value(0).toString());
            _lastSeq = seq;
        } catch (const std::exception &e) {
            qCWarning(lcLocalCloud) << "reading the changes failed:" << e.what();
            break;
        }
        QList<std::shared_ptr<Watcher>> touched;
        for (const auto &[id, w] : _watchers) {
            if (!w->started)
                continue;
            bool hit = false;
            switch (w->kind) {
            case Watcher::Kind::document:
                hit = docPaths.contains(w->key);
                break;
            case Watcher::Kind::collection: {
                auto changed = collections.constFind(w->key);
                // A query by id looks again only when one of its own documents changed.
                hit = changed != collections.constEnd() && (!w->ids || changed->intersects(*w->ids));
                break;
            }
            case Watcher::Kind::node:
                hit = w->key.isEmpty() ? !nodeKeys.isEmpty() : nodeKeys.contains(w->key);
                break;
            }
            if (hit)
                touched.append(w);
        }
        for (const auto &w : touched) {
            if (!_open)
                break;
            w->refresh();
        }
    } while (_dispatchAgain && _open);
    _dispatching = false;
}

} // namespace dalvira::cloud::local
