// The audio library opened when a player first plays: libmpv is not in the process before that, a library that
// cannot be opened (or is not an audio library) makes players whose every play fails with an output error in
// Turkish, and the real one plays, with the volume set before it was opened; its loudness meter measures a file.
// (The players made here are held to the port's whole contract by integration_lazy_audio_player_contract.)
#include "platform/audio/lazy_audio_player_factory.h"
#include "platform/plugins/library_path.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cmath>

using namespace dalvira;
using namespace dalvira::audio;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

constexpr auto watchdog = 15s;

bool libmpvMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains("libmpv.so");
}

} // namespace

class LazyAudioPlayerFactoryTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        std::setlocale(LC_NUMERIC, "C");
        // Nothing of this test links libmpv: it comes only with the library the factory opens.
        QVERIFY(!libmpvMapped());
    }

    void aLibraryThatCannotBeUsedFailsEveryPlay_data() {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("named");
        QTest::newRow("missing") << _dir.filePath(QStringLiteral("libdalvira_audio_mpv.so"))
                                 << QStringLiteral("libdalvira_audio_mpv.so");
        // A real library without the factory function.
        const QString core = plugins::besidePlatformLibrary(QStringLiteral("dalvira_core"));
        QTest::newRow("not an audio library") << core << QStringLiteral("libdalvira_core.so");
    }

    void aLibraryThatCannotBeUsedFailsEveryPlay() {
        QFETCH(QString, library);
        QFETCH(QString, named);
        LazyAudioPlayerFactory factory(library);
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<AudioPlayer> player = factory.create();
            QVERIFY(player);
            QCOMPARE(factory.attempted(), attempt > 0);
            try {
                runTask(player->play(MediaSource::file(_dir.filePath(QStringLiteral("any.mp3")))), watchdog);
                QFAIL("play() succeeded without an audio library");
            } catch (const PlaybackError &e) {
                // An output fault: the item is not to blame, so the engine keeps it and tries again later.
                QCOMPARE(e.cause(), PlaybackError::Cause::output);
                QVERIFY2(e.reason().startsWith(QStringLiteral("Ses çıkışı yüklenemedi")), qPrintable(e.reason()));
                QVERIFY2(e.reason().contains(named), qPrintable(e.reason()));
            }
            // The rest of the player's calls do nothing and do not throw.
            runTask(player->setVolume(0.5), watchdog);
            runTask(player->pause(), watchdog);
            runTask(player->stop(), watchdog);
            player->dispose();
        }
        QVERIFY(factory.loadError());
        // Its meter cannot measure either, and says why.
        std::unique_ptr<LoudnessMeter> meter = factory.createMeter();
        try {
            runTask(meter->measure(_dir.filePath(QStringLiteral("any.wav"))), watchdog);
            QFAIL("measure() succeeded without an audio library");
        } catch (const MeasurementError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(named), e.what());
        }
        QVERIFY(!libmpvMapped());
    }

    void opensTheLibraryWhenAPlayerFirstPlays() {
        const QString wav = _dir.filePath(QStringLiteral("tone.wav"));
        QCOMPARE(QProcess::execute(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                                                           "3", "sine", "1000", "vol", "0.5"}),
                 0);
        LazyAudioPlayerFactory factory;
        QVERIFY(QFile::exists(LazyAudioPlayerFactory::defaultLibraryPath()));
        QVERIFY(!libmpvMapped());
        std::unique_ptr<AudioPlayer> player = factory.create();
        // Nothing plays yet: these do nothing, and the volume waits for the real player.
        runTask(player->stop(), watchdog);
        runTask(player->setVolume(0.0), watchdog);
        QVERIFY(!factory.attempted());
        QVERIFY(!libmpvMapped());
        bool completed = false;
        QList<PlayerState> states;
        Subscription done = player->completions().listen([&](bool) { completed = true; });
        Subscription changes = player->stateChanges().listen([&](PlayerState s) { states.append(s); });
        runTask(player->play(MediaSource::file(wav)), watchdog);
        QVERIFY(libmpvMapped());
        QVERIFY(!factory.loadError());
        // The events of the real player reach the listeners that subscribed before it existed.
        QVERIFY(QTest::qWaitFor([&] { return completed; }, 10000));
        QVERIFY(states.contains(PlayerState::playing));
        // A second player comes from the library already open.
        std::unique_ptr<AudioPlayer> second = factory.create();
        runTask(second->play(MediaSource::file(wav)), watchdog);
        runTask(second->stop(), watchdog);
    }

    // The meter comes from the same library, opened by its first measurement. A 1 kHz sine of amplitude 0.5 on both
    // channels is -6.0 LUFS (mean square 0.125 a channel, summed over two: -6.0 dB; +0.7 dB of K-weighting at 1 kHz;
    // -0.691) with a true peak of -6.0 dBTP.
    void theMeterOfTheLibraryMeasuresAFile() {
        const QString wav = _dir.filePath(QStringLiteral("measured.wav"));
        QCOMPARE(QProcess::execute(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                                                           "3", "sine", "1000", "vol", "0.5"}),
                 0);
        LazyAudioPlayerFactory factory;
        std::unique_ptr<LoudnessMeter> meter = factory.createMeter();
        QVERIFY(!factory.attempted());
        const LoudnessFigure figure = runTask(meter->measure(wav), watchdog);
        QVERIFY(factory.attempted());
        QVERIFY2(std::abs(figure.integratedLufs - -6.0) < 0.2, qPrintable(QString::number(figure.integratedLufs)));
        QVERIFY2(std::abs(figure.truePeakDbtp - -6.0) < 0.2, qPrintable(QString::number(figure.truePeakDbtp)));
        // Not audio: refused with the decoder's reason.
        const QString text = _dir.filePath(QStringLiteral("not-audio.mp3"));
        QFile f(text);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
        f.close();
        QVERIFY_THROWS_EXCEPTION(MeasurementError, runTask(meter->measure(text), watchdog));
    }
};

QTEST_GUILESS_MAIN(LazyAudioPlayerFactoryTest)
#include "test_lazy_audio_player_factory.moc"
