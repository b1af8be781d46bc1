#pragma once

// One branch of a shop as the application sees it, over fakes: the in-memory backend holding the branch's
// documents, virtual time, scripted audio players, the in-memory cache and preferences, the gateway and, as a
// test asks, the branch view model and the player session. A few lines build it:
//
//   Shop shop({.registered = true, .session = true});   // KOD-1 registered, on the player screen
//   shop.session->goOnAir();
//   shop.advance(1s);
//   QCOMPARE(shop.playing(), QStringLiteral("A"));
//
// The branch: owner u1, branch b1 with the code KOD-1 and plan p1, whose every day has one window of the
// playlist m (09:00 for two hours: A 3:00, then B 4:30). Songs and announcements of the playlist have their
// documents. Links are handed out for any id ("https://cdn/<id>") unless the test lists it in `missing` or
// `unreachable`.
// The computer's clock starts on Wednesday 2026-12-16 at 09:20 in the test's zone (TZ).

#include "app/services/device_identity.h"
#include "app/services/firebase_audio_source.h"
#include "app/vm/player_session.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/in_memory_download_cache.h"
#include "tests/support/in_memory_preferences_store.h"
#include "tests/support/recording_keep_awake.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_secure_random.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace dalvira::test {

// One item of a playlist document.
struct ShopTrack {
    ShopTrack(std::string id_, std::string duration_, std::string title_ = {}, bool announcement_ = false)
        : id(std::move(id_)), duration(std::move(duration_)), title(std::move(title_)), announcement(announcement_) {}

    std::string id;
    std::string duration; // as the documents write it: "3:00"
    std::string title;    // empty: "Parça <id>"
    bool announcement = false;
};

// One window of the plan: a playlist from a time of day for a number of hours.
struct ShopWindow {
    std::string playlist = "m";
    double startHour = 9;
    double hours = 2;
};

struct ShopOptions {
    // The computer's clock when the shop opens.
    QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(9, 20));
    // Seeds the device id.
    quint64 seed = 7;

    // The branch's documents; without them the backend is empty and the test writes its own.
    bool documents = true;
    QString code = QStringLiteral("KOD-1");
    QString branchName = QStringLiteral("Kadıköy Şubesi");
    bool withPlan = true; // the branch names plan p1
    bool canChangePlaylistSongs = true;
    std::optional<bool> isActive = std::nullopt; // the branch's own switch; the document has none unless set
    QList<ShopWindow> windows{ShopWindow{}};
    QList<ShopTrack> tracks{{"A", "3:00"}, {"B", "4:30"}};

    // Registered with the code while the shop opens; the session (the player screen's view models and
    // engine) is built on the registration.
    bool registered = false;
    bool session = false;
};

class Shop {
public:
    explicit Shop(ShopOptions options = {});
    virtual ~Shop();
    Shop(const Shop &) = delete;
    Shop &operator=(const Shop &) = delete;

    const ShopOptions options;

    FakeClock clock;
    FakeCloud cloud{clock};
    FakeNtpClient ntp{clock};
    FirebaseAudioSource source{cloud, ntp, clock};
    FakeAudioPlayerFactory players;
    InMemoryDownloadCache cache;
    RecordingKeepAwake keepAwake;
    InMemoryPreferencesStore prefs;
    SeededSecureRandom random;
    DeviceIdentity identity{prefs, random};
    VenueVm venueVm{source, identity, prefs, clock};
    // The player log lines ("[Player] ...") the engine wrote, in order.
    QStringList lines;
    // Where the engine records what sounds, if a test gives one (before the session is built).
    play_log::PlayLog *playLog = nullptr;
    std::unique_ptr<PlayerSession> session;

    // What the engine is built on: this shop's clock, players, cache, keep-awake, identity and log.
    PlayerPlatform platform();
    // The registered branch as the documents describe it.
    Venue branchVenue() const;

    // ---- Time and the event loop

    // Runs everything that is due without moving time: queued events, answers of the backend, zero-delay
    // timers and whatever they set off, until nothing is left.
    void settle();
    // Moves virtual time on in steps of at most a second, settling after each (see reportProgress).
    void advance(Duration d);
    // Waits for a task, settling while it runs.
    template <typename T> T run(QCoro::Task<T> task) {
        return runTask(std::move(task), std::chrono::seconds(5), [this] { settle(); });
    }

    // ---- The branch's documents

    // Writes one field of the branch document; the code stays.
    void setBranch(const std::string &key, const Json &value);
    // The windows of every day of plan p1.
    void setWindows(const QList<ShopWindow> &windows);
    void setWindows(const Json &windows);
    // Writes playlist `id` with these tracks, and the documents of its songs and announcements.
    void setPlaylist(const std::string &id, const QList<ShopTrack> &tracks);

    static Json windowJson(const ShopWindow &w);
    static Json entryJson(const ShopTrack &t);

    // ---- Registration and presence

    // The registration a previous run stored, for a shop that starts registered from its preferences.
    void storeRegistration() { storeRegistration(branchVenue()); }
    void storeRegistration(const Venue &venue);
    bool registerWithCode(const QString &code);
    // Another computer holds the branch / lets it go.
    void holdElsewhere();
    void releaseElsewhere();

    // ---- Links

    // Ids whose media the backend does not have (their links fail with "not-found"), and ids whose link
    // requests get no answer ("unavailable").
    QSet<QString> missing;
    QSet<QString> unreachable;
    // Calls of a function so far.
    int calls(const QString &function) const;

    // ---- The players

    FakeAudioPlayer &main() { return *players.player(0); }
    // The engine: the one a test set in ownEngine, else the session's (there must be one).
    PlayerVm &engine() const;
    // The id of what the engine says plays, or empty.
    QString playing() const;
    // What a player was asked, from the factory's log: "#0 play(url https://cdn/A)".
    QStringList logOf(int player) const;
    QStringList mainLog() const { return logOf(0); }

    // A test that drives a PlayerVm of its own (not the session's) points the shop's helpers at it.
    PlayerVm *ownEngine = nullptr;
    // While set, advance() makes a playing main player report its position every second as a real one does:
    // the time it has played so far (`heard`).
    bool progress = true;
    Duration heard{0};

private:
    class EventCounter;

    void writeDocuments();
    void installFunctions();

    std::unique_ptr<EventCounter> _events;
    Json _branch;
};

} // namespace dalvira::test
