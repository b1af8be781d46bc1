/*
 * Records plays without making the caller wait on the disk. begin and end append entries under a
 * mutex to a queue shared with a Writer on its own low-priority thread, and end merges into a
 * start still waiting in that queue. The writer drains the queue on a timer, opens the SQLite file
 * lazily and writes each batch in one transaction that also prunes old rows. On failure it keeps
 * the entries in memory up to a cap, reports once through a queued call to the owner, and retries
 * on the next tick. The destructor queues a final write and waits a bounded time for the thread to
 * end.
 */
#include "platform/play_log/sqlite_play_log.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <deque>
#include <stdexcept>

namespace dalvira::play_log {

namespace {

class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every SQL failure becomes a WriteError, which write catches to keep the batch for a later
// attempt.
void exec(QSqlQuery &query, const QString &sql) {
    if (!query.exec(sql))
        throw WriteError(query.lastError().text().toStdString());
}

void exec(QSqlQuery &query) {
    if (!query.exec())
        throw WriteError(query.lastError().text().toStdString());
}

// An invalid time becomes a typed NULL, so the SQL NULL marks "no planned start" or "no end yet".
QVariant msecs(const QDateTime &t) {
    return t.isValid() ? QVariant(t.toMSecsSinceEpoch()) : QVariant(QMetaType(QMetaType::LongLong));
}

} // namespace

// Lives on the log's own thread: the only user of the connection.
class SqlitePlayLog::Writer final : public QObject {
public:
    // _run is a new UUID for each writer. It is stored in every row as the run key and also names
    // the connection, so two logs in one process never collide.
    Writer(QString file, std::shared_ptr<Shared> shared, Options options, QPointer<SqlitePlayLog> owner, Report report)
        : _file(std::move(file)), _shared(std::move(shared)), _options(std::move(options)), _owner(std::move(owner)),
          _report(std::move(report)), _run(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          _connection(QStringLiteral("dalvira-play-log-") + _run) {}

    // On the writer's thread, once it runs.
    void started() {
        // Created here, on the writer's thread, so the timer belongs to that thread and its ticks
        // call write there.
        _timer = new QTimer(this);
        _timer->setInterval(_options.flushInterval);
        connect(_timer, &QTimer::timeout, this, [this] { write(); });
        _timer->start();
        // Opens the file at once, so that the rows a killed run left open are closed now.
        write(true);
    }

    // Entries are moved out under the lock and written without it, so begin and end never wait on
    // the disk. evenIfEmpty forces the open at start-up.
    void write(bool evenIfEmpty = false) {
        {
            std::lock_guard lock(_shared->lock);
            for (auto &p : _shared->queue)
                _held.push_back(std::move(p));
            _shared->queue.clear();
        }
        if (_held.empty() && !evenIfEmpty)
            return;
        try {
            open();
            commit();
            // Success clears the batch and rearms the error report for the next failure.
            _held.clear();
            _reported = false;
            ++batches;
        } catch (const WriteError &e) {
            // Closing makes the next attempt rebuild the connection from scratch, because open
            // returns early on a connection that is still open.
            close();
            // The oldest entries are dropped first: with a memoryCap of 1000 and 1003 held, the
            // first three go.
            while (int(_held.size()) > _options.memoryCap)
                _held.pop_front();
            // Only the first failure in an unbroken run of failures is reported, and the flag is
            // reset on the next success.
            if (!_reported) {
                _reported = true;
                const QString message =
                    QStringLiteral("Çalma kaydı yazılamıyor (%1): %2. Çalma sürüyor; kayıtlar bellekte tutuluyor.")
                        .arg(_file, QString::fromStdString(e.what()));
                // The message is delivered on the owner's thread and only if the owner still
                // exists, because QPointer checks this.
                Report report = _report;
                if (_owner)
                    QMetaObject::invokeMethod(
                        _owner.data(), [report, message] { report(message); }, Qt::QueuedConnection);
            }
        }
    }

    // The last write, on the writer's thread, before it ends.
    void finish() {
        if (_timer)
            _timer->stop();
        // The final write takes whatever begin and end queued before finish ran.
        write();
        close();
        // Quitting the thread's event loop lets the destructor's wait return.
        QThread::currentThread()->quit();
    }

    // It counts successful commits, including the possibly empty one made at start-up, and is
    // atomic because batchesWritten reads it from another thread.
    std::atomic<int> batches{0};

private:
    void open() {
        if (_db.isOpen())
            return;
        if (QFileInfo(_file).isDir())
            throw WriteError("a folder stands where the file should be");
        // mkpath creates any missing parent folders, so a new log can live in a directory that
        // does not yet exist.
        QDir().mkpath(QFileInfo(_file).absolutePath());
        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
        _db.setDatabaseName(_file);
        _db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!_db.open())
            throw WriteError(_db.lastError().text().toStdString());
        QSqlQuery q(_db);
        // WAL lets readPlayLog's read-only connection read while this one writes.
        exec(q, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(q, QStringLiteral("PRAGMA synchronous=NORMAL"));
        exec(q, QStringLiteral("CREATE TABLE IF NOT EXISTS plays (run TEXT NOT NULL, seq INTEGER NOT NULL, "
                               "branch_id TEXT NOT NULL, branch_name TEXT NOT NULL, item_id TEXT NOT NULL, "
                               "title TEXT NOT NULL, kind TEXT NOT NULL, mode TEXT NOT NULL, planned_start INTEGER, "
                               "started INTEGER NOT NULL, ended INTEGER, joined_ms INTEGER NOT NULL, ending TEXT, "
                               "error TEXT NOT NULL DEFAULT '', PRIMARY KEY (run, seq))"));
        exec(q, QStringLiteral("CREATE INDEX IF NOT EXISTS plays_started ON plays (started)"));
        QSqlQuery leftOpen(_db);
        // Plays of earlier runs that never got an ending are marked interrupted. Rows of this run
        // are excluded, so its own unfinished plays stay open when the file is reopened after a
        // failure.
        leftOpen.prepare(QStringLiteral("UPDATE plays SET ending = :ending WHERE ending IS NULL AND run <> :run"));
        leftOpen.bindValue(QStringLiteral(":ending"), endingName(Ending::interrupted));
        leftOpen.bindValue(QStringLiteral(":run"), _run);
        exec(leftOpen);
    }

    void close() {
        if (!_db.isValid())
            return;
        _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_connection);
    }

    // All held entries go in one transaction. Any failure rolls back and rethrows, so nothing of
    // the batch stays written and the whole batch is retried intact.
    void commit() {
        if (!_db.transaction())
            throw WriteError(_db.lastError().text().toStdString());
        try {
            QSqlQuery insert(_db);
            insert.prepare(QStringLiteral(
                "INSERT OR REPLACE INTO plays (run, seq, branch_id, branch_name, item_id, title, kind, mode, "
                "planned_start, started, ended, joined_ms, ending, error) VALUES (:run, :seq, COALESCE(:branch_id, "
                "''), "
                "COALESCE(:branch_name, ''), COALESCE(:item_id, ''), COALESCE(:title, ''), :kind, :mode, "
                ":planned_start, :started, :ended, :joined_ms, :ending, COALESCE(:error, ''))"));
            QSqlQuery update(_db);
            update.prepare(QStringLiteral(
                "UPDATE plays SET ended = :ended, ending = :ending, error = COALESCE(:error, '') WHERE run = :run "
                "AND seq = :seq"));
            for (const Pending &p : _held) {
                // Until an end is known the ending is a typed NULL string, which readPlayLog shows
                // as still playing.
                const QVariant ending =
                    p.endedAt ? QVariant(endingName(p.ending)) : QVariant(QMetaType(QMetaType::QString));
                // A start inserts the whole row, including an end that end merged in before the
                // writer took it. INSERT OR REPLACE on (run, seq) overwrites a row with the same
                // key.
                if (p.start) {
                    const Start &s = *p.start;
                    insert.bindValue(QStringLiteral(":run"), _run);
                    insert.bindValue(QStringLiteral(":seq"), qint64(p.id));
                    insert.bindValue(QStringLiteral(":branch_id"), s.branchId);
                    insert.bindValue(QStringLiteral(":branch_name"), s.branchName);
                    insert.bindValue(QStringLiteral(":item_id"), s.itemId);
                    insert.bindValue(QStringLiteral(":title"), s.title);
                    insert.bindValue(QStringLiteral(":kind"), kindName(s.kind));
                    insert.bindValue(QStringLiteral(":mode"), modeName(s.mode));
                    insert.bindValue(QStringLiteral(":planned_start"), msecs(s.plannedStart));
                    insert.bindValue(QStringLiteral(":started"), s.start.toMSecsSinceEpoch());
                    insert.bindValue(QStringLiteral(":ended"), p.endedAt ? msecs(*p.endedAt) : msecs(QDateTime()));
                    // Dividing by one millisecond gives the count in milliseconds: 2.5 s becomes
                    // 2500.
                    insert.bindValue(QStringLiteral(":joined_ms"), qint64(s.joinedAt / std::chrono::milliseconds(1)));
                    insert.bindValue(QStringLiteral(":ending"), ending);
                    insert.bindValue(QStringLiteral(":error"), p.error);
                    exec(insert);
                } else if (p.endedAt) {
                    update.bindValue(QStringLiteral(":ended"), msecs(*p.endedAt));
                    update.bindValue(QStringLiteral(":ending"), ending);
                    update.bindValue(QStringLiteral(":error"), p.error);
                    update.bindValue(QStringLiteral(":run"), _run);
                    update.bindValue(QStringLiteral(":seq"), qint64(p.id));
                    exec(update);
                }
            }
            QSqlQuery prune(_db);
            prune.prepare(QStringLiteral("DELETE FROM plays WHERE started < :limit"));
            // Rows that started more than keepDays before now are deleted in the same transaction
            // as the new ones.
            prune.bindValue(QStringLiteral(":limit"), _options.now().addDays(-_options.keepDays).toMSecsSinceEpoch());
            exec(prune);
            if (!_db.commit())
                throw WriteError(_db.lastError().text().toStdString());
        } catch (const WriteError &) {
            _db.rollback();
            throw;
        }
    }

    QString _file;
    std::shared_ptr<Shared> _shared;
    Options _options;
    QPointer<SqlitePlayLog> _owner;
    Report _report;
    QString _run;
    QString _connection;
    QSqlDatabase _db;
    QTimer *_timer = nullptr;
    std::deque<Pending> _held;
    bool _reported = false;
};

SqlitePlayLog::SqlitePlayLog(QString file, Report report) : SqlitePlayLog(std::move(file), std::move(report), {}) {}

// The path is made absolute against the current directory at construction, and that path is handed
// to the writer.
SqlitePlayLog::SqlitePlayLog(QString file, Report report, Options options)
    : _file(QFileInfo(file).absoluteFilePath()), _report(std::move(report)), _options(std::move(options)),
      _shared(std::make_shared<Shared>()) {
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("play log"));
    _writer = new Writer(_file, _shared, _options, QPointer<SqlitePlayLog>(this), _report);
    // The writer moves to its thread before the thread starts, so started runs on the new thread
    // and creates the timer there.
    _writer->moveToThread(_thread);
    Writer *writer = _writer;
    QObject::connect(_thread, &QThread::started, writer, [writer] { writer->started(); });
    _thread->start(QThread::LowPriority);
}

SqlitePlayLog::~SqlitePlayLog() {
    Writer *writer = _writer;
    // The queued finish runs after any write already waiting in the writer's event queue.
    QMetaObject::invokeMethod(
        writer, [writer] { writer->finish(); }, Qt::QueuedConnection);
    // The wait lasts up to ten seconds.
    if (_thread->wait(QDeadlineTimer(std::chrono::seconds(10)))) {
        delete _writer;
        delete _thread;
    }
    // Else the disk does not answer: the writer and its thread are left to the end of the process rather than
    // destroyed under it.
}

EntryId SqlitePlayLog::begin(const Start &start) {
    // The returned id is the row's seq within this run, and end must be given it back.
    const EntryId id = _next++;
    std::lock_guard lock(_shared->lock);
    _shared->queue.push_back(Pending{id, start, std::nullopt, Ending::completed, QString()});
    return id;
}

// The queue is searched newest first for the start that the writer has not yet taken. A short play
// is then written as one insert; otherwise an end-only entry becomes an UPDATE.
void SqlitePlayLog::end(EntryId id, const QDateTime &at, Ending ending, const QString &error) {
    std::lock_guard lock(_shared->lock);
    for (auto it = _shared->queue.rbegin(); it != _shared->queue.rend(); ++it) {
        if (it->id == id && it->start) {
            it->endedAt = at;
            it->ending = ending;
            it->error = error;
            return;
        }
    }
    _shared->queue.push_back(Pending{id, std::nullopt, at, ending, error});
}

void SqlitePlayLog::flush() {
    Writer *writer = _writer;
    // The caller blocks until the writer has written. Because of the blocking queued call, this
    // must not be called from the writer's own thread.
    QMetaObject::invokeMethod(
        writer, [writer] { writer->write(); }, Qt::BlockingQueuedConnection);
}

int SqlitePlayLog::batchesWritten() const {
    return _writer->batches.load();
}

} // namespace dalvira::play_log
