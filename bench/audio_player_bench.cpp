// How long the libmpv audio player takes from play() to its first position event, for a local file and for
// a link served over HTTP from 127.0.0.1; and a mode that plays one file to its end for memory measurements.
//
//   audio_player_bench latency [repetitions]   (ao=null; media generated with sox and lame; also the
//                                               interval between position events)
//   audio_player_bench play-file <path>        (plays <path> to its end with ao=null)
#include "platform/audio/mpv_audio_player.h"
#include "tests/support/media_http_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace dalvira;
using namespace dalvira::audio;
using namespace std::chrono_literals;

namespace {

MpvAudioOptions nullOutput() {
    MpvAudioOptions options;
    options.audioOutput = QStringLiteral("null");
    return options;
}

// Milliseconds from play() to the first position event, one fresh player per repetition as the engine
// creates its second player, and one reused player as the main player is.
std::vector<double> measure(const MediaSource &source, int repetitions, bool freshPlayer) {
    std::vector<double> samples;
    std::unique_ptr<MpvAudioPlayer> player;
    for (int i = 0; i < repetitions; ++i) {
        if (freshPlayer || !player)
            player = std::make_unique<MpvAudioPlayer>(nullOutput());
        bool positioned = false;
        auto sub = player->positionChanges().listen([&](const Duration &) { positioned = true; });
        QElapsedTimer timer;
        timer.start();
        test::runTask(player->play(source), 15s);
        if (!QTest::qWaitFor([&] { return positioned; }, 15000)) {
            std::fprintf(stderr, "no position event\n");
            continue;
        }
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
        test::runTask(player->stop(), 15s);
    }
    return samples;
}

void report(const char *label, std::vector<double> samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    std::printf("%-34s n=%3zu  median %7.2f ms  p95 %7.2f ms  min %7.2f ms  max %7.2f ms\n", label, samples.size(),
                at(0.5), at(0.95), samples.front(), samples.back());
}

// Wall time between consecutive position events over a few seconds of playback.
std::vector<double> positionIntervals(const MediaSource &source) {
    std::vector<double> samples;
    MpvAudioPlayer player(nullOutput());
    QElapsedTimer timer;
    qint64 last = -1;
    auto sub = player.positionChanges().listen([&](const Duration &) {
        const qint64 now = timer.nsecsElapsed();
        if (last >= 0)
            samples.push_back(double(now - last) / 1e6);
        last = now;
    });
    timer.start();
    test::runTask(player.play(source), 15s);
    if (!QTest::qWaitFor([&] { return samples.size() >= 25; }, 15000))
        std::fprintf(stderr, "fewer position events than expected\n");
    return samples;
}

int latency(int repetitions) {
    QTemporaryDir dir;
    const QString wav = dir.filePath("tone.wav");
    const QString mp3 = dir.filePath("tone.mp3");
    if (QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "30", "sine", "1000"}) !=
            0 ||
        QProcess::execute("lame", {"--quiet", "-b", "192", wav, mp3}) != 0) {
        std::fprintf(stderr, "sox or lame failed\n");
        return 1;
    }
    test::MediaHttpServer server(dir.path());
    if (!server.listen())
        return 1;
    report("interval between position events", positionIntervals(MediaSource::file(mp3)));
    report("local mp3, reused player", measure(MediaSource::file(mp3), repetitions, false));
    report("local mp3, new player each time", measure(MediaSource::file(mp3), repetitions, true));
    report("http mp3, reused player", measure(MediaSource::url(server.url("tone.mp3")), repetitions, false));
    report("http mp3 from 0:20, reused player", [&] {
        std::vector<double> samples;
        MpvAudioPlayer player(nullOutput());
        for (int i = 0; i < repetitions; ++i) {
            bool positioned = false;
            auto sub = player.positionChanges().listen([&](const Duration &) { positioned = true; });
            QElapsedTimer timer;
            timer.start();
            test::runTask(player.play(MediaSource::url(server.url("tone.mp3")), 20s), 15s);
            if (QTest::qWaitFor([&] { return positioned; }, 15000))
                samples.push_back(double(timer.nsecsElapsed()) / 1e6);
            test::runTask(player.stop(), 15s);
        }
        return samples;
    }());
    return 0;
}

int playFile(const QString &path) {
    MpvAudioPlayer player(nullOutput());
    bool done = false;
    auto sub = player.completions().listen([&](const bool &) { done = true; });
    test::runTask(player.play(MediaSource::file(path)), 15s);
    if (!QTest::qWaitFor([&] { return done; }, 600000))
        return 1;
    player.dispose();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("play-file") && args.size() == 3)
        return playFile(args[2]);
    if (args.value(1, QStringLiteral("latency")) == QLatin1String("latency"))
        return latency(args.size() > 2 ? args[2].toInt() : 50);
    std::fprintf(stderr, "usage: audio_player_bench latency [repetitions] | play-file <path>\n");
    return 2;
}
