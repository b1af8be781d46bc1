#pragma once

#include "core/ports/audio_player.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace dalvira::cache {

class CacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A download that does not fit: keeping it would take the place of files due sooner than it (or playing
// now), or it is larger than the whole cache. What the cache held stays as it was.
class CacheFullError : public CacheError {
public:
    using CacheError::CacheError;
};

// Files downloaded from media links, stored under keys the caller chooses. Shared by the whole process.
class DownloadCache {
public:
    virtual ~DownloadCache() = default;

    // The absolute path of the complete file stored under `key`, or none. Never a partial download.
    virtual QCoro::Task<std::optional<QString>> lookup(QString key) = 0;
    // Downloads `url` (http, https or file) into the cache under `key` and returns the file's path.
    // Concurrent downloads of one key share one transfer. Throws CacheError on any failure, CacheFullError
    // when the file cannot be kept without evicting what is due sooner (see setPriorities).
    virtual QCoro::Task<QString> download(QString url, QString key) = 0;
    // Forgets the file stored under `key` (one that turned out not to play), so that the next play fetches
    // it afresh. Nothing happens when there is none.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // The order in which keys are due, soonest first; what plays now comes first. When space runs out, files
    // of keys outside the list go first (least recently used first), then listed ones from the latest due
    // backwards, but never one listed before the key being downloaded. Until the first call, every file
    // counts as outside the list. The list is kept in memory only.
    virtual void setPriorities(QStringList keysSoonestFirst) = 0;
    // How loud the file stored under `key` is, once it has been measured; none while it has not (or when the
    // cache measures nothing, or holds no such file).
    virtual QCoro::Task<std::optional<audio::LoudnessFigure>> loudness(QString key) {
        Q_UNUSED(key);
        co_return std::nullopt;
    }
};

// One file the cache holds, as the eviction rule sees it.
struct CachedFile {
    QString key;
    std::int64_t size = 0;
    std::int64_t lastUsed = 0; // larger: used more recently
};

// The files to drop, in order, so that `size` bytes stored under `incoming` fit within `limit`, under the
// rule of DownloadCache::setPriorities; none when they cannot fit without breaking it. A file already held
// under `incoming` is replaced, so it neither counts nor is dropped.
inline std::optional<QStringList> evictionFor(const QList<CachedFile> &held, const QStringList &priorities,
                                              const QString &incoming, std::int64_t size, std::int64_t limit) {
    if (size > limit)
        return std::nullopt;
    constexpr auto unlisted = std::numeric_limits<qsizetype>::max();
    auto rank = [&priorities](const QString &key) {
        const qsizetype i = priorities.indexOf(key);
        return i < 0 ? unlisted : i;
    };
    std::int64_t total = size;
    QList<CachedFile> others;
    for (const auto &file : held) {
        if (file.key == incoming)
            continue;
        total += file.size;
        others.append(file);
    }
    if (total <= limit)
        return QStringList();
    const qsizetype own = rank(incoming);
    QList<CachedFile> outside;
    QList<CachedFile> later;
    for (const auto &file : others) {
        const qsizetype r = rank(file.key);
        if (r == unlisted)
            outside.append(file);
        else if (r > own)
            later.append(file);
    }
    std::stable_sort(outside.begin(), outside.end(),
                     [](const CachedFile &a, const CachedFile &b) { return a.lastUsed < b.lastUsed; });
    std::stable_sort(later.begin(), later.end(),
                     [&rank](const CachedFile &a, const CachedFile &b) { return rank(a.key) > rank(b.key); });
    QStringList dropped;
    for (const QList<CachedFile> *group : {&outside, &later}) {
        for (const auto &file : *group) {
            if (total <= limit)
                return dropped;
            dropped.append(file.key);
            total -= file.size;
        }
    }
    if (total <= limit)
        return dropped;
    return std::nullopt;
}

} // namespace dalvira::cache
