// How quickly the playback-state stream answers over the embedded backend for a large day: 50 playlists of 20
// songs each, 1,000 distinct songs (34 song queries of at most 30 ids). Measures the time from subscribing to
// the first update, and from a playlist edit to the update that carries it: made by another connection (seen
// through polling, as an admin tool's or another computer's edits are) and by the player's own connection.
// Run by hand: bench_gateway [repeats] [poll interval ms]

#include "app/services/firebase_audio_source.h"
#include "bench/bench_support.h"
#include "tests/integration/gateway_backend_support.h"
#include "tests/support/fake_ntp_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

using namespace dalvira;
using namespace dalvira::bench;
using namespace dalvira::test;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    LargeDayBackend backend(argc, argv, 10, [](int song) {
        return Json{{"isActive", true}, {"duration", 150 + song % 90}};
    });
    const int repeats = backend.count();
    SystemClock &clock = backend.clock();
    QTextStream out(stdout);
    const Venue venue = LargeDay::venue();
    const QDateTime date(QDate::currentDate(), QTime(0, 0));
    const auto watchdog = std::chrono::seconds(60);
    auto complete = [](const Recorder<PlaybackStateUpdate> &r) {
        return !r.values.isEmpty() && r.values.last().ok && r.values.last().segments.size() == LargeDay::playlistCount;
    };

    out << backend.description() << "\n";
    out.flush();

    Samples first;
    for (int n = 0; n < repeats; ++n) {
        const auto playerApp = backend.connect();
        FakeNtpClient ntp(clock);
        FirebaseAudioSource source(*playerApp, ntp, clock);
        QElapsedTimer t;
        t.start();
        Recorder<PlaybackStateUpdate> r(source.watchPlaybackState(venue, date));
        if (!waitUntil(
                clock, [&] { return !r.values.isEmpty() || !r.errors.isEmpty(); }, watchdog) ||
            !complete(r)) {
            out << "first update missing or incomplete\n";
            return 1;
        }
        first.add(t);
    }
    out << "subscription -> first update: " << first.summary() << "\n";
    out.flush();

    const auto playerApp = backend.connect();
    FakeNtpClient ntp(clock);
    FirebaseAudioSource source(*playerApp, ntp, clock);
    Recorder<PlaybackStateUpdate> r(source.watchPlaybackState(venue, date));
    if (!waitUntil(
            clock, [&] { return complete(r); }, watchdog)) {
        out << "no first update\n";
        return 1;
    }
    // Alternates one playlist between its two orders and waits for the update naming the new first song.
    auto measureEdits = [&](cloud::LocalCloudApp &writer, const char *label) {
        Samples figures;
        for (int n = 0; n < repeats; ++n) {
            const int p = (n * 7) % LargeDay::playlistCount;
            const int firstSong = p * LargeDay::songsPerPlaylist;
            const bool reversed = r.values.last().segments[p].items.first().id == LargeDay::songId(firstSong);
            const QString expectedFirst = LargeDay::songId(firstSong + (reversed ? LargeDay::songsPerPlaylist - 1 : 0));
            QElapsedTimer t;
            t.start();
            writer.setDocument(LargeDay::playlistPath(p), LargeDay::playlist(p, reversed));
            if (!waitUntil(
                    clock, [&] { return complete(r) && r.values.last().segments[p].items.first().id == expectedFirst; },
                    watchdog)) {
                out << label << ": update missing\n";
                return false;
            }
            figures.add(t);
        }
        out << label << ": " << figures.summary() << "\n";
        out.flush();
        return true;
    };
    if (!measureEdits(backend.admin(), "playlist edit by another connection -> update"))
        return 1;
    if (!measureEdits(*playerApp, "playlist edit by the player's own connection -> update"))
        return 1;
    if (!r.errors.isEmpty()) {
        out << "stream errors: " << r.errorTexts().join("; ") << "\n";
        return 1;
    }
    return 0;
}
