// The Dalvira executable. Until the player window lands, it prints today's timeline of the demo plan and
// what the engine would play now, so the build's main job shows the schedule model at work.
#include "app/model/plan_model.h"
#include "app/utils/playlist/playlist_time_utils.h"
#include "app/vm/player_vm.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimeZone>

using namespace dalvira;

namespace {

const char *demoPlan = R"({
  "id": "demo-plan", "name": "Demo Günlük Yayın",
  "allDaysPlaylists": [
    {"playlist": {"playlistId": "morning", "playlistName": "Sabah Akustik"}, "startTimeMs": 0, "durationMs": 43200000},
    {"playlist": {"playlistId": "evening", "playlistName": "Akşam Caz"}, "startTimeMs": 43200000, "durationMs": 43200000}
  ],
  "allDaysAnnouncements": [
    {"announcement": {"announcementId": "welcome", "announcementTitle": "Hoş geldiniz"}, "fireTimeMs": 36000000, "lengthMs": 8000, "mode": "duckAndPlay"},
    {"announcement": {"announcementId": "closing", "announcementTitle": "Kapanış"}, "fireTimeMs": 79200000, "lengthMs": 8000, "mode": "stopAndResume"}
  ]
})";

QList<PlaylistMediaItem> demoItems(const QString &playlistId) {
    if (playlistId == QLatin1String("morning"))
        return {{"song-1", "Sabah Esintisi", "2:10", PlaylistItemType::song},
                {"song-2", "Kahve Molası", "1:45", PlaylistItemType::song}};
    return {{"song-3", "Gece Yürüyüşü", "2:30", PlaylistItemType::song},
            {"song-4", "Sakin Liman", "1:55", PlaylistItemType::song}};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    // The backend's wall clock is UTC+03:00 whatever the computer's zone.
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    const QDateTime wall = utc.toOffsetFromUtc(3 * 3600);
    const QDateTime serverNow(wall.date(), wall.time());

    const Plan plan = Plan::fromJson(Json::parse(demoPlan));
    const auto option = plan.optionForDate(QDateTime(serverNow.date(), QTime(0, 0)));
    QList<PlaylistSegment> segments;
    if (option)
        for (const auto &p : option->playlists)
            segments.append({p.startTime, p.duration, demoItems(p.playlist.playlistId)});

    out << "Plan: " << plan.name << " — " << serverNow.date().toString(Qt::ISODate) << "\n";
    for (const auto &s : segments)
        out << "  " << PlaylistTimeUtils::formatLength(s.startTime) << " – "
            << PlaylistTimeUtils::formatLength(s.endTime()) << "  " << s.items.size() << " parça\n";
    for (const auto &a : plan.scheduledAnnouncementsForDate(serverNow))
        out << "  Anons " << PlaylistTimeUtils::formatLength(a.fireTime) << "  " << a.announcement.announcementTitle
            << " (" << announcementInterruptModeName(a.mode) << ")\n";
    if (const auto pos = PlayerVm::resolvePlaybackPosition(serverNow, segments)) {
        const auto &item = segments[pos->segmentIndex].items[pos->itemIndex];
        out << "Şimdi (" << serverNow.time().toString(QStringLiteral("HH:mm:ss")) << "): " << item.title << " @ "
            << PlaylistTimeUtils::formatLength(pos->offset) << "\n";
    } else {
        out << "Şimdi: sessiz\n";
    }
    return 0;
}
