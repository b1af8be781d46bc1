#pragma once

#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/download_cache.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <vector>

namespace dalvira::test {

// Download cache of the tests: keys map to made-up paths, downloads are recorded and can fail or be held.
// With a size limit it keeps files within it by the same eviction rule as the real cache (each file has the
// size set for its key, 1 byte unless told otherwise).
class InMemoryDownloadCache final : public cache::DownloadCache {
public:
    struct Download {
        QString url;
        QString key;
    };

    QCoro::Task<std::optional<QString>> lookup(QString key) override;
    // Records the call; unless told to fail, stores "/cache/<key>" (or the path set with setDownloadPath)
    // under the key and returns it. While held, the call waits for releaseDownloads(). A download of a key whose
    // transfer is still under way shares it, as with the real cache: it is not recorded again.
    QCoro::Task<QString> download(QString url, QString key) override;
    QCoro::Task<void> remove(QString key) override;
    void setPriorities(QStringList keysSoonestFirst) override {
        _priorities = std::move(keysSoonestFirst);
        ++_prioritySettings;
    }
    // The figure set with setLoudness, while the key's file is held.
    QCoro::Task<std::optional<audio::LoudnessFigure>> loudness(QString key) override {
        if (!_files.contains(key) || !_loudness.contains(key))
            co_return std::nullopt;
        co_return _loudness.value(key);
    }

    // A file already in the cache.
    void seed(const QString &key, const QString &path) { _files.insert(key, path); }
    void setDownloadPath(const QString &key, const QString &path) { _downloadPaths.insert(key, path); }
    // The loudness measured for the key's file.
    void setLoudness(const QString &key, audio::LoudnessFigure figure) { _loudness.insert(key, figure); }
    void setFailLookups(bool fail) { _failLookups = fail; }
    void setFailDownloads(bool fail) { _failDownloads = fail; }
    void setSizeLimit(std::int64_t limit) { _sizeLimit = limit; }
    void setFileSize(const QString &key, std::int64_t size) { _sizes.insert(key, size); }
    // Held downloads are recorded at once but finish only on releaseDownloads().
    void setHoldDownloads(bool hold) { _holdDownloads = hold; }
    void releaseDownloads();

    QList<Download> downloads() const { return _downloads; }
    QStringList removals() const { return _removals; }
    int lookupCount() const { return _lookups; }
    int heldCount() const { return static_cast<int>(_held.size()); }
    bool contains(const QString &key) const { return _files.contains(key); }
    QStringList keys() const { return _files.keys(); }
    QStringList priorities() const { return _priorities; }
    int prioritySettings() const { return _prioritySettings; }

private:
    QString store(const QString &key);

    QMap<QString, QString> _files;
    QMap<QString, std::int64_t> _lastUse;
    QMap<QString, std::int64_t> _sizes;
    std::int64_t _useCounter = 0;
    std::int64_t _sizeLimit = std::numeric_limits<std::int64_t>::max();
    QStringList _priorities;
    int _prioritySettings = 0;
    QMap<QString, QString> _downloadPaths;
    QMap<QString, audio::LoudnessFigure> _loudness;
    QList<Download> _downloads;
    QStringList _removals;
    std::vector<OneShot<>> _held;
    QMap<QString, OneShot<QString>> _inFlight;
    int _lookups = 0;
    bool _failLookups = false;
    bool _failDownloads = false;
    bool _holdDownloads = false;
    Liveness _liveness; // declared last
};

} // namespace dalvira::test
