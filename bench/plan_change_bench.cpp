// From a playlist edit made by another connection to the running engine playing the new timeline, on a large day
// (50 playlists of 20 songs, 1,000 distinct songs). The engine is wired as the screens and the headless player
// wire it: one PlayerSession (MusicVm feeding PlayerVm), over the embedded backend; the audio players
// are scripted fakes that begin at once. Each edit removes the track that plays from the playing window's
// playlist; the time is taken when PlayerVm reports another track. The playlist is then restored (not timed).
// Run by hand: plan_change_bench [edits] [poll interval ms]

#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"
#include "platform/clock/system_clock.h"
#include "tests/integration/gateway_backend_support.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/seeded_secure_random.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace dalvira;
using namespace dalvira::test;

namespace {

constexpr int playlistCount = 50;
constexpr int songsPerPlaylist = 20;
constexpr qint64 dayMs = 24LL * 3600 * 1000;
const QString owner = QStringLiteral("users/bench-owner/");
const Venue venue{"BENCH-1", "bench-owner", "bench-branch", "Bench", "bench-plan", "Bench Plan", false};

QString songId(int i) {
    return QStringLiteral("bench-song-%1").arg(i, 4, 10, QLatin1Char('0'));
}

QString playlistPath(int p) {
    return owner + QStringLiteral("playlists/pl-%1").arg(p);
}

// Playlist p without the songs in `removed`.
Json playlist(int p, const QString &removed = {}) {
    Json entries = Json::array();
    qint64 start = 0;
    for (int k = 0; k < songsPerPlaylist; ++k) {
        const int i = p * songsPerPlaylist + k;
        if (songId(i) == removed)
            continue;
        entries.push_back(Json{{"item",
                                {{"id", songId(i).toStdString()},
                                 {"title", QStringLiteral("Song %1").arg(i).toStdString()},
                                 {"duration", "3:00"},
                                 {"type", "song"}}},
                               {"startTimeMs", start}});
        start += 180000;
    }
    return Json{{"id", QStringLiteral("pl-%1").arg(p).toStdString()}, {"name", "List"}, {"entries", entries}};
}

void writeDay(cloud::LocalCloudApp &admin) {
    QList<std::pair<QString, std::optional<Json>>> changes;
    for (int i = 0; i < playlistCount * songsPerPlaylist; ++i)
        changes.append({"songs/" + songId(i), Json{{"isActive", true}, {"duration", 180}, {"file", "none.mp3"}}});
    Json windows = Json::array();
    const qint64 window = dayMs / playlistCount;
    for (int p = 0; p < playlistCount; ++p) {
        changes.append({playlistPath(p), playlist(p)});
        windows.push_back(Json{{"playlist", {{"playlistId", QStringLiteral("pl-%1").arg(p).toStdString()}}},
                               {"startTimeMs", p * window},
                               {"durationMs", window}});
    }
    changes.append(
        {owner + "plans/bench-plan",
         Json{{"id", "bench-plan"}, {"allDaysPlaylists", windows}, {"allDaysAnnouncements", Json::array()}}});
    changes.append(
        {owner + "branches/bench-branch",
         Json{{"code", "BENCH-1"}, {"planId", "bench-plan"}, {"planName", "Bench Plan"}, {"isActive", true}}});
    admin.writeDocuments(changes);
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double rank = q * double(v.size() - 1);
    const auto lo = std::size_t(std::floor(rank));
    const auto hi = std::min(v.size() - 1, lo + 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - double(lo));
}

// The playlist index of a bench song id.
int playlistOf(const QString &id) {
    return id.mid(QStringLiteral("bench-song-").size()).toInt() / songsPerPlaylist;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int edits = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 20;
    cloud::LocalCloudOptions options;
    if (argc > 2)
        options.pollInterval = std::chrono::milliseconds(std::max(1, QByteArray(argv[2]).toInt()));
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cloud.sqlite"));
    SystemClock clock;
    cloud::LocalCloudApp admin(path, clock, options);
    writeDay(admin);
    // The media link is only handed out for a file that exists; the fake players never read it.
    QDir().mkpath(admin.mediaDirectory());
    QFile media(QDir(admin.mediaDirectory()).filePath(QStringLiteral("none.mp3")));
    media.open(QIODevice::WriteOnly);
    media.close();

    cloud::LocalCloudApp playerApp(path, clock, options);
    FakeNtpClient ntp(clock);
    FirebaseAudioSource source(playerApp, ntp, clock);
    FakeAudioPlayerFactory players;
    players.setPlayMode(FakeAudioPlayer::PlayMode::begin);
    InMemoryDownloadCache cache;
    cache.setFailDownloads(true);
    RecordingKeepAwake keepAwake;
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random{7};
    DeviceIdentity identity{prefs, random};
    QStringList engineLines;
    VenueVm venueVm(source, identity, prefs, clock);
    PlayerSession session(source, venueVm,
                          PlayerPlatform{clock, players, cache, keepAwake, identity,
                                         [&](const QString &line) { engineLines.append(line); }},
                          venue);
    MusicVm &music = session.music();
    PlayerVm &player = session.player();
    const auto watchdog = std::chrono::seconds(30);

    if (!waitUntil(
            clock, [&] { return !music.isLoading() && music.date().isValid() && !music.activeSegments().isEmpty(); },
            watchdog)) {
        out << "the day schedule did not load\n";
        return 1;
    }
    session.goOnAir();
    if (!waitUntil(
            clock, [&] { return player.isRunning() && player.nowPlaying().has_value(); }, watchdog)) {
        out << "the engine did not start playing\n";
        for (const auto &line : engineLines)
            out << "  " << line << "\n";
        return 1;
    }
    out << "day: " << playlistCount << " playlists, " << playlistCount * songsPerPlaylist
        << " distinct songs; poll interval "
        << std::chrono::duration_cast<std::chrono::milliseconds>(options.pollInterval).count() << " ms; engine playing "
        << player.nowPlaying()->id << "\n";
    out.flush();

    std::vector<double> ms;
    for (int n = 0; n < edits; ++n) {
        const QString playing = player.nowPlaying()->id;
        const int p = playlistOf(playing);
        QElapsedTimer t;
        t.start();
        admin.setDocument(playlistPath(p), playlist(p, playing));
        if (!waitUntil(
                clock, [&] { return player.nowPlaying() && player.nowPlaying()->id != playing; }, watchdog)) {
            out << "edit " << n << ": the engine kept playing " << playing << "\n";
            return 1;
        }
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        out << "edit " << n << ": " << playing << " -> " << player.nowPlaying()->id << " in "
            << QString::number(ms.back(), 'f', 1) << " ms\n";
        out.flush();
        // Put the track back and let the engine settle on it again (not timed).
        admin.setDocument(playlistPath(p), playlist(p));
        waitUntil(
            clock, [&] { return player.nowPlaying() && player.nowPlaying()->id == playing; }, std::chrono::seconds(3));
    }
    out << "| measure | edits | median ms | p95 ms | min ms | max ms |\n|---|---|---|---|---|---|\n";
    out << "| playlist edit by another connection -> engine plays the successor | " << ms.size() << " | "
        << QString::number(quantile(ms, 0.5), 'f', 1) << " | " << QString::number(quantile(ms, 0.95), 'f', 1) << " | "
        << QString::number(*std::min_element(ms.begin(), ms.end()), 'f', 1) << " | "
        << QString::number(*std::max_element(ms.begin(), ms.end()), 'f', 1) << " |\n";
    return 0;
}
