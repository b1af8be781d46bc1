#include "tests/support/in_memory_download_cache.h"

namespace dalvira::test {

QCoro::Task<std::optional<QString>> InMemoryDownloadCache::lookup(QString key) {
    ++_lookups;
    if (_failLookups)
        throw cache::CacheError("lookup failed (test)");
    const auto it = _files.constFind(key);
    if (it == _files.constEnd())
        co_return std::nullopt;
    _lastUse.insert(key, ++_useCounter);
    co_return *it;
}

QCoro::Task<QString> InMemoryDownloadCache::download(QString url, QString key) {
    if (_inFlight.contains(key)) {
        OneShot<QString> running = _inFlight.value(key);
        co_return co_await running.wait();
    }
    _downloads.append(Download{url, key});
    if (!_holdDownloads)
        co_return store(key);
    OneShot<QString> mine;
    _inFlight.insert(key, mine);
    OneShot<> released;
    _held.push_back(released);
    auto alive = _liveness.guard();
    co_await released.wait();
    if (!alive)
        throw cache::CacheError("download cache gone (test)");
    _inFlight.remove(key);
    QString path;
    try {
        path = store(key);
    } catch (...) {
        mine.fail(std::current_exception());
        throw;
    }
    mine.fire(path);
    co_return path;
}

QString InMemoryDownloadCache::store(const QString &key) {
    if (_failDownloads)
        throw cache::CacheError("download failed (test)");
    const QString path = _downloadPaths.value(key, QStringLiteral("/cache/") + key);
    QList<cache::CachedFile> held;
    for (auto it = _files.constBegin(); it != _files.constEnd(); ++it)
        held.append(cache::CachedFile{it.key(), _sizes.value(it.key(), 1), _lastUse.value(it.key(), 0)});
    const auto dropped = cache::evictionFor(held, _priorities, key, _sizes.value(key, 1), _sizeLimit);
    if (!dropped)
        throw cache::CacheFullError("does not fit (test)");
    for (const QString &victim : *dropped) {
        _files.remove(victim);
        _lastUse.remove(victim);
    }
    _files.insert(key, path);
    _lastUse.insert(key, ++_useCounter);
    return path;
}

QCoro::Task<void> InMemoryDownloadCache::remove(QString key) {
    _removals.append(key);
    _files.remove(key);
    co_return;
}

void InMemoryDownloadCache::releaseDownloads() {
    for (auto &held : std::exchange(_held, {}))
        held.fire();
}

} // namespace dalvira::test
