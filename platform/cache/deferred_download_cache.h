#pragma once

// A download cache built when it is first needed, so that a window's first frame does not wait for the cache's
// index (opened, checked and the folder tidied against it). It is built by open(), or by the first call that needs
// it, whichever comes first. Priorities given before that are kept and handed over when it is built, so that they
// alone do not build it. A cache that cannot be built is reported once through `failed`; the calls then behave as
// a cache that holds nothing: lookups find nothing, downloads fail with CacheError, removals do nothing.

#include "core/ports/download_cache.h"

#include <functional>
#include <memory>
#include <optional>

namespace dalvira::cache {

class DeferredDownloadCache final : public DownloadCache {
public:
    using Factory = std::function<std::unique_ptr<DownloadCache>()>;
    DeferredDownloadCache(Factory make, std::function<void(const QString &reason)> failed);

    // Builds the cache now, unless that was done (or tried) already.
    void open();
    // Whether building the cache was tried, and whether it worked.
    bool isOpenAttempted() const { return _attempted; }
    bool isAvailable() const { return _cache != nullptr; }

    QCoro::Task<std::optional<QString>> lookup(QString key) override;
    QCoro::Task<QString> download(QString url, QString key) override;
    QCoro::Task<void> remove(QString key) override;
    void setPriorities(QStringList keysSoonestFirst) override;
    QCoro::Task<std::optional<audio::LoudnessFigure>> loudness(QString key) override;

private:
    DownloadCache *cache();

    Factory _make;
    std::function<void(const QString &)> _failed;
    bool _attempted = false;
    std::unique_ptr<DownloadCache> _cache;
    std::optional<QStringList> _priorities;
};

} // namespace dalvira::cache
