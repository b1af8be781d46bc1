#pragma once

#include "app/model/playlist_model.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>

#include <optional>

namespace dalvira {

enum class PlanType { allDays, weekDays, specificDate };

enum class AnnouncementInterruptMode { stopAndResume, duckAndPlay };

QString announcementInterruptModeName(AnnouncementInterruptMode mode);

struct PlanPlaylistRef {
    QString playlistId;
    QString playlistName;

    static PlanPlaylistRef fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PlanPlaylistRef &) const = default;
};

// A playlist placed on the day: it becomes one window of the day timeline.
struct ScheduledPlaylist {
    PlanPlaylistRef playlist;
    Duration startTime{0};
    Duration duration{0};

    static ScheduledPlaylist fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const ScheduledPlaylist &) const = default;
};

struct PlanAnnouncementRef {
    QString announcementId;
    QString announcementTitle;

    static PlanAnnouncementRef fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PlanAnnouncementRef &) const = default;
};

struct ScheduledAnnouncement {
    PlanAnnouncementRef announcement;
    Duration fireTime{0};
    Duration length{0};
    AnnouncementInterruptMode mode = AnnouncementInterruptMode::stopAndResume;

    static ScheduledAnnouncement fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const ScheduledAnnouncement &) const = default;
};

// An announcement of the day, known to be playable, ready to be fired by the engine.
struct ResolvedScheduledAnnouncement {
    Duration fireTime{0};
    AnnouncementInterruptMode mode = AnnouncementInterruptMode::stopAndResume;
    PlaylistMediaItem item;

    bool operator==(const ResolvedScheduledAnnouncement &) const = default;
};

struct PlanDayOption {
    QList<ScheduledPlaylist> playlists; // never empty
};

// The broadcast plan of a branch: playlists and announcements for every day, for weekdays (1 = Monday …
// 7 = Sunday) and for one specific date.
class Plan {
public:
    QString id;
    QString name;
    QList<ScheduledPlaylist> allDaysPlaylists;
    QMap<qint64, QList<ScheduledPlaylist>> weekDaysPlaylists;
    std::optional<QDateTime> specificDate; // on the backend's clock (UTC+03:00)
    QList<ScheduledPlaylist> specificDatePlaylists;
    QList<ScheduledAnnouncement> allDaysAnnouncements;
    QMap<qint64, QList<ScheduledAnnouncement>> weekDaysAnnouncements;
    QList<ScheduledAnnouncement> specificDateAnnouncements;

    static Plan fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const Plan &) const = default;

    // The day's playlists: a specific date beats a weekday, a weekday beats every day. `date` names the day
    // on the backend's clock (the stream passes its midnight there); only its calendar fields are used.
    std::optional<PlanDayOption> optionForDate(const QDateTime &date) const;
    std::optional<QList<ScheduledPlaylist>> playlistsForType(PlanType type, const QDateTime &date) const;
    // Every option that applies adds its announcements; the result is sorted by fire time.
    QList<ScheduledAnnouncement> scheduledAnnouncementsForDate(const QDateTime &date) const;
    // Whether the backend's clock shows the same calendar day at `specificDate` as `date` names.
    bool matchesSpecificDate(const QDateTime &date) const;
};

} // namespace dalvira
