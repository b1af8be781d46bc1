#pragma once

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "app/model/venue_model.h"
#include "app/services/audio_source.h"
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "core/ports/ntp_client.h"
#include "core/stream.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace dalvira {

// One state of the branch's day, as the playback-state stream delivers it.
struct PlaybackStateUpdate {
    bool ok = false;
    std::optional<QString> message; // why the branch cannot broadcast, when not ok
    QList<PlaylistSegment> segments;
    QList<ResolvedScheduledAnnouncement> announcements;
    QString planId;
    QString planName;
    bool canChangePlaylistSongs = false;
    // Documents of the day that cannot be read, each named in one Turkish sentence saying what plays instead
    // (their last readable version, or nothing in their windows). They spoil only themselves.
    QStringList warnings;
    // Built from the copies the document store keeps on this computer (the backend cannot be reached): the
    // last known plan. It follows the branch, plan and playlist documents.
    bool fromCache = false;

    bool operator==(const PlaybackStateUpdate &) const = default;
};

struct ClaimResult {
    bool ok = false;
    std::optional<QString> message;
    // The claim could not be made at all (no connection, the database failing), as opposed to a refusal:
    // the watchdog keeps playing through such failures.
    bool connectionFailed = false;

    bool operator==(const ClaimResult &) const = default;
};

// How the branch's presence record stands for this device.
enum class ConnectionStatus { owned, released, takenOver };

// What a media document says of a playable item: its length (none when the document gives no usable one)
// and the version of its file (empty when unknown, as when the documents could not be read).
struct Playable {
    std::optional<Duration> length;
    QString version;
    bool operator==(const Playable &) const = default;
};
// Media id → what its document says. Absent ids are not playable.
using PlayableMap = QMap<QString, Playable>;

// A reading of the backend's wall clock; `fromTimeService` is false when the time service could not be
// reached and the computer's own clock stood in for it.
struct ServerTimeReading {
    QDateTime time;
    bool fromTimeService = false;
};

// The application's single gateway to the cloud backend. It holds no state of its own: every operation
// takes what it needs as arguments, and every stream it returns belongs to the caller.
class FirebaseAudioSource : public AudioSource {
public:
    FirebaseAudioSource(cloud::CloudApp &app, ntp::NtpClient &ntp, Clock &clock);

    // Links and time. Server time is the present instant on the backend's clock (a date-time with the fixed
    // offset UTC+03:00), corrected by the time service when it answers.
    QCoro::Task<QString> getStreamUrl(Venue venue, PlaylistMediaItem item) override;
    QCoro::Task<QDateTime> getServerTime() override;
    // The same reading, saying whether the time service answered or the computer's own clock stood in.
    QCoro::Task<ServerTimeReading> readServerTime();

    // The live day of a branch: the timeline and announcements of `date` (midnight of the day shown on the
    // backend's clock), or an update saying why the branch cannot broadcast. A branch, plan or playlist
    // document that cannot be read keeps its last readable version (seen by this listener) in force, with a
    // warning; a song or announcement document that cannot be read makes only its own item unplayable.
    Stream<PlaybackStateUpdate> watchPlaybackState(Venue venue, QDateTime date);

    // Registration and presence. An answer naming no usable owner or branch is refused ("Şube kodu
    // doğrulanamadı."); a branch id that is no usable key never reaches the presence records.
    QCoro::Task<std::optional<Venue>> validateVenueCode(QString code);
    QCoro::Task<ClaimResult> claimBranch(QString branchId, QString deviceId);
    QCoro::Task<void> releaseBranch(QString branchId, QString deviceId);
    Stream<ConnectionStatus> watchConnection(QString branchId, QString deviceId);

private:
    QCoro::Task<void> _ensureAuthenticated();
    // Settles once signed in; any failure, the sign-in's included, fails it.
    QCoro::Task<bool> _signedIn();
    // `instant` on the backend's clock.
    static QDateTime _asWallClock(const QDateTime &instant);
    struct SongGroups;
    // `groups`: the listeners of this stream's earlier builds, reused where they still hold a wanted id.
    Stream<PlayableMap> _watchPlayableSongs(QStringList ids, std::shared_ptr<SongGroups> groups);
    Stream<PlayableMap> _watchPlayableAnnouncements(QString userId, QStringList ids);
    static QList<PlaylistMediaItem> _resolveTracks(const QList<PlaylistMediaItem> &items, const PlayableMap &songs,
                                                   const PlayableMap &announcements);
    static Venue _venueFromCallableData(const QString &code, const Json &response);

    // Where the documents and records live.
    static QString _presenceRef(const QString &branchId);
    static QString _branchDoc(const QString &userId, const QString &branchId);
    static QString _planDoc(const QString &userId, const QString &planId);
    static QString _playlistDoc(const QString &userId, const QString &playlistId);
    static QString _announcementsCol(const QString &userId);
    static QString _songsCol();

    // What the branch document says once its gate checks have passed, and the warnings of the stages above.
    struct BranchGate {
        QString planId;
        QString planName;
        bool canChangePlaylistSongs = false;
        QStringList warnings;
        bool fromCache = false; // a document of the stages above is the store's copy
    };
    // The last readable version of each document, for one listener of the stream.
    struct ReadMemory;
    Stream<PlaybackStateUpdate> _branchStage(Venue venue, QDateTime date, std::shared_ptr<ReadMemory> memory);
    Stream<PlaybackStateUpdate> _planStage(Venue venue, QDateTime date, BranchGate gate,
                                           std::shared_ptr<ReadMemory> memory);
    Stream<PlaybackStateUpdate> _playlistStage(Venue venue, QList<ScheduledPlaylist> playlists,
                                               QList<ScheduledAnnouncement> announcements, BranchGate gate,
                                               std::shared_ptr<ReadMemory> memory);
    // `inForce` holds, for each scheduled playlist, the version that plays (none: no segment).
    Stream<PlaybackStateUpdate> resolve(Venue venue, QList<ScheduledPlaylist> playlists,
                                        QList<std::optional<Playlist>> inForce,
                                        QList<ScheduledAnnouncement> announcements, BranchGate gate,
                                        std::shared_ptr<ReadMemory> memory);

    cloud::DocumentStore &_firestore;
    cloud::CallableFunctions &_functions;
    cloud::Authentication &_auth;
    cloud::RealtimeDatabase &_database;
    ntp::NtpClient &_ntp;
    Clock &_clock;
    // A call still waiting for the backend when the gateway goes ends without touching it; declared last.
    Liveness _liveness;
};

} // namespace dalvira
