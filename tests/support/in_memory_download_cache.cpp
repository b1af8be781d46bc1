#include "tests/support/in_memory_download_cache.h"

namespace dalvira::test {

QCoro::Task<std::optional<QString>> InMemoryDownloadCache::lookup(QString key) {
    ++_lookups;
    if (_failLookups)
        throw cache::CacheError("lookup failed (test)");
    const auto it = _files.constFind(key);
    if (it == _files.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<QString> InMemoryDownloadCache::download(QString url, QString key) {
    _downloads.append(Download{url, key});
    if (_holdDownloads) {
        OneShot<> released;
        _held.push_back(released);
        auto alive = _liveness.guard();
        co_await released.wait();
        if (!alive)
            throw cache::CacheError("download cache gone (test)");
    }
    if (_failDownloads)
        throw cache::CacheError("download failed (test)");
    const QString path = _downloadPaths.value(key, QStringLiteral("/cache/") + key);
    _files.insert(key, path);
    co_return path;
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
