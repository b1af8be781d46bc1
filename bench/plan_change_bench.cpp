// From a playlist edit made by another connection to the running engine playing the new timeline, on a large day
// (50 playlists of 20 songs, 1,000 distinct songs). The engine is wired as the screens and the headless player
// wire it: one PlayerSession (MusicVm feeding PlayerVm), over the embedded backend; the audio players
// are scripted fakes that begin at once. Each edit removes the track that plays from the playing window's
// playlist; the time is taken when PlayerVm reports another track. The playlist is then restored (not timed).
// The player's connection hears of the edit from the file system's report on the database; "unwatched" leaves
// it the poll alone.
// Run by hand: plan_change_bench [edits] [poll interval ms] [unwatched]

#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "bench/bench_support.h"
#include "core/async.h"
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

#include <optional>

using namespace dalvira;
using namespace dalvira::bench;
using namespace dalvira::test;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    LargeDayBackend backend(argc, argv, 20, [](int) {
        return Json{{"isActive", true}, {"duration", 180}, {"file", "none.mp3"}};
    });
    const int edits = backend.count();
    SystemClock &clock = backend.clock();
    cloud::LocalCloudApp &admin = backend.admin();
    QTextStream out(stdout);
    // The media link is only handed out for a file that exists; the fake players never read it.
    QDir().mkpath(admin.mediaDirectory());
    QFile media(QDir(admin.mediaDirectory()).filePath(QStringLiteral("none.mp3")));
    media.open(QIODevice::WriteOnly);
    media.close();

    const auto playerApp = backend.connect();
    FakeNtpClient ntp(clock);
    FirebaseAudioSource source(*playerApp, ntp, clock);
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
                          LargeDay::venue());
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
    out << backend.description() << "; engine playing " << player.nowPlaying()->id << "\n";
    out.flush();

    Samples ms;
    // The time is read inside PlayerVm's own notification, not by looking now and then.
    QElapsedTimer t;
    QString timedFrom;
    std::optional<double> reportedAfter;
    QObject::connect(&player, &PlayerVm::changed, [&] {
        if (!reportedAfter && t.isValid() && player.nowPlaying() && player.nowPlaying()->id != timedFrom)
            reportedAfter = double(t.nsecsElapsed()) / 1e6;
    });
    for (int n = 0; n < edits; ++n) {
        const QString playing = player.nowPlaying()->id;
        const int p = LargeDay::playlistOf(playing);
        timedFrom = playing;
        reportedAfter.reset();
        t.start();
        admin.setDocument(LargeDay::playlistPath(p), LargeDay::playlist(p, false, playing));
        if (!waitUntil(
                clock, [&] { return player.nowPlaying() && player.nowPlaying()->id != playing; }, watchdog)) {
            out << "edit " << n << ": the engine kept playing " << playing << "\n";
            return 1;
        }
        ms.add(reportedAfter.value_or(double(t.nsecsElapsed()) / 1e6));
        t.invalidate();
        out << "edit " << n << ": " << playing << " -> " << player.nowPlaying()->id << " in "
            << QString::number(ms.last(), 'f', 1) << " ms\n";
        out.flush();
        // Put the track back and let the engine settle on it again (not timed).
        admin.setDocument(LargeDay::playlistPath(p), LargeDay::playlist(p));
        waitUntil(
            clock, [&] { return player.nowPlaying() && player.nowPlaying()->id == playing; }, std::chrono::seconds(3));
    }
    out << "| measure | edits | median ms | p95 ms | min ms | max ms |\n|---|---|---|---|---|---|\n";
    out << "| playlist edit by another connection -> engine plays the successor | " << ms.cells() << " |\n";
    return 0;
}
