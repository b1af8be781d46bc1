#pragma once

// What the benchmarks share: the figures of a series of timings, and the large day over the embedded backend that
// the gateway and engine benches measure (50 playlists of 20 songs, 1,000 distinct songs) with the command line
// they read it from.

#include "app/model/venue_model.h"
#include "core/json_read.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/local/local_cloud.h"

#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace dalvira::bench {

// The value below which a share `q` (0 to 1) of `values` lies, interpolated between the two nearest ranks.
double quantile(std::vector<double> values, double q);

// Timings in milliseconds.
class Samples {
public:
    void add(double ms) { _ms.push_back(ms); }
    // The time `timer` has run so far.
    void add(const QElapsedTimer &timer) { add(double(timer.nsecsElapsed()) / 1e6); }

    bool empty() const { return _ms.empty(); }
    std::size_t size() const { return _ms.size(); }
    double last() const { return _ms.back(); }
    double quantile(double q) const { return bench::quantile(_ms, q); }
    double min() const;
    double max() const;

    // "median 12.3 ms, worst 45.6 ms (10 runs)", or "no samples".
    QString summary() const;
    // The cells of a Markdown table row: count, median, p95, min and max, separated by " | ".
    QString cells() const;

private:
    std::vector<double> _ms;
};

// The large day: every playlist holds its own 20 three-minute songs, and the plan plays them one after another
// over the whole day. Songs are named bench-song-0000 to bench-song-0999; playlist p holds songs 20p to 20p+19.
struct LargeDay {
    static constexpr int playlistCount = 50;
    static constexpr int songsPerPlaylist = 20;
    static inline const QString owner = QStringLiteral("users/bench-owner/");

    static Venue venue();
    static QString songId(int song);
    static QString playlistPath(int playlist);
    // The playlist a bench song belongs to.
    static int playlistOf(const QString &songId);
    // Playlist `p` in its own order or reversed, without the song `removed` when one is named.
    static Json playlist(int p, bool reversed = false, const QString &removed = {});
    // Writes the songs (each document as `song` makes it), the playlists, the plan and the branch in one go.
    static void write(cloud::LocalCloudApp &admin, const std::function<Json(int song)> &song);
};

// A bench over the embedded backend: reads "[count] [poll interval ms] [unwatched]" from the command line (the
// interval of the poll, and "unwatched" to leave the database files unwatched, so that only the poll tells the
// connections of each other's changes), opens a database
// in a temporary folder on the system clock, and writes the large day into it through the admin connection.
class LargeDayBackend {
public:
    LargeDayBackend(int argc, char **argv, int defaultCount, const std::function<Json(int song)> &song);

    // How many runs the command line asks for (at least 1).
    int count() const { return _count; }
    const cloud::LocalCloudOptions &options() const { return _options; }
    const QString &path() const { return _path; }
    SystemClock &clock() { return _clock; }
    cloud::LocalCloudApp &admin() { return *_admin; }
    // Another connection to the same database, as another player process opens it.
    std::unique_ptr<cloud::LocalCloudApp> connect() {
        return std::make_unique<cloud::LocalCloudApp>(_path, _clock, _options);
    }
    // "day: 50 playlists, 1000 distinct songs; poll interval 5000 ms; database files watched"
    QString description() const;

private:
    int _count;
    cloud::LocalCloudOptions _options;
    QTemporaryDir _dir;
    QString _path;
    SystemClock _clock;
    std::unique_ptr<cloud::LocalCloudApp> _admin;
};

} // namespace dalvira::bench
