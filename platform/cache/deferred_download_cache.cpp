/*
 * Every call reaches the cache through cache(), which runs open() first, so the factory is called
 * at most once and any exception it throws becomes the reason passed to `failed`; afterwards a
 * null `_cache` marks a failed build.
 */
#include "platform/cache/deferred_download_cache.h"

namespace dalvira::cache {

DeferredDownloadCache::DeferredDownloadCache(Factory make, std::function<void(const QString &)> failed)
    : _make(std::move(make)), _failed(std::move(failed)) {}

void DeferredDownloadCache::open() {
    if (_attempted)
        return;
    // Set before the factory runs, so a factory that throws is never retried.
    _attempted = true;
    QString reason;
    try {
        _cache = _make();
        if (!_cache)
            reason = QStringLiteral("no cache was made");
    } catch (const std::exception &e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    // Releases whatever the factory captured, since it is not needed again.
    _make = nullptr;
    if (!_cache) {
        if (_failed)
            _failed(reason);
        return;
    }
    if (_priorities)
        _cache->setPriorities(*std::exchange(_priorities, std::nullopt));
}

DownloadCache *DeferredDownloadCache::cache() {
    open();
    return _cache.get();
}

QCoro::Task<std::optional<QString>> DeferredDownloadCache::lookup(QString key) {
    DownloadCache *c = cache();
    if (c == nullptr)
        co_return std::nullopt;
    co_return co_await c->lookup(std::move(key));
}

QCoro::Task<QString> DeferredDownloadCache::download(QString url, QString key) {
    DownloadCache *c = cache();
    if (c == nullptr)
        throw CacheError("the download cache is not available");
    co_return co_await c->download(std::move(url), std::move(key));
}

QCoro::Task<void> DeferredDownloadCache::remove(QString key) {
    DownloadCache *c = cache();
    if (c == nullptr)
        co_return;
    co_await c->remove(std::move(key));
}

void DeferredDownloadCache::setPriorities(QStringList keysSoonestFirst) {
    if (!_attempted) {
        // A later call before the attempt replaces the kept list, so only the last one is handed
        // over.
        _priorities = std::move(keysSoonestFirst);
        return;
    }
    // After a failed build the list is dropped.
    if (_cache)
        _cache->setPriorities(std::move(keysSoonestFirst));
}

QCoro::Task<std::optional<audio::LoudnessFigure>> DeferredDownloadCache::loudness(QString key) {
    DownloadCache *c = cache();
    if (c == nullptr)
        co_return std::nullopt;
    co_return co_await c->loudness(std::move(key));
}

} // namespace dalvira::cache
