// Even loudness through the real parts: media generated at test time (two tracks 12 dB apart, a quiet spoken
// announcement) are streamed once and saved by the real cache, which measures them; the libmpv player writes what it
// plays into a PCM file, and FFmpeg's ebur128 meter, run as its own program, measures that output.
#include "app/services/firebase_audio_source.h"
#include "app/vm/media_resolver.h"
#include "platform/audio/ffmpeg_loudness_meter.h"
#include "platform/audio/mpv_audio_player.h"
#include "platform/cache/file_download_cache.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cmath>

using namespace dalvira;
using namespace std::chrono_literals;

namespace {

struct Reading {
    double integrated = NAN; // LUFS
    double truePeak = NAN;   // dBTP
};

bool run(const QString &program, const QStringList &arguments, QString *output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(120'000))
        return false;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// FFmpeg's meter, as a program of its own: the summary's integrated loudness and true peak.
Reading meter(const QString &path) {
    QString out;
    if (!run(QStringLiteral("ffmpeg"),
             {"-hide_banner", "-nostats", "-i", path, "-af", "ebur128=peak=true", "-f", "null", "-"}, &out))
        return {};
    const qsizetype summary = out.lastIndexOf(QStringLiteral("Summary:"));
    if (summary < 0)
        return {};
    const QString tail = out.mid(summary);
    Reading r;
    const auto i = QRegularExpression(QStringLiteral(R"(I:\s+(-?[0-9.]+|-inf) LUFS)")).match(tail);
    const auto p = QRegularExpression(QStringLiteral(R"(Peak:\s+(-?[0-9.]+|-inf) dBFS)")).match(tail);
    if (i.hasMatch())
        r.integrated = i.captured(1).toDouble();
    if (p.hasMatch())
        r.truePeak = p.captured(1) == QLatin1String("-inf") ? -INFINITY : p.captured(1).toDouble();
    return r;
}

// Plays `source` to its end into the PCM file `output` (a fresh player each time, so each file holds one play).
void playInto(const audio::MediaSource &source, const QString &output, const audio::LevellingSettings &levelling) {
    audio::MpvAudioOptions options;
    options.audioOutput = QStringLiteral("pcm");
    options.audioFile = output;
    options.levelling = levelling;
    audio::MpvAudioPlayer player(options);
    bool completed = false;
    auto subscription = player.completions().listen([&](bool) { completed = true; });
    test::runTask(player.play(source), 30s);
    QDeadlineTimer deadline(60s);
    while (!completed && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    QVERIFY2(completed, "the play did not reach its end");
    player.dispose(); // the PCM file is complete once the output closes
}

} // namespace

class LoudnessLevellingTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _media;

    QString path(const QString &name) const { return QDir(_media).filePath(name); }

private slots:
    void initTestCase() {
        for (const char *tool : {"ffmpeg", "sox", "espeak-ng"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps)").arg(QLatin1String(tool))));
        QVERIFY(_dir.isValid());
        _media = _dir.filePath(QStringLiteral("sources"));
        QVERIFY(QDir().mkpath(_media));
        // Two pink-noise tracks 12 dB apart.
        QVERIFY(
            run("sox", {"-n", "-r", "44100", "-c", "2", path("loud.wav"), "synth", "12", "pinknoise", "vol", "0.5"}));
        QVERIFY(run("sox",
                    {"-n", "-r", "44100", "-c", "2", path("quiet.wav"), "synth", "12", "pinknoise", "vol", "0.125"}));
        // A quiet announcement as a phone records one: speech levelled by the phone's automatic gain, far under music.
        QVERIFY(run("espeak-ng", {"-w", path("speech.wav"),
                                  "Dear customers, our store closes in fifteen minutes. Please bring your purchases "
                                  "to the checkout. Thank you for shopping with us today."}));
        QVERIFY(run("sox", {path("speech.wav"), "-r", "44100", path("announcement.wav"), "compand", "0.001,0.05",
                            "-90,-90,-60,-14,0,-10", "0", "-90", "0.002", "vol", "0.25"}));
        const Reading loud = meter(path("loud.wav"));
        const Reading quiet = meter(path("quiet.wav"));
        qInfo("sources: loud %.1f LUFS %.1f dBTP, quiet %.1f LUFS %.1f dBTP", loud.integrated, loud.truePeak,
              quiet.integrated, quiet.truePeak);
        QVERIFY(std::abs(loud.integrated - quiet.integrated - 12.0) < 0.5);
    }

    // First play: streamed, loudness unknown, through the real-time normaliser; the cache saves and measures the file.
    // Second play: from the cache with its figure, at the target of its kind. Peaks stay under -1 dBTP on both.
    void eachFilePlaysAtItsTarget_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("announcement");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<double>("target"); // NAN: as recorded
        QTest::newRow("loud track") << "loud.wav" << false << true << -16.0;
        QTest::newRow("quiet track, 12 dB under") << "quiet.wav" << false << true << -16.0;
        QTest::newRow("quiet announcement") << "announcement.wav" << true << true << -13.0;
        QTest::newRow("quiet track, levelling off") << "quiet.wav" << false << false << double(NAN);
    }
    void eachFilePlaysAtItsTarget() {
        QFETCH(QString, file);
        QFETCH(bool, announcement);
        QFETCH(bool, enabled);
        QFETCH(double, target);
        audio::LevellingSettings levelling;
        levelling.enabled = enabled;

        test::FakeClock clock;
        test::FakeCloud cloud(clock);
        test::FakeNtpClient ntp(clock);
        FirebaseAudioSource source(cloud, ntp, clock);
        audio::FfmpegLoudnessMeter libraryMeter;
        cache::FileDownloadCache::Options options;
        options.meter = &libraryMeter;
        QTemporaryDir cacheDir;
        cache::FileDownloadCache cache(cacheDir.path(), clock, options);
        MediaResolver media(source, cache);
        const PlaylistMediaItem item{file, file, "0:12",
                                     announcement ? PlaylistItemType::announcement : PlaylistItemType::song};
        const QString link = QUrl::fromLocalFile(path(file)).toString();
        const Reading raw = meter(path(file));

        const audio::MediaSource first = test::runTask(media.resolveLink(link, item));
        QCOMPARE(first.kind, audio::MediaSource::Kind::url);
        QCOMPARE(first.loudness, std::nullopt);
        const QString firstOut = _dir.filePath(QStringLiteral("first-%1").arg(QTest::currentDataTag()));
        playInto(first, firstOut, levelling);
        const Reading firstPlay = meter(firstOut);

        // Saved and measured in the background.
        QTRY_VERIFY_WITH_TIMEOUT(test::runTask(cache.loudness(MediaResolver::cacheKey(item))).has_value(), 30000);
        const audio::MediaSource second = test::runTask(media.resolveLink(link, item));
        QCOMPARE(second.kind, audio::MediaSource::Kind::file);
        QVERIFY(second.loudness.has_value());
        // The library's meter agrees with FFmpeg's program on the source.
        QVERIFY2(std::abs(second.loudness->integratedLufs - raw.integrated) < 0.3,
                 qPrintable(QStringLiteral("%1 vs %2").arg(second.loudness->integratedLufs).arg(raw.integrated)));
        QVERIFY(std::abs(second.loudness->truePeakDbtp - raw.truePeak) < 0.3);
        const QString secondOut = _dir.filePath(QStringLiteral("second-%1").arg(QTest::currentDataTag()));
        playInto(second, secondOut, levelling);
        const Reading secondPlay = meter(secondOut);

        qInfo("%s: source %.1f LUFS %.1f dBTP; first play %.1f LUFS %.1f dBTP; second play %.1f LUFS %.1f dBTP",
              qPrintable(file), raw.integrated, raw.truePeak, firstPlay.integrated, firstPlay.truePeak,
              secondPlay.integrated, secondPlay.truePeak);
        QVERIFY(std::isfinite(firstPlay.integrated) && std::isfinite(secondPlay.integrated));
        if (!enabled) {
            // Off: both plays as recorded.
            QVERIFY(std::abs(firstPlay.integrated - raw.integrated) < 0.5);
            QVERIFY(std::abs(secondPlay.integrated - raw.integrated) < 0.5);
            return;
        }
        QVERIFY2(std::abs(secondPlay.integrated - target) <= 1.0,
                 qPrintable(QStringLiteral("%1 LUFS, target %2").arg(secondPlay.integrated).arg(target)));
        QVERIFY2(secondPlay.truePeak <= -1.0, qPrintable(QStringLiteral("%1 dBTP").arg(secondPlay.truePeak)));
        QVERIFY2(firstPlay.truePeak <= -1.0, qPrintable(QStringLiteral("%1 dBTP").arg(firstPlay.truePeak)));
        // Unknown loudness is not played as recorded: the normaliser brings a file far from its target nearer to it.
        if (std::abs(raw.integrated - target) > 6.0)
            QVERIFY(std::abs(firstPlay.integrated - target) < std::abs(raw.integrated - target) - 3.0);
    }
};

QTEST_GUILESS_MAIN(LoudnessLevellingTest)
#include "test_loudness_levelling.moc"
