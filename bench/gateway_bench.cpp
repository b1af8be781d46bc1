// How quickly the playback-state stream answers over the embedded backend for a large day: 50 playlists of 20
// songs each, 1,000 distinct songs (34 song queries of at most 30 ids). Measures the time from subscribing to
// the first update, and from a playlist edit to the update that carries it: made by another connection (seen
// through polling, as an admin tool's or another computer's edits are) and by the player's own connection.
// Run by hand: bench_gateway [repeats] [poll interval ms]

#include "app/services/firebase_audio_source.h"
#include "tests/integration/gateway_backend_support.h"
#include "tests/support/fake_ntp_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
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

Json playlist(int p, bool reversed) {
    Json entries = Json::array();
    qint64 start = 0;
    for (int k = 0; k < songsPerPlaylist; ++k) {
        const int i = p * songsPerPlaylist + (reversed ? songsPerPlaylist - 1 - k : k);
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
        changes.append({"songs/" + songId(i), Json{{"isActive", true}, {"duration", 150 + i % 90}}});
    Json windows = Json::array();
    const qint64 window = dayMs / playlistCount;
    for (int p = 0; p < playlistCount; ++p) {
        changes.append({owner + QStringLiteral("playlists/pl-%1").arg(p), playlist(p, false)});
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

struct Figures {
    std::vector<double> ms;
    void add(const QElapsedTimer &t) { ms.push_back(double(t.nsecsElapsed()) / 1e6); }
    QString text() {
        if (ms.empty())
            return QStringLiteral("no samples");
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
        return QStringLiteral("median %1 ms, worst %2 ms (%3 runs)")
            .arg(median, 0, 'f', 1)
            .arg(sorted.back(), 0, 'f', 1)
            .arg(sorted.size());
    }
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    cloud::LocalCloudOptions options;
    if (argc > 2)
        options.pollInterval = std::chrono::milliseconds(std::max(1, QByteArray(argv[2]).toInt()));
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cloud.sqlite"));
    SystemClock clock;
    cloud::LocalCloudApp admin(path, clock, options);
    writeDay(admin);
    const QDateTime date(QDate::currentDate(), QTime(0, 0));
    const auto watchdog = std::chrono::seconds(60);
    auto complete = [](const Recorder<PlaybackStateUpdate> &r) {
        return !r.values.isEmpty() && r.values.last().ok && r.values.last().segments.size() == playlistCount;
    };

    out << "day: " << playlistCount << " playlists, " << playlistCount * songsPerPlaylist
        << " distinct songs; poll interval "
        << std::chrono::duration_cast<std::chrono::milliseconds>(options.pollInterval).count() << " ms\n";
    out.flush();

    Figures first;
    for (int n = 0; n < repeats; ++n) {
        cloud::LocalCloudApp playerApp(path, clock, options);
        FakeNtpClient ntp(clock);
        FirebaseAudioSource source(playerApp, ntp, clock);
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
    out << "subscription -> first update: " << first.text() << "\n";
    out.flush();

    cloud::LocalCloudApp playerApp(path, clock, options);
    FakeNtpClient ntp(clock);
    FirebaseAudioSource source(playerApp, ntp, clock);
    Recorder<PlaybackStateUpdate> r(source.watchPlaybackState(venue, date));
    if (!waitUntil(
            clock, [&] { return complete(r); }, watchdog)) {
        out << "no first update\n";
        return 1;
    }
    // Alternates one playlist between its two orders and waits for the update naming the new first song.
    auto measureEdits = [&](cloud::LocalCloudApp &writer, const char *label) {
        Figures figures;
        for (int n = 0; n < repeats; ++n) {
            const int p = (n * 7) % playlistCount;
            const bool reversed = r.values.last().segments[p].items.first().id == songId(p * songsPerPlaylist);
            const QString expectedFirst = songId(p * songsPerPlaylist + (reversed ? songsPerPlaylist - 1 : 0));
            QElapsedTimer t;
            t.start();
            writer.setDocument(owner + QStringLiteral("playlists/pl-%1").arg(p), playlist(p, reversed));
            if (!waitUntil(
                    clock, [&] { return complete(r) && r.values.last().segments[p].items.first().id == expectedFirst; },
                    watchdog)) {
                out << label << ": update missing\n";
                return false;
            }
            figures.add(t);
        }
        out << label << ": " << figures.text() << "\n";
        out.flush();
        return true;
    };
    if (!measureEdits(admin, "playlist edit by another connection -> update"))
        return 1;
    if (!measureEdits(playerApp, "playlist edit by the player's own connection -> update"))
        return 1;
    if (!r.errors.isEmpty()) {
        out << "stream errors: " << r.errorTexts().join("; ") << "\n";
        return 1;
    }
    return 0;
}
