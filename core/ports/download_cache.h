#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace dalvira::cache {

class CacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Files downloaded from media links, stored under keys the caller chooses. Shared by the whole process.
class DownloadCache {
public:
    virtual ~DownloadCache() = default;

    // The absolute path of the complete file stored under `key`, or none. Never a partial download.
    virtual QCoro::Task<std::optional<QString>> lookup(QString key) = 0;
    // Downloads `url` (http, https or file) into the cache under `key` and returns the file's path.
    // Concurrent downloads of one key share one transfer. Throws CacheError on any failure.
    virtual QCoro::Task<QString> download(QString url, QString key) = 0;
    // Forgets the file stored under `key` (one that turned out not to play), so that the next play fetches
    // it afresh. Nothing happens when there is none.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace dalvira::cache
