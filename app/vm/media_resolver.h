#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/firebase_audio_source.h"
#include "core/ports/audio_player.h"
#include "core/ports/download_cache.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace dalvira {

// Where an item's audio comes from: its signed link, played from the download cache when the file is there
// and streamed (and saved for the next time) when it is not. The source says whether it is an announcement and,
// for a cached file, how loud it was measured to be, so that the output brings it to the loudness of its kind. The
// gateway and the cache outlive every engine, so a resolution that outlives its engine finishes harmlessly.
class MediaResolver {
public:
    MediaResolver(FirebaseAudioSource &source, cache::DownloadCache &cache) : _source(&source), _cache(&cache) {}

    static QString cacheKey(const PlaylistMediaItem &item);

    // Fetches the item's link and resolves it. When the backend did not answer, a copy in the cache plays
    // instead. Throws AudioSourceException (notFound: the item has no media).
    QCoro::Task<audio::MediaSource> resolve(Venue venue, PlaylistMediaItem item) const;
    // The cached file for the item when there is one, otherwise the link itself (saved in the background).
    QCoro::Task<audio::MediaSource> resolveLink(QString url, PlaylistMediaItem item) const;
    // Saves the item's media in the cache ahead of its turn; failures are quiet (it streams then).
    QCoro::Task<void> prefetch(Venue venue, PlaylistMediaItem item) const;
    // Whether a copy of the item's media is at hand (a failing cache counts as none).
    QCoro::Task<bool> isCached(PlaylistMediaItem item) const;
    // Drops a cached copy that turned out not to play, so that the next turn fetches it afresh.
    QCoro::Task<void> forget(PlaylistMediaItem item) const;

private:
    FirebaseAudioSource *_source;
    cache::DownloadCache *_cache;
};

} // namespace dalvira
