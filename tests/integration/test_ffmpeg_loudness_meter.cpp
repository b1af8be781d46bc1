// The loudness meter of the audio library on its own thread: file after file it gives the same figures (what one
// measurement frees and hands back to the system is not needed by the next, a file it cannot read between them
// changes nothing), it measures on a thread named for it, and closing it in the middle of a long file stops that
// thread and fails the measurement that waited.
#include "platform/audio/ffmpeg_loudness_meter.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <optional>

using namespace dalvira;
using namespace dalvira::audio;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

constexpr auto watchdog = 60s;

// The threads of this process with the meter's name.
int loudnessThreads() {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == kLoudnessThreadName)
            ++count;
    }
    return count;
}

bool sox(const QStringList &arguments) {
    return QProcess::execute(QStringLiteral("sox"), arguments) == 0;
}

} // namespace

class FfmpegLoudnessMeterTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const QString &name) const { return _dir.filePath(name); }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // 1 kHz sines on both channels: amplitude 0.5 is -6.0 LUFS (mean square 0.125 a channel, summed over two:
        // -6.0 dB; +0.7 dB of K-weighting at 1 kHz; -0.691) with a true peak of -6.0 dBTP; 12 dB lower, -18.0.
        QVERIFY(sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path("sine.wav"), "synth", "3", "sine", "1000", "vol",
                     "0.5"}));
        QVERIFY(sox({"-n", "-r", "48000", "-c", "2", "-b", "16", path("quiet-sine.flac"), "synth", "3", "sine", "1000",
                     "vol", "0.125"}));
        QVERIFY(sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path("silence.wav"), "trim", "0", "3"}));
        // Long enough that closing the meter finds it still measuring: 10 minutes.
        QVERIFY(sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path("long.flac"), "synth", "600", "sine", "440",
                     "vol", "0.3"}));
        QFile text(path("not-audio.mp3"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(QByteArray(4096, 'x'));
    }

    void measuresFileAfterFileAlike_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("lufs");
        QTest::addColumn<double>("peak"); // dBTP; -inf: no peak at all
        QTest::newRow("sine at -6 dBFS, WAV") << "sine.wav" << -6.0 << -6.0;
        QTest::newRow("sine at -18 dBFS, FLAC at 48 kHz") << "quiet-sine.flac" << -18.0 << -18.0;
        // Under any gating block: the meter's floor, and no peak.
        QTest::newRow("digital silence") << "silence.wav" << -70.0 << -std::numeric_limits<double>::infinity();
    }
    void measuresFileAfterFileAlike() {
        QFETCH(QString, file);
        QFETCH(double, lufs);
        QFETCH(double, peak);
        FfmpegLoudnessMeter meter;
        const LoudnessFigure first = runTask(meter.measure(path(file)), watchdog);
        QVERIFY_THROWS_EXCEPTION(MeasurementError, runTask(meter.measure(path("not-audio.mp3")), watchdog));
        const LoudnessFigure other = runTask(meter.measure(path("sine.wav")), watchdog);
        const LoudnessFigure again = runTask(meter.measure(path(file)), watchdog);

        QVERIFY2(std::abs(first.integratedLufs - lufs) < 0.2, qPrintable(QString::number(first.integratedLufs)));
        if (std::isinf(peak))
            QCOMPARE(first.truePeakDbtp, peak);
        else
            QVERIFY2(std::abs(first.truePeakDbtp - peak) < 0.2, qPrintable(QString::number(first.truePeakDbtp)));
        QVERIFY2(std::abs(other.integratedLufs - -6.0) < 0.2, qPrintable(QString::number(other.integratedLufs)));
        // The same file measured again, after others: the very same figures.
        QCOMPARE(again.integratedLufs, first.integratedLufs);
        QCOMPARE(again.truePeakDbtp, first.truePeakDbtp);
    }

    void closingMidFileStopsItsThread() {
        QCOMPARE(loudnessThreads(), 0);
        std::optional<FfmpegLoudnessMeter> meter;
        meter.emplace();
        // Measured to its end first, so the thread is known to run (and to have named itself) before it is cut short.
        QVERIFY(std::isfinite(runTask(meter->measure(path("sine.wav")), watchdog).integratedLufs));
        QCOMPARE(loudnessThreads(), 1);

        QCoro::Task<LoudnessFigure> cut = meter->measure(path("long.flac"));
        QCoro::Task<LoudnessFigure> queued = meter->measure(path("sine.wav"));
        meter.reset(); // returns once the thread has ended
        QCOMPARE(loudnessThreads(), 0);
        QVERIFY_THROWS_EXCEPTION(MeasurementError, runTask(std::move(cut), watchdog));
        QVERIFY_THROWS_EXCEPTION(MeasurementError, runTask(std::move(queued), watchdog));
    }
};

QTEST_GUILESS_MAIN(FfmpegLoudnessMeterTest)
#include "test_ffmpeg_loudness_meter.moc"
