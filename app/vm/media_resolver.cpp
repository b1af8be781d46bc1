#include "app/vm/media_resolver.h"

#include "core/async.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMedia, "dalvira.media", QtWarningMsg)

namespace dalvira {
namespace {

QCoro::Task<void> downloadQuietly(cache::DownloadCache *cache, QString url, QString key) {
    try {
        co_await cache->download(url, key);
    } catch (const std::exception &e) {
        qCInfo(lcMedia) << "background download failed for" << key << ":" << e.what();
    }
}

QCoro::Task<std::optional<QString>> lookupQuietly(cache::DownloadCache *cache, QString key) {
    try {
        co_return co_await cache->lookup(key);
    } catch (const std::exception &e) {
        qCInfo(lcMedia) << "cache lookup failed for" << key << ":" << e.what();
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<audio::LoudnessFigure>> loudnessQuietly(cache::DownloadCache *cache, QString key) {
    try {
        co_return co_await cache->loudness(key);
    } catch (const std::exception &e) {
        qCInfo(lcMedia) << "reading the loudness of" << key << "failed:" << e.what();
    }
    co_return std::nullopt;
}

audio::MediaSource::Role roleOf(const PlaylistMediaItem &item) {
    return item.type == PlaylistItemType::announcement ? audio::MediaSource::Role::announcement
                                                       : audio::MediaSource::Role::music;
}

// The cached copy, with its loudness once it has been measured.
QCoro::Task<audio::MediaSource> cachedSource(cache::DownloadCache *cache, QString key, QString path,
                                             audio::MediaSource::Role role) {
    const auto loudness = co_await loudnessQuietly(cache, key);
    co_return audio::MediaSource::file(path).as(role).measured(loudness);
}

} // namespace

QString MediaResolver::cacheKey(const PlaylistMediaItem &item) {
    // The version names the file: a file replaced under the same id is another key, downloaded afresh, and the
    // old copy, due nowhere any more, is the first to go when space runs out.
    const QString key = playlistItemTypeName(item.type) + QLatin1Char(':') + item.id;
    return item.version.isEmpty() ? key : key + QLatin1Char('@') + item.version;
}

QCoro::Task<audio::MediaSource> MediaResolver::resolve(Venue venue, PlaylistMediaItem item) const {
    FirebaseAudioSource *source = _source;
    cache::DownloadCache *cache = _cache;
    QString link;
    std::optional<AudioSourceException> unanswered;
    try {
        link = co_await source->getStreamUrl(venue, item);
    } catch (const AudioSourceException &e) {
        if (!e.unreachable)
            throw;
        unanswered = e;
    }
    if (unanswered) {
        // The backend did not answer: the copy at hand is the same media.
        const auto path = co_await lookupQuietly(cache, cacheKey(item));
        if (!path)
            throw *unanswered;
        qCInfo(lcMedia) << "backend unreachable, playing the cached copy of" << cacheKey(item);
        co_return co_await cachedSource(cache, cacheKey(item), *path, roleOf(item));
    }
    co_return co_await MediaResolver(*source, *cache).resolveLink(link, item);
}

QCoro::Task<audio::MediaSource> MediaResolver::resolveLink(QString url, PlaylistMediaItem item) const {
    cache::DownloadCache *cache = _cache;
    const QString key = cacheKey(item);
    if (const auto path = co_await lookupQuietly(cache, key))
        co_return co_await cachedSource(cache, key, *path, roleOf(item));
    // Stream this time (its loudness not known yet); the same link is saved in the background for the next play,
    // and measured once saved.
    utils::startDetached(downloadQuietly(cache, url, key), QStringLiteral("media download"));
    co_return audio::MediaSource::url(url).as(roleOf(item));
}

QCoro::Task<void> MediaResolver::prefetch(Venue venue, PlaylistMediaItem item) const {
    FirebaseAudioSource *source = _source;
    cache::DownloadCache *cache = _cache;
    const QString key = cacheKey(item);
    try {
        if (co_await cache->lookup(key))
            co_return;
        const QString link = co_await source->getStreamUrl(venue, item);
        co_await cache->download(link, key);
    } catch (const std::exception &) {
        // The item streams from its link if the prefetch failed.
    }
}

QCoro::Task<bool> MediaResolver::isCached(PlaylistMediaItem item) const {
    const auto path = co_await lookupQuietly(_cache, cacheKey(item));
    co_return path.has_value();
}

QCoro::Task<void> MediaResolver::forget(PlaylistMediaItem item) const {
    cache::DownloadCache *cache = _cache;
    try {
        co_await cache->remove(cacheKey(item));
    } catch (const std::exception &e) {
        qCInfo(lcMedia) << "could not drop the cached copy of" << cacheKey(item) << ":" << e.what();
    }
}

} // namespace dalvira
