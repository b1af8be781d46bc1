// The libmpv audio player held to the contract of the audio player port, the same one the scripted player of
// the engine's tests meets: a generated tone from a local file, a text file that is no audio, and a link to a
// server on 127.0.0.1 that never answers. Output goes to mpv's null driver. Built a second time with
// DALVIRA_CONTRACT_THROUGH_LIBRARY, for the players that the program uses: those of LazyAudioPlayerFactory, which
// open the adapter's library on their first play and forward to its player.

#include "platform/audio/lazy_audio_player_factory.h"
#include "platform/audio/mpv_audio_player.h"
#include "tests/support/audio_player_contract.h"
#include "tests/support/media_http_server.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;

class MpvAudioPlayerContractTest : public AudioPlayerContractTest {
    Q_OBJECT

protected:
    std::unique_ptr<audio::AudioPlayer> makePlayer() override {
#ifdef DALVIRA_CONTRACT_THROUGH_LIBRARY
        // The output driver from DALVIRA_AUDIO_OUTPUT=null, as the program reads it.
        return _library.create();
#else
        audio::MpvAudioOptions options;
        options.audioOutput = QStringLiteral("null");
        return std::make_unique<audio::MpvAudioPlayer>(options);
#endif
    }
    MediaSource tone() override {
        return MediaSource::file(_dir.filePath("tone.wav"));
    }
    MediaSource undecodable() override {
        return MediaSource::file(_dir.filePath("notes.mp3"));
    }
    QCoro::Task<void> playStalled(audio::AudioPlayer &player) override {
        return player.play(MediaSource::url(_server->url("stalled.mp3")));
    }
    // Nothing to do: the media runs out on its own.
    void playToEnd(audio::AudioPlayer &) override {}

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // A 1 kHz sine, four seconds long.
        QCOMPARE(QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", _dir.filePath("tone.wav"),
                                           "synth", "4", "sine", "1000", "vol", "0.5"}),
                 0);
        QFile text(_dir.filePath("notes.mp3"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(QByteArray("these are not the sounds you are looking for\n").repeated(200));
        text.close();
        _server = std::make_unique<MediaHttpServer>(_dir.path());
        QVERIFY(_server->listen());
        _server->addStalledPath("/stalled.mp3");
    }

private:
#ifdef DALVIRA_CONTRACT_THROUGH_LIBRARY
    audio::LazyAudioPlayerFactory _library;
#endif
    QTemporaryDir _dir;
    std::unique_ptr<MediaHttpServer> _server;
};

QTEST_GUILESS_MAIN(MpvAudioPlayerContractTest)
#include "test_mpv_audio_player_contract.moc"
