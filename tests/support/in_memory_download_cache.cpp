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
    if (_holdDownloads)
        co_await HoldAwaiter{this};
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
    auto held = std::move(_held);
    _held.clear();
    for (auto handle : held)
        handle.resume();
}

} // namespace dalvira::test
