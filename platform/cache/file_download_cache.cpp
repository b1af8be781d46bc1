#include "platform/cache/file_download_cache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

#include "core/async.h"

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcCache, "dalvira.cache", QtWarningMsg)

namespace dalvira::cache {

namespace {

const QString kIndexName = QStringLiteral("index.sqlite");
constexpr qint64 kCopyChunk = 1024 * 1024;

// Media files are named "<40 hex digits of the key's hash>" with an optional plain extension.
const QRegularExpression &mediaNamePattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{40}(\\.[a-z0-9]{1,8})?$"));
    return re;
}
const QRegularExpression &partNamePattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{40}.*\\.part$"));
    return re;
}

// The file name under which `key` is stored. The key is caller text and never reaches the file system: only
// its hash does, so no key can name a path outside the folder. The extension helps a player guess the format.
QString fileNameFor(const QString &key, const QUrl &url) {
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(40);
    QString name = QString::fromLatin1(hash);
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9]{1,8}$"));
    if (plain.match(suffix).hasMatch())
        name += QLatin1Char('.') + suffix;
    return name;
}

// Links may be signed: messages name only scheme, host and path.
QString redacted(const QUrl &url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toDisplayString();
}

QString errorName(QNetworkReply::NetworkError error) {
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

[[noreturn]] void fail(const QString &message) {
    throw CacheError(message.toStdString());
}

void exec(QSqlQuery &query, const char *what) {
    if (!query.exec())
        fail(QStringLiteral("cache index: %1 failed: %2").arg(QLatin1String(what), query.lastError().text()));
}

// Replaces `to` by `from` in one step, so a reader sees either the old complete file or the new one.
bool replaceFile(const QString &from, const QString &to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The bytes reach the disk before the file gets its final name, so that after a power cut a file under its
// final name is never one whose data were still in memory.
void finishFile(QFile &file) {
    if (::fsync(file.handle()) != 0)
        fail(QStringLiteral("cannot write a cache file: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    file.close();
}

// What the callbacks of one HTTP transfer share with the coroutine that waits for it.
struct HttpTransfer {
    QFile *file = nullptr;
    QNetworkReply *reply = nullptr;
    TimerHandle inactivity;
    bool stalled = false;
    QString writeError;
    qint64 received = 0;
};

// An index written before files were measured has no loudness columns: they are added (empty, to be measured),
// and every entry stays.
bool addLoudnessColumns(QSqlDatabase &db) {
    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("PRAGMA table_info(entries)")))
        return false;
    QStringList names;
    while (columns.next())
        names.append(columns.value(1).toString());
    columns.finish();
    for (const char *column : {"loudness", "true_peak"}) {
        if (names.contains(QLatin1String(column)))
            continue;
        QSqlQuery alter(db);
        if (!alter.exec(QStringLiteral("ALTER TABLE entries ADD COLUMN %1 REAL").arg(QLatin1String(column)))) {
            qCWarning(lcCache) << "cannot add a column to the cache index:" << alter.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace

FileDownloadCache::FileDownloadCache(QString folder, Clock &clock) : FileDownloadCache(std::move(folder), clock, {}) {}

FileDownloadCache::FileDownloadCache(QString folder, Clock &clock, Options options)
    : _folder(QDir(folder).absolutePath()), _clock(clock), _options(options),
      _connectionName(QStringLiteral("dalvira-cache-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    if (!QDir().mkpath(_folder))
        fail(QStringLiteral("cannot create the cache folder %1").arg(_folder));
    openIndex();
    tidyFolder();
    if (_options.meter)
        _backlogTimer = _clock.singleShot(_options.measureBacklogAfter, [this] { measureBacklog(); });
}

FileDownloadCache::~FileDownloadCache() {
    // Running transfers end now; their coroutines find the cache closed and fail their callers without
    // touching it.
    _backlogTimer.cancel();
    _liveness.end();
    auto replies = _replies;
    for (QNetworkReply *reply : replies)
        reply->abort();
    closeIndex();
}

bool FileDownloadCache::tryOpenIndex() {
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _db.setDatabaseName(QDir(_folder).filePath(kIndexName));
    if (!_db.open()) {
        qCWarning(lcCache) << "cannot open the cache index:" << _db.lastError().text();
        return false;
    }
    QSqlQuery q(_db);
    // A file that is not a database opens fine; the first statements are what find out.
    // In WAL mode NORMAL syncs at checkpoints only: a power cut may forget the last uses and downloads, and
    // start-up then deletes files the index lost. Every lookup writes its use, so a sync each would cost.
    if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
        !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, file TEXT NOT "
                               "NULL, size INTEGER NOT NULL, last_used INTEGER NOT NULL, loudness REAL, true_peak "
                               "REAL)")) ||
        !q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() || q.value(0).toString() != QLatin1String("ok") ||
        !addLoudnessColumns(_db) ||
        // Also proves the table has the columns this version uses.
        !q.exec(QStringLiteral("SELECT COALESCE(MAX(last_used), 0), COUNT(key), COUNT(file), SUM(size), "
                               "COUNT(loudness), COUNT(true_peak) FROM entries")) ||
        !q.next()) {
        qCWarning(lcCache) << "the cache index cannot be read:" << q.lastError().text();
        return false;
    }
    _useCounter = q.value(0).toLongLong();
    return true;
}

void FileDownloadCache::openIndex() {
    if (tryOpenIndex())
        return;
    closeIndex();
    const QString path = QDir(_folder).filePath(kIndexName);
    const QString aside = path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    if (!QFile::rename(path, aside))
        QFile::remove(path);
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
    qCWarning(lcCache) << "started a fresh cache index; the unreadable one was kept as" << aside;
    if (!tryOpenIndex()) {
        closeIndex();
        fail(QStringLiteral("cannot create a cache index in %1").arg(_folder));
    }
}

void FileDownloadCache::closeIndex() {
    if (_db.isValid())
        _db.close();
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

void FileDownloadCache::tidyFolder() {
    QDir dir(_folder);
    // Transfers that a crash interrupted.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (partNamePattern().match(name).hasMatch())
            dir.remove(name);
    }
    // Rows whose file vanished or changed size behind our back.
    QStringList known;
    {
        QSqlQuery q(_db);
        q.prepare(QStringLiteral("SELECT key, file, size FROM entries"));
        exec(q, "listing");
        std::vector<QString> dropped;
        while (q.next()) {
            const QString file = q.value(1).toString();
            const QFileInfo info(dir.filePath(file));
            if (!mediaNamePattern().match(file).hasMatch() || !info.isFile() ||
                info.size() != q.value(2).toLongLong()) {
                dropped.push_back(q.value(0).toString());
                if (mediaNamePattern().match(file).hasMatch() && info.isFile())
                    dir.remove(file);
            } else {
                known.append(file);
            }
        }
        for (const QString &key : dropped) {
            QSqlQuery del(_db);
            del.prepare(QStringLiteral("DELETE FROM entries WHERE key = ?"));
            del.addBindValue(key);
            exec(del, "dropping a vanished file");
        }
    }
    // Media files the index does not know: their key cannot be recovered from the hashed name.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (mediaNamePattern().match(name).hasMatch() && !known.contains(name)) {
            qCInfo(lcCache) << "removing a cache file the index does not know:" << name;
            dir.remove(name);
        }
    }
}

std::int64_t FileDownloadCache::nextUse() {
    return ++_useCounter;
}

std::int64_t FileDownloadCache::totalSize() const {
    QSqlQuery q(_db);
    if (!q.exec(QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM entries")) || !q.next())
        fail(QStringLiteral("cache index: summing sizes failed: %1").arg(q.lastError().text()));
    return q.value(0).toLongLong();
}

QCoro::Task<std::optional<QString>> FileDownloadCache::lookup(QString key) {
    QSqlQuery q(_db);
    q.prepare(QStringLiteral("SELECT file, size FROM entries WHERE key = ?"));
    q.addBindValue(key);
    exec(q, "lookup");
    if (!q.next())
        co_return std::nullopt;
    const QString file = q.value(0).toString();
    const qint64 size = q.value(1).toLongLong();
    q.finish();
    const QString path = QDir(_folder).filePath(file);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != size) {
        // Deleted or damaged behind our back: forget it so that the next play downloads it again.
        qCInfo(lcCache) << "dropping a cache entry whose file is gone or damaged";
        if (info.isFile())
            QFile::remove(path);
        QSqlQuery del(_db);
        del.prepare(QStringLiteral("DELETE FROM entries WHERE key = ?"));
        del.addBindValue(key);
        exec(del, "dropping a vanished file");
        co_return std::nullopt;
    }
    QSqlQuery touch(_db);
    touch.prepare(QStringLiteral("UPDATE entries SET last_used = ? WHERE key = ?"));
    touch.addBindValue(static_cast<qlonglong>(nextUse()));
    touch.addBindValue(key);
    exec(touch, "marking a use");
    co_return info.absoluteFilePath();
}

QCoro::Task<void> FileDownloadCache::remove(QString key) {
    QSqlQuery q(_db);
    q.prepare(QStringLiteral("SELECT file FROM entries WHERE key = ?"));
    q.addBindValue(key);
    exec(q, "finding a file to remove");
    if (!q.next())
        co_return;
    const QString file = q.value(0).toString();
    q.finish();
    QDir(_folder).remove(file);
    QSqlQuery del(_db);
    del.prepare(QStringLiteral("DELETE FROM entries WHERE key = ?"));
    del.addBindValue(key);
    exec(del, "removing a file");
}

QCoro::Task<QString> FileDownloadCache::awaitShared(OneShot<QString> inFlight) {
    co_return co_await inFlight.wait();
}

QCoro::Task<QString> FileDownloadCache::download(QString url, QString key) {
    if (_liveness.isEnded())
        fail(QStringLiteral("the cache is closed"));
    if (const auto running = _inFlight.find(key); running != _inFlight.end())
        co_return co_await awaitShared(running->second); // nothing of `this` is touched after the wait
    co_return co_await downloadNew(std::move(url), std::move(key));
}

QCoro::Task<QString> FileDownloadCache::downloadNew(QString url, QString key) {
    OneShot<QString> mine;
    _inFlight.emplace(key, mine);
    auto alive = _liveness.guard();
    QString path;
    std::exception_ptr error;
    try {
        path = co_await fetch(url, key);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive) {
        auto entry = _inFlight.find(key);
        if (entry != _inFlight.end() && entry->second == mine)
            _inFlight.erase(entry);
    }
    // The callers waiting for the same key resume here, before this one.
    if (error) {
        mine.fail(error);
        std::rethrow_exception(error);
    }
    mine.fire(path);
    co_return path;
}

QCoro::Task<QString> FileDownloadCache::fetch(QString url, QString key) {
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file")))
        fail(QStringLiteral("refused to download a link of scheme \"%1\"").arg(scheme));
    const QString fileName = fileNameFor(key, parsed);
    const QString tempPath = QDir(_folder).filePath(
        fileName + QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    auto alive = _liveness.guard();
    QString path;
    try {
        if (scheme == QLatin1String("file")) {
            fetchFile(parsed, tempPath);
        } else {
            co_await fetchHttp(parsed, tempPath);
            if (!alive)
                fail(QStringLiteral("the cache was closed during the download"));
        }
        path = commit(key, tempPath, fileName);
    } catch (...) {
        QFile::remove(tempPath);
        throw;
    }
    measureLater(key);
    co_return path;
}

void FileDownloadCache::fetchFile(const QUrl &url, const QString &tempPath) {
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        fail(QStringLiteral("refused a file link on another host: %1").arg(url.host()));
    // toLocalFile() would turn "file://localhost/x" into a network path.
    QUrl local = url;
    local.setHost(QString());
    QFile in(local.toLocalFile());
    if (!in.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(redacted(url), in.errorString()));
    const qint64 expected = in.size();
    QFile out(tempPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        fail(QStringLiteral("cannot create a cache file: %1").arg(out.errorString()));
    // Local media are songs of a few megabytes: copying them in one go keeps the loop busy for milliseconds.
    qint64 copied = 0;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(kCopyChunk);
        if (chunk.isEmpty() && in.error() != QFile::NoError)
            fail(QStringLiteral("cannot read %1: %2").arg(redacted(url), in.errorString()));
        if (out.write(chunk) != chunk.size())
            fail(QStringLiteral("cannot write a cache file: %1").arg(out.errorString()));
        copied += chunk.size();
        if (chunk.isEmpty())
            break;
    }
    if (copied != expected)
        fail(QStringLiteral("%1 changed while it was copied").arg(redacted(url)));
    finishFile(out);
    if (out.error() != QFile::NoError)
        fail(QStringLiteral("cannot write a cache file: %1").arg(out.errorString()));
}

QCoro::Task<void> FileDownloadCache::fetchHttp(QUrl url, QString tempPath) {
    QFile file(tempPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        fail(QStringLiteral("cannot create a cache file: %1").arg(file.errorString()));

    QNetworkRequest request(url);
    // Without this Qt asks for gzip and inflates on the fly, and Content-Length no longer counts the bytes
    // we write, which is how a cut-off body is recognised.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    auto transfer = std::make_shared<HttpTransfer>();
    transfer->file = &file;
    QNetworkReply *reply = _network.get(request);
    transfer->reply = reply;
    _replies.insert(reply);

    const Duration timeout = _options.inactivityTimeout;
    Clock &clock = _clock;
    // Re-armed on every sign of life; when it fires the transfer is abandoned.
    auto arm = [transfer, timeout, &clock] {
        std::weak_ptr<HttpTransfer> weak = transfer;
        transfer->inactivity = clock.singleShot(timeout, [weak] {
            if (auto t = weak.lock()) {
                t->stalled = true;
                t->reply->abort();
            }
        });
    };
    arm();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [arm] { arm(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer, arm] {
        if (!transfer->writeError.isEmpty())
            return;
        arm();
        const QByteArray data = transfer->reply->readAll();
        if (transfer->file->write(data) != data.size()) {
            transfer->writeError = transfer->file->errorString();
            transfer->inactivity.cancel();
            transfer->reply->abort();
            return;
        }
        transfer->received += data.size();
    });

    auto alive = _liveness.guard();
    co_await reply;
    transfer->inactivity.cancel();
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    if (!alive)
        fail(QStringLiteral("the cache was closed during the download"));
    _replies.erase(reply);

    if (!transfer->writeError.isEmpty())
        fail(QStringLiteral("cannot write a cache file: %1").arg(transfer->writeError));
    if (transfer->stalled)
        fail(QStringLiteral("no data from %1 for %2 s")
                 .arg(redacted(url))
                 .arg(std::chrono::duration<double>(timeout).count()));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError)
        fail(QStringLiteral("download of %1 failed: %2 (HTTP %3)")
                 .arg(redacted(url), errorName(reply->error()))
                 .arg(status));
    // A 206 would be a piece of the file stored as if it were all of it.
    if (status < 200 || status > 299 || status == 206)
        fail(QStringLiteral("download of %1 failed: HTTP %2").arg(redacted(url)).arg(status));
    const QByteArray rest = reply->readAll();
    if (!rest.isEmpty() && file.write(rest) != rest.size())
        fail(QStringLiteral("cannot write a cache file: %1").arg(file.errorString()));
    transfer->received += rest.size();
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != transfer->received)
        fail(QStringLiteral("download of %1 ended after %2 of %3 bytes")
                 .arg(redacted(url))
                 .arg(transfer->received)
                 .arg(announced.toLongLong()));
    finishFile(file);
    if (file.error() != QFile::NoError)
        fail(QStringLiteral("cannot write a cache file: %1").arg(file.errorString()));
}

QString FileDownloadCache::commit(const QString &key, const QString &tempPath, const QString &fileName) {
    QDir dir(_folder);
    const QString finalPath = dir.filePath(fileName);
    const qint64 size = QFileInfo(tempPath).size();

    // Room is made before the file takes its place: a download that may not be kept leaves the cache as it was.
    makeRoom(key, size);
    QString previousFile;
    {
        QSqlQuery q(_db);
        q.prepare(QStringLiteral("SELECT file FROM entries WHERE key = ?"));
        q.addBindValue(key);
        exec(q, "finding the previous file");
        if (q.next())
            previousFile = q.value(0).toString();
    }
    if (!replaceFile(tempPath, finalPath))
        fail(QStringLiteral("cannot move a finished download into place: %1")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (!previousFile.isEmpty() && previousFile != fileName)
        dir.remove(previousFile);

    QSqlQuery upsert(_db);
    upsert.prepare(QStringLiteral("INSERT OR REPLACE INTO entries (key, file, size, last_used) VALUES (?, ?, ?, ?)"));
    upsert.addBindValue(key);
    upsert.addBindValue(fileName);
    upsert.addBindValue(static_cast<qlonglong>(size));
    upsert.addBindValue(static_cast<qlonglong>(nextUse()));
    if (!upsert.exec()) {
        QFile::remove(finalPath);
        fail(QStringLiteral("cache index: recording a download failed: %1").arg(upsert.lastError().text()));
    }
    return QFileInfo(finalPath).absoluteFilePath();
}

void FileDownloadCache::makeRoom(const QString &key, std::int64_t size) {
    QList<CachedFile> held;
    QHash<QString, QString> files;
    {
        QSqlQuery q(_db);
        q.prepare(QStringLiteral("SELECT key, file, size, last_used FROM entries"));
        exec(q, "listing the files");
        while (q.next()) {
            held.append(CachedFile{q.value(0).toString(), q.value(2).toLongLong(), q.value(3).toLongLong()});
            files.insert(q.value(0).toString(), q.value(1).toString());
        }
    }
    const auto dropped = evictionFor(held, _priorities, key, size, _options.sizeLimit);
    if (!dropped) {
        throw CacheFullError(QStringLiteral("a file of %1 bytes does not fit in the cache (%2 bytes) without "
                                            "evicting files due sooner")
                                 .arg(size)
                                 .arg(_options.sizeLimit)
                                 .toStdString());
    }
    QDir dir(_folder);
    for (const QString &victim : *dropped) {
        qCInfo(lcCache) << "evicting" << files.value(victim) << "to stay within" << _options.sizeLimit << "bytes";
        dir.remove(files.value(victim));
        QSqlQuery del(_db);
        del.prepare(QStringLiteral("DELETE FROM entries WHERE key = ?"));
        del.addBindValue(victim);
        exec(del, "evicting");
    }
}

QCoro::Task<std::optional<audio::LoudnessFigure>> FileDownloadCache::loudness(QString key) {
    QSqlQuery q(_db);
    q.prepare(QStringLiteral("SELECT loudness, true_peak FROM entries WHERE key = ? AND loudness IS NOT NULL"));
    q.addBindValue(key);
    exec(q, "reading a loudness");
    if (!q.next())
        co_return std::nullopt;
    audio::LoudnessFigure figure;
    figure.integratedLufs = q.value(0).toDouble();
    // No peak at all (digital silence) is kept as the lowest figure the column holds.
    figure.truePeakDbtp = q.value(1).isNull() ? -std::numeric_limits<double>::infinity() : q.value(1).toDouble();
    co_return figure;
}

void FileDownloadCache::measureLater(const QString &key) {
    if (!_options.meter || _unmeasurable.contains(key) ||
        std::find(_toMeasure.begin(), _toMeasure.end(), key) != _toMeasure.end())
        return;
    _toMeasure.push_back(key);
    if (!_measuring) {
        _measuring = true;
        utils::startDetached(measureQueue(), QStringLiteral("loudness measurement"));
    }
}

void FileDownloadCache::measureBacklog() {
    QSqlQuery q(_db);
    // The most recently used first: they are the likeliest to play next.
    q.prepare(QStringLiteral("SELECT key FROM entries WHERE loudness IS NULL ORDER BY last_used DESC"));
    if (!q.exec()) {
        qCWarning(lcCache) << "cannot list the files to measure:" << q.lastError().text();
        return;
    }
    QStringList keys;
    while (q.next())
        keys.append(q.value(0).toString());
    q.finish();
    for (const QString &key : keys)
        measureLater(key);
}

QCoro::Task<void> FileDownloadCache::measureQueue() {
    auto alive = _liveness.guard();
    while (!_toMeasure.empty()) {
        const QString key = _toMeasure.front();
        _toMeasure.pop_front();
        QString file;
        {
            QSqlQuery q(_db);
            q.prepare(QStringLiteral("SELECT file FROM entries WHERE key = ? AND loudness IS NULL"));
            q.addBindValue(key);
            if (!q.exec() || !q.next())
                continue; // gone, or measured already
            file = q.value(0).toString();
        }
        std::optional<audio::LoudnessFigure> figure;
        QString failure;
        try {
            figure = co_await _options.meter->measure(QDir(_folder).filePath(file));
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!alive)
            co_return;
        if (!figure || !std::isfinite(figure->integratedLufs)) {
            qCWarning(lcCache).noquote() << "cannot measure the loudness of" << key << ":" << failure;
            _unmeasurable.insert(key);
            continue;
        }
        QSqlQuery update(_db);
        // Only the file that was measured: one stored again meanwhile under the key waits for its own turn.
        update.prepare(QStringLiteral("UPDATE entries SET loudness = ?, true_peak = ? WHERE key = ? AND file = ?"));
        update.addBindValue(figure->integratedLufs);
        update.addBindValue(std::isfinite(figure->truePeakDbtp) ? QVariant(figure->truePeakDbtp) : QVariant());
        update.addBindValue(key);
        update.addBindValue(file);
        if (!update.exec())
            qCWarning(lcCache) << "cannot record a loudness:" << update.lastError().text();
    }
    _measuring = false;
}

} // namespace dalvira::cache
