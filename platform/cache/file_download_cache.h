#pragma once

#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/clock.h"
#include "core/ports/download_cache.h"
#include "core/ports/loudness_meter.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

class QNetworkReply;

namespace dalvira::cache {

// Media files in one folder with a SQLite index (key → file, size, last use, loudness).
//
// Layout of the folder: "index.sqlite" (WAL), complete files named by a hash of their key ("<40 hex>" plus
// the link's extension when it has a plain one), and "*.part" files while a download runs. A file gets its
// final name only once it is complete, so lookup() never hands out a partial file.
//
// On start: leftover "*.part" files are removed; an index that cannot be read is moved aside
// ("index.sqlite.corrupt") and a fresh one started; index rows whose file is gone are dropped; media files
// the index does not know are deleted (their key cannot be recovered from the hashed name). Files whose
// names the cache never makes are left alone. An index of an earlier version gains the loudness columns and keeps
// its entries.
//
// With a loudness meter, every file is measured once, one at a time, soon after it is stored; the figure is kept
// in its index row (a file stored again under its key is measured again). Files stored before (an index of an
// earlier version, or a run that ended before measuring) are measured once the start-up delay is over. A file
// that cannot be measured is tried again on the next start only.
class FileDownloadCache final : public QObject, public DownloadCache {
    Q_OBJECT
public:
    struct Options {
        // Total size of the kept files; beyond it files are evicted by the rule of setPriorities.
        std::int64_t sizeLimit = std::int64_t(2) * 1024 * 1024 * 1024;
        // A transfer that receives nothing for this long fails.
        Duration inactivityTimeout = std::chrono::seconds(30);
        // Measures what is stored (none: nothing is measured). Must outlive the cache.
        audio::LoudnessMeter *meter = nullptr;
        // How long after start the files left unmeasured are measured: the meter loads the decoders, which have
        // no business on the way to the first frame.
        Duration measureBacklogAfter = std::chrono::seconds(30);
    };

    // Opens (or creates) the cache in `folder`. Throws CacheError when the folder or a fresh index cannot be
    // created.
    FileDownloadCache(QString folder, Clock &clock);
    FileDownloadCache(QString folder, Clock &clock, Options options);
    ~FileDownloadCache() override;

    QCoro::Task<std::optional<QString>> lookup(QString key) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QString> download(QString url, QString key) override;
    void setPriorities(QStringList keysSoonestFirst) override { _priorities = std::move(keysSoonestFirst); }
    QCoro::Task<std::optional<audio::LoudnessFigure>> loudness(QString key) override;

    QString folder() const { return _folder; }
    // Sum of the sizes of the indexed files.
    std::int64_t totalSize() const;

private:
    void openIndex();
    bool tryOpenIndex();
    void closeIndex();
    void tidyFolder();
    static QCoro::Task<QString> awaitShared(OneShot<QString> inFlight);
    QCoro::Task<QString> downloadNew(QString url, QString key);
    QCoro::Task<QString> fetch(QString url, QString key);
    QCoro::Task<void> fetchHttp(QUrl url, QString tempPath);
    void fetchFile(const QUrl &url, const QString &tempPath);
    QString commit(const QString &key, const QString &tempPath, const QString &fileName);
    // Makes room for `size` bytes under `key` (CacheFullError when the rule forbids it).
    void makeRoom(const QString &key, std::int64_t size);
    std::int64_t nextUse();
    void migrateIndex();
    // Queues `key` for measuring and starts the queue when it is idle.
    void measureLater(const QString &key);
    void measureBacklog();
    QCoro::Task<void> measureQueue();

    QString _folder;
    Clock &_clock;
    Options _options;
    QString _connectionName;
    QSqlDatabase _db;
    QNetworkAccessManager _network;
    std::int64_t _useCounter = 0;
    QStringList _priorities;
    // A download under way; later callers for the same key wait for its outcome.
    std::map<QString, OneShot<QString>> _inFlight;
    std::set<QNetworkReply *> _replies; // running transfers, aborted on destruction
    std::deque<QString> _toMeasure;
    std::set<QString> _unmeasurable; // failed this run
    bool _measuring = false;
    TimerHandle _backlogTimer;
    // Ends when the cache closes; declared last.
    Liveness _liveness;
};

} // namespace dalvira::cache
