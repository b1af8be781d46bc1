#pragma once

#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace dalvira {

// The gateway's one failure type: a complete Turkish sentence shown unchanged by every catcher, whether
// the backend reported the media as not found (the player then skips the item instead of stopping), and
// whether the backend simply did not answer (no connection, a time-out, the service unavailable): the player
// may then play a copy it already has.
class AudioSourceException : public std::runtime_error {
public:
    explicit AudioSourceException(const QString &message, bool notFound = false, bool unreachable = false)
        : std::runtime_error(message.toStdString()), message(message), notFound(notFound), unreachable(unreachable) {}

    QString message;
    bool notFound = false;
    bool unreachable = false;
};

// What the player needs from the backend to play an item at the right time.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // A signed link from which the item's audio can be fetched. Throws AudioSourceException.
    virtual QCoro::Task<QString> getStreamUrl(Venue venue, PlaylistMediaItem item) = 0;
    // The backend's wall clock (UTC+03:00) as a local date-time whose fields read that clock. Never fails.
    virtual QCoro::Task<QDateTime> getServerTime() = 0;
};

} // namespace dalvira
