// The scripted audio player held to the contract that the libmpv player meets, so that the engine's tests
// never rely on a player that does what a real one does not. Where a real player lets time pass, the script
// stands in: the end of the media is the test's emitCompletion().

#include "tests/support/audio_player_contract.h"
#include "tests/support/fake_audio_player.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;

namespace {
const QString toneLink = QStringLiteral("https://cdn/tone.mp3");
const QString notesLink = QStringLiteral("https://cdn/notes.mp3");
} // namespace

class FakeAudioPlayerContractTest : public AudioPlayerContractTest {
    Q_OBJECT

protected:
    std::unique_ptr<audio::AudioPlayer> makePlayer() override {
        auto player = std::make_unique<FakeAudioPlayer>();
        player->setPlayMode(FakeAudioPlayer::PlayMode::begin);
        player->setUnplayable({notesLink});
        return player;
    }
    MediaSource tone() override { return MediaSource::url(toneLink); }
    MediaSource undecodable() override { return MediaSource::url(notesLink); }
    QCoro::Task<void> playStalled(audio::AudioPlayer &player) override {
        auto &fake = static_cast<FakeAudioPlayer &>(player);
        fake.setPlayMode(FakeAudioPlayer::PlayMode::waitForTest);
        auto waiting = fake.play(tone());
        fake.setPlayMode(FakeAudioPlayer::PlayMode::begin);
        return waiting;
    }
    void playToEnd(audio::AudioPlayer &player) override { static_cast<FakeAudioPlayer &>(player).emitCompletion(); }
};

QTEST_GUILESS_MAIN(FakeAudioPlayerContractTest)
#include "test_fake_audio_player_contract.moc"
