#include "bench/bench_support.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

namespace dalvira::bench {

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = q * double(values.size() - 1);
    const auto lo = std::size_t(std::floor(rank));
    const auto hi = std::min(values.size() - 1, lo + 1);
    return values[lo] + (values[hi] - values[lo]) * (rank - double(lo));
}

double Samples::min() const {
    return _ms.empty() ? 0 : *std::min_element(_ms.begin(), _ms.end());
}

double Samples::max() const {
    return _ms.empty() ? 0 : *std::max_element(_ms.begin(), _ms.end());
}

QString Samples::summary() const {
    if (_ms.empty())
        return QStringLiteral("no samples");
    return QStringLiteral("median %1 ms, worst %2 ms (%3 runs)")
        .arg(quantile(0.5), 0, 'f', 1)
        .arg(max(), 0, 'f', 1)
        .arg(_ms.size());
}

QString Samples::cells() const {
    const auto ms = [](double v) { return QString::number(v, 'f', 1); };
    return QStringLiteral("%1 | %2 | %3 | %4 | %5")
        .arg(_ms.size())
        .arg(ms(quantile(0.5)), ms(quantile(0.95)), ms(min()), ms(max()));
}

Venue LargeDay::venue() {
    return Venue{"BENCH-1", "bench-owner", "bench-branch", "Bench", "bench-plan", "Bench Plan", false};
}

QString LargeDay::songId(int song) {
    return QStringLiteral("bench-song-%1").arg(song, 4, 10, QLatin1Char('0'));
}

QString LargeDay::playlistPath(int playlist) {
    return owner + QStringLiteral("playlists/pl-%1").arg(playlist);
}

int LargeDay::playlistOf(const QString &songId) {
    return songId.mid(QStringLiteral("bench-song-").size()).toInt() / songsPerPlaylist;
}

Json LargeDay::playlist(int p, bool reversed, const QString &removed) {
    Json entries = Json::array();
    qint64 start = 0;
    for (int k = 0; k < songsPerPlaylist; ++k) {
        const int i = p * songsPerPlaylist + (reversed ? songsPerPlaylist - 1 - k : k);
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

void LargeDay::write(cloud::LocalCloudApp &admin, const std::function<Json(int song)> &song) {
    constexpr qint64 dayMs = 24LL * 3600 * 1000;
    QList<std::pair<QString, std::optional<Json>>> changes;
    for (int i = 0; i < playlistCount * songsPerPlaylist; ++i)
        changes.append({"songs/" + songId(i), song(i)});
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

LargeDayBackend::LargeDayBackend(int argc, char **argv, int defaultCount, const std::function<Json(int song)> &song)
    : _count(argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : defaultCount) {
    if (argc > 2) {
        _options.pollInterval = std::chrono::milliseconds(std::max(1, QByteArray(argv[2]).toInt()));
        _options.unwatchedPollInterval = _options.pollInterval;
    }
    if (argc > 3 && QByteArray(argv[3]) == "unwatched")
        _options.watchFiles = false;
    _path = _dir.filePath(QStringLiteral("cloud.sqlite"));
    _admin = connect();
    LargeDay::write(*_admin, song);
}

QString LargeDayBackend::description() const {
    const auto poll = _options.watchFiles ? _options.pollInterval : _options.unwatchedPollInterval;
    return QStringLiteral("day: %1 playlists, %2 distinct songs; poll interval %3 ms; %4")
        .arg(LargeDay::playlistCount)
        .arg(LargeDay::playlistCount * LargeDay::songsPerPlaylist)
        .arg(std::chrono::duration_cast<std::chrono::milliseconds>(poll).count())
        .arg(_options.watchFiles ? QStringLiteral("database files watched") : QStringLiteral("files not watched"));
}

} // namespace dalvira::bench
