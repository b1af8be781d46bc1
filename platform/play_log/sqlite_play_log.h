#pragma once

#include "core/ports/play_log.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace dalvira::play_log {

// The proof-of-play log in a SQLite file (WAL), written by a thread of its own over its own connection.
//
// begin() and end() only append to a list in memory under a lock; every few seconds, and when the log is
// flushed or destroyed, the writer thread takes the list and writes it in one transaction, then deletes the rows
// that began more than `keepDays` days ago. A write that fails (a full disk, a file that is not a database, a
// folder where the file should be, a folder that cannot be written) is reported once through `report` (on the
// thread that made the log) and its rows are kept in memory, at most `memoryCap` of them (the oldest go first),
// to be written by the next attempt; the next failure after a write that succeeded is reported again.
//
// At its first opening the writer closes the rows an earlier run left open (that run was killed, or the power
// failed, while they sounded) as `interrupted`, their end left empty: when they stopped sounding is not known.
class SqlitePlayLog final : public QObject, public PlayLog {
public:
    struct Options {
        std::chrono::milliseconds flushInterval = std::chrono::seconds(5);
        int keepDays = 90;
        int memoryCap = 20000;
        // The time that decides which rows are old enough to go.
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    };
    using Report = std::function<void(const QString &message)>;

    SqlitePlayLog(QString file, Report report);
    SqlitePlayLog(QString file, Report report, Options options);
    // Writes what is still in memory, waiting for it at most ten seconds.
    ~SqlitePlayLog() override;

    EntryId begin(const Start &start) override;
    void end(EntryId id, const QDateTime &at, Ending ending, const QString &error = QString()) override;

    // Writes what is in memory now and waits for the writer (shut-down, tests).
    void flush();
    QString filePath() const { return _file; }
    // Transactions committed so far.
    int batchesWritten() const;

    // The name of the log file in the cache folder.
    static QString fileName() { return QStringLiteral("play-log.sqlite"); }

    // One entry on its way to the file: its start, its end, or both.
    struct Pending {
        EntryId id = 0;
        std::optional<Start> start;
        std::optional<QDateTime> endedAt;
        Ending ending = Ending::completed;
        QString error;
    };

private:
    class Writer;
    struct Shared {
        std::mutex lock;
        std::vector<Pending> queue;
    };

    QString _file;
    Report _report;
    Options _options;
    std::shared_ptr<Shared> _shared;
    EntryId _next = 1;
    QThread *_thread = nullptr;
    Writer *_writer = nullptr;
};

} // namespace dalvira::play_log
