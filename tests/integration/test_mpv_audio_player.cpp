// The libmpv audio player against real media: generated tones played from local files and over HTTP from a
// Range-capable server on 127.0.0.1. Output goes to mpv's null driver, or to a pcm file where the test
// measures what was played; no sound card is needed.
#include "platform/audio/mpv_audio_player.h"
#include "tests/support/media_http_server.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cmath>

using namespace dalvira;
using namespace dalvira::audio;
using namespace dalvira::test;
using namespace std::chrono_literals;

// Registering these types lets QTest data columns hold a MediaSource::Kind or a whole MediaSource,
// and lets QFETCH read them back. Without the registration, the addColumn calls below would not
// compile.
Q_DECLARE_METATYPE(dalvira::audio::MediaSource::Kind)
Q_DECLARE_METATYPE(dalvira::audio::MediaSource)

namespace {

// Both limits are 15 seconds. The chrono form bounds each runTask call, and the int form, in
// milliseconds, bounds each QTest::qWaitFor poll.
constexpr auto watchdog = 15s;
constexpr int waitMs = 15000;

// Options for tests that only watch events. mpv's null driver discards the audio. The network
// timeout is 10 s unless a test passes its own, as the stalled-link test does with 1 s.
MpvAudioOptions nullOutput(std::chrono::seconds networkTimeout = 10s) {
    MpvAudioOptions options;
    options.audioOutput = QStringLiteral("null");
    options.networkTimeout = networkTimeout;
    return options;
}

double secs(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Everything a player delivers, in order.
struct Recorder {
    // Each list grows in arrival order. Some tests clear positions part-way through so that their
    // checks see only later reports.
    QList<Duration> positions;
    QList<Duration> durations;
    QList<PlayerState> states;
    int completions = 0;
    // These subscriptions keep the four listeners attached for as long as the Recorder lives. Each
    // listener captures this, so it fills the lists of the object it was built in.
    Subscription p, d, s, c;

    // Tests build the Recorder before calling play, so even the first report of a play lands in
    // these lists.
    explicit Recorder(const AudioPlayer &player)
        : p(player.positionChanges().listen([this](const Duration &v) { positions.append(v); })),
          d(player.durationChanges().listen([this](const Duration &v) { durations.append(v); })),
          s(player.stateChanges().listen([this](const PlayerState &v) { states.append(v); })),
          c(player.completions().listen([this](const bool &) { ++completions; })) {}

    // Counts every report of any kind. Refusal tests expect 0, and the two-player test uses it to
    // show that a disposed player adds nothing more.
    int total() const { return int(positions.size() + durations.size() + states.size()) + completions; }
};

// RMS of the middle half of a WAV file as written by mpv's pcm output (16-bit integer or 32-bit float).
std::optional<double> middleRms(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray all = file.readAll();
    // A RIFF/WAVE header takes the first 12 bytes, so chunk scanning starts at offset 12.
    if (all.size() < 12 || all.left(4) != "RIFF" || all.mid(8, 4) != "WAVE")
        return std::nullopt;
    // Little-endian reads built byte by byte, so the host's byte order does not matter. The quint8
    // casts stop a negative char from sign-extending into the high bits.
    auto u16 = [&](qsizetype at) { return quint16(quint8(all[at]) | quint8(all[at + 1]) << 8); };
    auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    // If no fmt chunk comes before the data chunk, both stay 0. That gives a width of 0, and the
    // data branch then returns nullopt.
    int format = 0;
    int bits = 0;
    qsizetype at = 12;
    while (at + 8 <= all.size()) {
        const QByteArray id = all.mid(at, 4);
        const qsizetype size = u32(at + 4);
        const qsizetype body = at + 8;
        // In the fmt chunk body, the format tag sits at offset 0 and the bits per sample at offset
        // 14. Tag 1 is integer PCM and tag 3 is IEEE float.
        if (id == "fmt ") {
            format = u16(body);
            bits = u16(body + 14);
            if (format == 0xFFFE) // extensible: the sub-format's first two bytes
                format = u16(body + 24);
        } else if (id == "data") {
            // A data size of 0 or 0xFFFFFFFF is read as "runs to the end of the file". Any size is
            // clamped to the bytes actually present after the chunk header.
            const qsizetype bytes =
                std::min<qsizetype>(size == 0 || size == 0xFFFFFFFF ? all.size() : size, all.size() - body);
            // Width is bytes per sample. Channels are not split apart, so the RMS covers the
            // interleaved samples of every channel together.
            const int width = bits / 8;
            if (width == 0 || (format != 1 && format != 3))
                return std::nullopt;
            // Only samples from count/4 up to 3·count/4 are summed. For example, 4 s of 16-bit
            // stereo at 44100 Hz gives count 352800, so the loop covers indices 88200 to 264600,
            // about seconds 1 to 3. This leaves out the start and end of the play.
            const qsizetype count = bytes / width;
            double sum = 0;
            qsizetype n = 0;
            for (qsizetype i = count / 4; i < count * 3 / 4; ++i) {
                const char *p = all.constData() + body + i * width;
                double v = 0;
                // Float samples are taken as they are. 16-bit and 32-bit integers are divided by
                // 2^15 and 2^31, which maps them into [-1, 1). Any other format/width pair returns
                // nullopt.
                if (format == 3 && width == 4) {
                    float f;
                    std::memcpy(&f, p, 4);
                    v = f;
                } else if (format == 1 && width == 2) {
                    qint16 s;
                    std::memcpy(&s, p, 2);
                    v = s / 32768.0;
                } else if (format == 1 && width == 4) {
                    qint32 s;
                    std::memcpy(&s, p, 4);
                    v = s / 2147483648.0;
                } else {
                    return std::nullopt;
                }
                sum += v * v;
                ++n;
            }
            // A data chunk with no samples in range yields 0.0 rather than a division by zero.
            return n ? std::sqrt(sum / double(n)) : 0.0;
        }
        // Chunks are padded to an even length. An odd size skips one extra byte: a 5-byte chunk
        // moves the scan to body + 6.
        at = body + size + (size & 1);
    }
    // Reached only when the file ends without a data chunk.
    return std::nullopt;
}

// The listener is attached only after play() has returned. mutedStartThenSeek uses this to show
// that "playing" is still announced later. The subscription is written through the caller's
// pointer so it outlives this coroutine.
QCoro::Task<void> playThenListen(AudioPlayer *player, MediaSource source, QList<PlayerState> *heard,
                                 Subscription *subscription) {
    co_await player->play(source);
    *subscription = player->stateChanges().listen([heard](const PlayerState &s) { heard->append(s); });
}

// QProcess::execute returns the program's exit code, -2 if it could not start, and -1 if it
// crashed. Only 0 counts as success.
bool run(const QString &program, const QStringList &args) {
    return QProcess::execute(program, args) == 0;
}

} // namespace

// Fixtures shared by all tests are built once in initTestCase: a 4 s 1 kHz tone as WAV and MP3, a
// 60 s 440 Hz WAV, a text file named like an MP3, and an HTTP server serving that directory.
class MpvAudioPlayerTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _wav;
    QString _mp3;
    QString _notAudio;
    // Serves files from _dir. It is created in initTestCase, so sourceFor and every URL built from
    // it depend on that having run first.
    std::unique_ptr<MediaHttpServer> _server;

    QString mediaFor(const QString &name) const { return _dir.filePath(name); }

    // A file kind plays the temporary path directly. Any other kind fetches the same name from the
    // local HTTP server.
    MediaSource sourceFor(const QString &name, MediaSource::Kind kind) const {
        return kind == MediaSource::Kind::file ? MediaSource::file(mediaFor(name))
                                               : MediaSource::url(_server->url(name));
    }

    // Plays the tone to its end through the pcm output driver, chosen from the environment as in production.
    std::optional<double> renderedRms(double volume, const QString &name) {
        const QString out = _dir.filePath(name);
        // The environment is set just before the player is built and cleared right after. Output
        // still reaching the file shows the player read these values while it was constructed, and
        // clearing them keeps later players from picking them up.
        qputenv("DALVIRA_AUDIO_OUTPUT", "pcm");
        qputenv("DALVIRA_AUDIO_FILE", QFile::encodeName(out));
        {
            MpvAudioPlayer player;
            qunsetenv("DALVIRA_AUDIO_OUTPUT");
            qunsetenv("DALVIRA_AUDIO_FILE");
            Recorder events(player);
            runTask(player.setVolume(volume), watchdog);
            runTask(player.play(MediaSource::file(_wav)), watchdog);
            // Without a completion the helper returns nullopt, and the caller's QVERIFY(rms)
            // fails.
            if (!QTest::qWaitFor([&] { return events.completions == 1; }, waitMs))
                return std::nullopt;
            player.dispose(); // closes the output file
        }
        return middleRms(out);
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _wav = mediaFor("tone.wav");
        _mp3 = mediaFor("tone.mp3");
        _notAudio = mediaFor("notes.mp3");
        // A 1 kHz sine of constant amplitude, four seconds long.
        QVERIFY(
            run("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", _wav, "synth", "4", "sine", "1000", "vol", "0.5"}));
        // Encodes the WAV tone as a 128 kbit/s MP3, so the same tone exists in both formats.
        QVERIFY(run("lame", {"--quiet", "-b", "128", _wav, _mp3}));
        QVERIFY(run("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", mediaFor("long.wav"), "synth", "60", "sine",
                            "440", "vol", "0.5"}));
        QFile text(_notAudio);
        QVERIFY(text.open(QIODevice::WriteOnly));
        // Two hundred lines of text under an .mp3 name. The "not audio" rows open it both from
        // disk and over HTTP.
        text.write(QByteArray("these are not the sounds you are looking for\n").repeated(200));
        text.close();
        _server = std::make_unique<MediaHttpServer>(_dir.path());
        QVERIFY(_server->listen());
        // Tests use this path where play() must stay pending until a network timeout, a newer
        // request or disposal ends it.
        _server->addStalledPath("/stalled.mp3");
    }

    void playsFromTheStartOffset_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<MediaSource::Kind>("kind");
        // The offset is where playback starts, in seconds. The length is the duration the player
        // is expected to report.
        QTest::addColumn<double>("offset");
        QTest::addColumn<double>("length");
        QTest::newRow("local wav") << "tone.wav" << MediaSource::Kind::file << 2.5 << 4.0;
        QTest::newRow("local mp3") << "tone.mp3" << MediaSource::Kind::file << 2.5 << 4.0;
        QTest::newRow("http mp3") << "tone.mp3" << MediaSource::Kind::url << 1.5 << 4.0;
        // Far into a large file: too far for what mpv has read when it seeks, so it must ask for a range.
        QTest::newRow("http wav far in") << "long.wav" << MediaSource::Kind::url << 45.0 << 60.0;
    }

    void playsFromTheStartOffset() {
        QFETCH(QString, name);
        QFETCH(MediaSource::Kind, kind);
        QFETCH(double, offset);
        QFETCH(double, length);
        const auto requestsBefore = _server->requests().size();
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);

        // The start offset is passed as microseconds: 2.5 s becomes 2 500 000 ticks of Duration.
        runTask(player.play(sourceFor(name, kind), Duration(qint64(offset * 1e6))), watchdog);
        // Three position reports show that playback has moved on from the offset before the checks
        // below run.
        QVERIFY(QTest::qWaitFor([&] { return events.positions.size() >= 3; }, waitMs));

        // Heard from the offset on: the first report is at the offset, none lies before it.
        QVERIFY2(std::abs(secs(events.positions.first()) - offset) < 0.1,
                 qPrintable(QString::number(secs(events.positions.first()))));
        for (const auto &p : events.positions)
            QVERIFY(secs(p) >= offset - 0.05);
        QVERIFY(secs(events.positions.last()) > secs(events.positions.first()));
        QCOMPARE(events.states.value(0), PlayerState::playing);
        QVERIFY(!events.durations.isEmpty());
        // The last duration report must lie within 0.15 s of the file's length: 4 s for the tones,
        // 60 s for long.wav.
        QVERIFY2(std::abs(secs(events.durations.last()) - length) < 0.15,
                 qPrintable(QString::number(secs(events.durations.last()))));

        if (name == "long.wav") {
            // The offset was reached by asking the server for a later part of the file, not by reading through.
            bool ranged = false;
            // Matches a Range header whose first byte is 1 or more, such as "bytes=7938000-".
            // "bytes=0-" does not match, because a read from the start proves nothing.
            static const QRegularExpression later(QStringLiteral("^bytes=([1-9]\\d*)-"));
            // Starts at requestsBefore so that only requests made during this row are examined.
            for (auto i = requestsBefore; i < _server->requests().size(); ++i)
                ranged = ranged || later.match(_server->requests()[i].range).hasMatch();
            QVERIFY(ranged);
        }
        runTask(player.stop(), watchdog);
    }

    void reportsCompletionAtTheEnd_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<MediaSource::Kind>("kind");
        QTest::newRow("local wav") << "tone.wav" << MediaSource::Kind::file;
        QTest::newRow("http mp3") << "tone.mp3" << MediaSource::Kind::url;
    }

    void reportsCompletionAtTheEnd() {
        QFETCH(QString, name);
        QFETCH(MediaSource::Kind, kind);
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);

        // Starts 3 s into the 4 s tone, so the end comes about a second later.
        runTask(player.play(sourceFor(name, kind), 3s), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return events.completions == 1; }, waitMs));

        // Exactly two states: no paused or stopped report slips in before completion.
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::completed}));
        QVERIFY(!events.positions.isEmpty());
        // The upper bound of 4.1 s allows a last report slightly past the tone's 4 s end.
        QVERIFY(secs(events.positions.last()) >= 3.0 && secs(events.positions.last()) <= 4.1);
    }

    void pausesResumesAndSeeks() {
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        runTask(player.play(MediaSource::file(_wav)), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return !events.positions.isEmpty(); }, waitMs));

        runTask(player.pause(), watchdog);
        // pause() may return before the paused state arrives, so the test waits for the report.
        QVERIFY(QTest::qWaitFor([&] { return events.states.last() == PlayerState::paused; }, waitMs));

        // A seek while paused reports the new position at once.
        events.positions.clear();
        // No wait follows the seek. The new position must already be reported when seek() returns.
        runTask(player.seek(3s), watchdog);
        QVERIFY(!events.positions.isEmpty());
        QVERIFY2(std::abs(secs(events.positions.first()) - 3.0) < 0.05,
                 qPrintable(QString::number(secs(events.positions.first()))));
        QCOMPARE(events.states.last(), PlayerState::paused);

        runTask(player.resume(), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return events.completions == 1; }, waitMs));
        // The seek adds no state of its own; only the pause, the resume and the end change the
        // state.
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::paused, PlayerState::playing,
                                                    PlayerState::completed}));
        // After the 3 s seek every report is at least 2.95 s, which leaves 0.05 s of tolerance.
        for (const auto &p : events.positions)
            QVERIFY(secs(p) >= 2.95);
    }

    // An audio player without a screen or keyboard runs none of mpv's Lua scripts (statistics overlay, console,
    // profiles): each would hold a Lua state on a thread of its own for as long as the player lives.
    void runsNoScripts() {
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        runTask(player.play(MediaSource::file(_wav)), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return !events.positions.isEmpty(); }, waitMs));
        QStringList threads;
        // Linux lists each thread of the process under /proc/self/task, with its name in the comm
        // file.
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly))
                threads << QString::fromUtf8(comm.readAll()).trimmed();
        }
        // Finding the mpv core thread shows that the listing worked. An empty "lua" filter
        // therefore cannot come from a list that failed to read.
        QVERIFY2(threads.contains(QStringLiteral("mpv/mpv core")), qPrintable(threads.join(", ")));
        QVERIFY2(threads.filter(QStringLiteral("lua")).isEmpty(), qPrintable(threads.join(", ")));
        runTask(player.stop(), watchdog);
    }

    // The engine's live seek: silent start, wait for "playing", seek, restore the volume. "playing" is
    // announced after play() returns, so listening only once play has returned still hears it.
    void mutedStartThenSeek() {
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        QList<PlayerState> heardAfterPlay;
        Subscription late;
        // The volume is set before play, so the start is silent from its first sample.
        runTask(player.setVolume(0.0), watchdog);
        // Because this runs through runTask, late is assigned only after play() has completed.
        runTask(playThenListen(&player, MediaSource::url(_server->url("tone.mp3")), &heardAfterPlay, &late), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return heardAfterPlay.contains(PlayerState::playing); }, waitMs));
        // The seek ends once the sound stands at its target (the normaliser's look-ahead filled again), not when
        // mpv takes the command: the engine aims at a moving plan and must see how long the landing took.
        events.positions.clear();
        runTask(player.seek(2500ms), watchdog);
        QVERIFY(!events.positions.isEmpty());
        QVERIFY2(std::abs(secs(events.positions.last()) - 2.5) < 0.05,
                 qPrintable(QString::number(secs(events.positions.last()))));
        runTask(player.setVolume(1.0), watchdog);
        // After the volume is restored, playback must carry on from the 2.5 s landing point.
        QVERIFY(QTest::qWaitFor([&] { return !events.positions.isEmpty() && secs(events.positions.last()) >= 2.5; },
                                waitMs));
        runTask(player.stop(), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return events.states.last() == PlayerState::stopped; }, waitMs));
        // Neither the seek nor the volume changes produce a state of their own.
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::stopped}));
    }

    void volumeIsLinearInAmplitude_data() {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("ratio");
        QTest::newRow("quarter") << 0.25 << 0.25;
        QTest::newRow("half") << 0.5 << 0.5;
        QTest::newRow("silent") << 0.0 << 0.0;
        QTest::newRow("above range is full") << 2.0 << 1.0;
        QTest::newRow("below range is silent") << -0.5 << 0.0;
    }

    void volumeIsLinearInAmplitude() {
        QFETCH(double, volume);
        QFETCH(double, ratio);
        // Full-volume RMS is measured once and kept across rows. If that render fails it stays
        // empty, and the next row tries again.
        static std::optional<double> full;
        if (!full)
            full = renderedRms(1.0, "full.wav");
        // A 0.5-amplitude sine has an RMS of about 0.354 (0.5/√2). The 0.1 floor keeps the
        // division below meaningful.
        QVERIFY(full && *full > 0.1);
        // Each row writes its own file, for example v0.25.wav or v-0.5.wav.
        const auto rms = renderedRms(volume, QStringLiteral("v%1.wav").arg(volume));
        QVERIFY(rms);
        // For volume 0.25 a rendered RMS of about 0.088 over 0.354 gives 0.25. Out-of-range
        // volumes are clamped first: 2.0 plays like 1.0, and -0.5 plays like 0.
        QVERIFY2(std::abs(*rms / *full - ratio) < 0.01, qPrintable(QString::number(*rms / *full)));
    }

    void mpvVolumeIsTheCubeRoot_data() {
        QTest::addColumn<double>("linear");
        QTest::addColumn<double>("mpv");
        // mpv's volume is 100 times the cube root of the linear amplitude: 0.125 has cube root
        // 0.5, which gives 50. Results are held within 0 to 100, and NaN maps to 0.
        QTest::newRow("full") << 1.0 << 100.0;
        QTest::newRow("eighth") << 0.125 << 50.0;
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("over") << 1.7 << 100.0;
        QTest::newRow("under") << -1.0 << 0.0;
        QTest::newRow("not a number") << std::nan("") << 0.0;
    }

    void mpvVolumeIsTheCubeRoot() {
        QFETCH(double, linear);
        QFETCH(double, mpv);
        QVERIFY(std::abs(MpvAudioPlayer::mpvVolumeFor(linear) - mpv) < 1e-9);
    }

    // Every chain the levelling builds can be built by this FFmpeg; one naming a filter it lacks is refused, so
    // that the file plays as recorded instead of failing to load.
    void levellingFiltersExist_data() {
        QTest::addColumn<QByteArray>("filter");
        QTest::addColumn<bool>("available");
        LevellingSettings settings;
        Levelling gain{Levelling::Mode::gain, -16.0, 6.0, true};
        Levelling realTime{Levelling::Mode::realTime, -16.0, 0.0, false};
        // These chains come from the player's own builder, so the test follows whatever the
        // builder emits for a gain level and for the real-time normaliser.
        QTest::newRow("gain and limiter") << MpvAudioPlayer::audioFilterFor(gain, settings) << true;
        QTest::newRow("normaliser and limiter") << MpvAudioPlayer::audioFilterFor(realTime, settings) << true;
        // Hand-written chains: one mixing a known filter with an unknown one, and one with nothing
        // inside the brackets.
        QTest::newRow("a filter FFmpeg lacks") << QByteArray("lavfi=[volume=volume=2dB,nosuchfilter=x=1]") << false;
        QTest::newRow("empty chain") << QByteArray("lavfi=[]") << false;
    }
    void levellingFiltersExist() {
        QFETCH(QByteArray, filter);
        QFETCH(bool, available);
        QCOMPARE(MpvAudioPlayer::hasFilters(filter), available);
    }

    // Sources refused before mpv sees them.
    void refusesWhatIsNotAMediaFileOrWebLink_data() {
        QTest::addColumn<MediaSource>("source");
        QTest::addColumn<QString>("reason");
        const QString missing = _dir.filePath("absent.wav");
        QTest::newRow("missing file") << MediaSource::file(missing) << "not found";
        QTest::newRow("missing file link") << MediaSource::url(QUrl::fromLocalFile(missing).toString()) << "not found";
        QTest::newRow("folder") << MediaSource::file(_dir.path()) << "not a regular file";
        QTest::newRow("empty path") << MediaSource::file("") << "no file";
        // A name shaped like an mpv option. The "not found" reason shows it is treated as a file
        // path and not passed on as an option.
        QTest::newRow("option as a name") << MediaSource::file("--ao=pcm") << "not found";
        QTest::newRow("standard input") << MediaSource::url("-") << "only http, https and file";
        QTest::newRow("ftp") << MediaSource::url("ftp://127.0.0.1/tone.mp3") << "\"ftp\"";
        QTest::newRow("lavfi device") << MediaSource::url("av://lavfi:sine") << "only http, https and file";
        QTest::newRow("memory") << MediaSource::url("memory://abc") << "\"memory\"";
        QTest::newRow("edl") << MediaSource::url("edl://" + _wav) << "\"edl\"";
        QTest::newRow("file on another host") << MediaSource::url("file://server/share/tone.mp3") << "another host";
        // An empty expected reason matches any message, since contains("") is true. The row then
        // only requires that play throws.
        QTest::newRow("link without host") << MediaSource::url("http:///tone.mp3") << "";
    }

    void refusesWhatIsNotAMediaFileOrWebLink() {
        QFETCH(MediaSource, source);
        QFETCH(QString, reason);
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        try {
            runTask(player.play(source), watchdog);
            QFAIL("play succeeded");
        } catch (const PlaybackError &e) {
            QVERIFY2(e.reason().contains(reason), qPrintable(e.reason()));
        }
        // Zero reports shows the refusal happens before any position, duration, state or
        // completion is reported.
        QCOMPARE(events.total(), 0);
    }

    // Sources mpv tries and fails to open.
    void failsOnMediaThatCannotBeOpened_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("reason");
        // The query part stands in for a signed link's token. The catch block checks that it never
        // appears in the error.
        QTest::newRow("http 404") << "http:missing.mp3?token=SECRET-SIGNATURE"
                                  << "404";
        QTest::newRow("not audio") << "file:notes.mp3"
                                   << "format";
        QTest::newRow("not audio over http") << "http:notes.mp3"
                                             << "";
        // "closed" has neither prefix, so the else branch builds a link to a port that is not
        // listening.
        QTest::newRow("connection refused") << "closed"
                                            << "";
    }

    void failsOnMediaThatCannotBeOpened() {
        QFETCH(QString, location);
        QFETCH(QString, reason);
        MediaSource source;
        // The prefix picks the source: "http:" fetches the rest of the name from the test server,
        // and "file:" opens it from the temporary directory.
        if (location.startsWith("http:"))
            source = MediaSource::url(_server->url(location.mid(5)));
        else if (location.startsWith("file:"))
            source = MediaSource::file(mediaFor(location.mid(5)));
        else {
            // Port 0 lets the system choose a free port. The probe is destroyed at the end of this
            // block, which closes the port before play tries to connect.
            QTcpServer probe; // a port nobody listens on
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            source = MediaSource::url(QStringLiteral("http://127.0.0.1:%1/tone.mp3").arg(probe.serverPort()));
        }
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        try {
            runTask(player.play(source), watchdog);
            QFAIL("play succeeded");
        } catch (const PlaybackError &e) {
            // The reason must be non-empty even on rows whose expected text is empty.
            QVERIFY2(!e.reason().isEmpty() && e.reason().contains(reason), qPrintable(e.reason()));
            // A signed link's signature never ends up in a message that may be shown or logged.
            QVERIFY2(!e.reason().contains("SECRET"), qPrintable(e.reason()));
        }
        QVERIFY(!events.states.contains(PlayerState::playing));
        QCOMPARE(events.completions, 0);

        // The player is still usable afterwards.
        runTask(player.play(MediaSource::file(_wav), 3500ms), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return events.completions == 1; }, waitMs));
    }

    void stalledLinkFailsWithinTheNetworkTimeout() {
        // A 1 s network timeout, while runTask allows 30 s, so the failure must come from the
        // player's own timeout.
        MpvAudioPlayer player(nullOutput(1s));
        try {
            runTask(player.play(MediaSource::url(_server->url("stalled.mp3"))), 30s);
            QFAIL("play succeeded");
        } catch (const PlaybackError &e) {
            QVERIFY(!e.reason().isEmpty());
        }
    }

    void newerRequestSupersedesAPendingPlay_data() {
        QTest::addColumn<bool>("byStop");
        QTest::newRow("newer play") << false;
        QTest::newRow("stop") << true;
    }

    void newerRequestSupersedesAPendingPlay() {
        QFETCH(bool, byStop);
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        // This play is not awaited. Its task is kept and run only after the newer request has
        // taken over.
        auto stalled = player.play(MediaSource::url(_server->url("stalled.mp3")));
        if (byStop) {
            runTask(player.stop(), watchdog);
        } else {
            runTask(player.play(MediaSource::file(_wav), 3s), watchdog);
        }
        // The superseded play must end with PlaybackError, not hang on the stalled link.
        QVERIFY_THROWS_EXCEPTION(PlaybackError, runTask(std::move(stalled), watchdog));
        if (!byStop) {
            QVERIFY(QTest::qWaitFor([&] { return events.completions == 1; }, waitMs));
            // A first position of at least 2.95 s shows the reports come from the newer play,
            // which started at 3 s.
            QVERIFY(secs(events.positions.first()) >= 2.95);
        }
    }

    // Requests in quick succession, none waited for: only the last one plays, and what it reports is its own.
    void onlyTheLastOfManyQuickPlaysBegins() {
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        std::vector<QCoro::Task<void>> older;
        for (int i = 1; i <= 4; ++i)
            older.push_back(player.play(MediaSource::file(i % 2 ? _wav : _mp3), std::chrono::milliseconds(400 * i)));
        // The last request starts long.wav at 30 s over HTTP. Only its reports may appear.
        runTask(player.play(MediaSource::url(_server->url("long.wav")), 30s), watchdog);
        for (auto &task : older)
            QVERIFY_THROWS_EXCEPTION(PlaybackError, runTask(std::move(task), watchdog));
        QVERIFY(QTest::qWaitFor([&] { return events.positions.size() >= 2 && !events.durations.isEmpty(); }, waitMs));
        for (const auto &p : events.positions)
            QVERIFY2(secs(p) >= 29.95, qPrintable(QString::number(secs(p))));
        QVERIFY(std::abs(secs(events.durations.last()) - 60.0) < 0.15);
        // A single playing state: none of the superseded plays ever announced itself.
        QCOMPARE(events.states, QList<PlayerState>{PlayerState::playing});
    }

    // A media replaced while it plays never reports its end, nor positions after the replacement.
    void replacedMediaReportsNothingMore() {
        MpvAudioPlayer player(nullOutput());
        Recorder events(player);
        // The WAV starts at 2 s, so left alone it would end about 2 s later.
        runTask(player.play(MediaSource::file(_wav), 2s), watchdog);
        runTask(player.play(MediaSource::file(_mp3)), watchdog);
        // Clearing after the replacement leaves only reports made since the MP3 began.
        events.positions.clear();
        // The wav would have ended before the mp3 reaches 2.5 s.
        QVERIFY(QTest::qWaitFor([&] { return !events.positions.isEmpty() && secs(events.positions.last()) > 2.5; },
                                waitMs));
        QCOMPARE(events.completions, 0);
        for (const auto &p : events.positions)
            QVERIFY(secs(p) < 3.0);
        // Replacing a playing media reports stopped between the two playing states.
        QCOMPARE(events.states, (QList<PlayerState>{PlayerState::playing, PlayerState::stopped, PlayerState::playing}));
    }

    void twoPlayersPlayTogether() {
        // The first player lives on the heap so it can be destroyed with reset() while the second
        // one plays on.
        auto first = std::make_unique<MpvAudioPlayer>(nullOutput());
        MpvAudioPlayer second(nullOutput());
        Recorder a(*first);
        Recorder b(second);
        runTask(first->play(MediaSource::file(_wav)), watchdog);
        runTask(second.play(MediaSource::url(_server->url("tone.mp3")), 2s), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return a.positions.size() >= 2 && b.positions.size() >= 2; }, waitMs));

        // Disposing one leaves the other playing; the disposed one reports nothing more.
        first->dispose();
        // A snapshot taken right after dispose. The stop and setVolume calls that follow must not
        // change it.
        const int reported = a.total();
        runTask(first->stop(), watchdog);
        runTask(first->setVolume(0.5), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return b.completions == 1; }, waitMs));
        QCOMPARE(a.total(), reported);
        QCOMPARE(a.completions, 0);
        // A disposed player refuses a new play with PlaybackError.
        QVERIFY_THROWS_EXCEPTION(PlaybackError, runTask(first->play(MediaSource::file(_wav)), watchdog));
        first.reset();
        // Destroying the first player leaves the second one's completed state in place.
        QCOMPARE(b.states.last(), PlayerState::completed);
    }

    void destroyingAPlayerEndsItsWaitingPlay() {
        auto player = std::make_unique<MpvAudioPlayer>(nullOutput());
        auto stalled = player->play(MediaSource::url(_server->url("stalled.mp3")));
        // The player is destroyed while its play waits on the stalled link. The pending task must
        // then fail with a reason that mentions disposal.
        player.reset();
        try {
            runTask(std::move(stalled), watchdog);
            QFAIL("play succeeded");
        } catch (const PlaybackError &e) {
            QVERIFY2(e.reason().contains("disposed"), qPrintable(e.reason()));
        }
    }

    void worksUnderADecimalCommaLocale() {
        // The current name is copied before changing the locale, because a later setlocale call
        // may overwrite the returned string.
        const char *previous = std::setlocale(LC_NUMERIC, nullptr);
        const std::string restore = previous ? previous : "C";
        if (!std::setlocale(LC_NUMERIC, "tr_TR.UTF-8"))
            QSKIP("the Turkish locale is not installed");
        // The player is built while the numeric locale uses a decimal comma, and the locale is
        // restored right after. A first position of at least 3.45 s shows the 3.5 s start offset
        // was honoured.
        MpvAudioPlayer player(nullOutput());
        std::setlocale(LC_NUMERIC, restore.c_str());
        Recorder events(player);
        runTask(player.play(MediaSource::file(_wav), 3500ms), watchdog);
        QVERIFY(QTest::qWaitFor([&] { return events.completions == 1; }, waitMs));
        QVERIFY(secs(events.positions.first()) >= 3.45);
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(MpvAudioPlayerTest)
#include "test_mpv_audio_player.moc"
