#include "tests/support/shop.h"

#include <QCoreApplication>

#include <algorithm>

namespace dalvira::test {

using namespace std::chrono_literals;

namespace {

constexpr qint64 hourMs = 3600000;

} // namespace

// Counts the events the application delivers, so that settle() knows when nothing is left to run.
class Shop::EventCounter final : public QObject {
public:
    EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    quint64 delivered = 0;

protected:
    bool eventFilter(QObject *, QEvent *) override {
        ++delivered;
        return false;
    }
};

Shop::Shop(ShopOptions o)
    : options(std::move(o)), clock(options.now), random(options.seed), _events(std::make_unique<EventCounter>()) {
    players.setPlayMode(FakeAudioPlayer::PlayMode::begin);
    installFunctions();
    if (options.documents)
        writeDocuments();
    if (options.registered || options.session) {
        if (!registerWithCode(options.code))
            qWarning("Shop: the registration with %s failed", qPrintable(options.code));
    }
    if (options.session && venueVm.venue()) {
        session = std::make_unique<PlayerSession>(source, venueVm, platform(), *venueVm.venue());
        settle();
    }
}

Shop::~Shop() {
    // The view models go first, as when the application closes. The clock and the backend outlive them, so
    // every wait they left behind (a link on its way, a time-out) still ends and nothing stays suspended.
    if (session)
        session->dispose();
    venueVm.dispose();
    clock.advance(1h);
    settle();
}

PlayerPlatform Shop::platform() {
    return PlayerPlatform{clock,  players, cache, keepAwake, identity, [this](const QString &line) { lines << line; },
                          playLog};
}

Venue Shop::branchVenue() const {
    return Venue{options.code,
                 QStringLiteral("u1"),
                 QStringLiteral("b1"),
                 options.branchName,
                 options.withPlan ? QStringLiteral("p1") : QString(),
                 QString(),
                 options.canChangePlaylistSongs};
}

// ---- Time and the event loop

void Shop::settle() {
    // Two rounds in a row in which nothing was delivered and no timer came due: nothing is left to run.
    for (int round = 0, idle = 0; idle < 2 && round < 1000; ++round) {
        const quint64 seen = _events->delivered;
        clock.flush(); // runs what is queued and what is due, and what that sets off
        const auto due = clock.nextDue();
        idle = _events->delivered == seen && !(due && *due <= clock.elapsed()) ? idle + 1 : 0;
    }
}

void Shop::advance(Duration d) {
    while (d > Duration::zero()) {
        const Duration step = std::min<Duration>(d, 1s);
        clock.advance(step);
        d -= step;
        if (progress) {
            auto *p = players.player(0);
            if (p && p->state() == audio::PlayerState::playing) {
                heard += step;
                p->emitPosition(heard);
            }
        }
        settle();
    }
}

// ---- The branch's documents

Json Shop::windowJson(const ShopWindow &w) {
    return Json{{"playlist", {{"playlistId", w.playlist}}},
                {"startTimeMs", qint64(w.startHour * hourMs)},
                {"durationMs", qint64(w.hours * hourMs)}};
}

Json Shop::entryJson(const ShopTrack &t) {
    const std::string title = t.title.empty() ? "Parça " + t.id : t.title;
    return Json{{"item",
                 {{"id", t.id},
                  {"title", title},
                  {"duration", t.duration},
                  {"type", t.announcement ? "announcement" : "song"}}},
                {"startTimeMs", 0}};
}

void Shop::writeDocuments() {
    _branch = Json{{"code", options.code.toStdString()},
                   {"branchName", options.branchName.toStdString()},
                   {"canChangePlaylistSongs", options.canChangePlaylistSongs}};
    if (options.withPlan)
        _branch["planId"] = "p1";
    if (options.isActive)
        _branch["isActive"] = *options.isActive;
    cloud.setDocument("users/u1/branches/b1", _branch);
    setWindows(options.windows);
    setPlaylist("m", options.tracks);
}

void Shop::setBranch(const std::string &key, const Json &value) {
    _branch[key] = value;
    cloud.setDocument("users/u1/branches/b1", _branch);
}

void Shop::setWindows(const QList<ShopWindow> &windows) {
    Json list = Json::array();
    for (const auto &w : windows)
        list.push_back(windowJson(w));
    setWindows(list);
}

void Shop::setWindows(const Json &windows) {
    cloud.setDocument("users/u1/plans/p1", Json{{"id", "p1"}, {"allDaysPlaylists", windows}});
}

void Shop::setPlaylist(const std::string &id, const QList<ShopTrack> &tracks) {
    Json entries = Json::array();
    for (const auto &t : tracks) {
        entries.push_back(entryJson(t));
        const QString documentId = QString::fromStdString(t.id);
        if (t.announcement)
            cloud.setDocument(QStringLiteral("users/u1/announcements/") + documentId, Json::object());
        else
            cloud.setDocument(QStringLiteral("songs/") + documentId, Json::object());
    }
    cloud.setDocument(QStringLiteral("users/u1/playlists/") + QString::fromStdString(id),
                      Json{{"id", id}, {"entries", entries}});
}

// ---- Registration and presence

void Shop::storeRegistration(const Venue &venue) {
    run(prefs.write(VenueVm::preferenceKey, venue.toStoredText()));
}

bool Shop::registerWithCode(const QString &code) {
    const bool ok = run(venueVm.registerVenue(code));
    settle();
    return ok;
}

void Shop::holdElsewhere() {
    cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
}

void Shop::releaseElsewhere() {
    cloud.setValue("presence/b1", Json());
}

// ---- Links

void Shop::installFunctions() {
    // Links for any id, as if every medium were there, unless the test says otherwise; the branch code is
    // checked by the backend's own function against the branch document.
    auto link = [this](const char *key) {
        return [this, key](const Json &request) {
            const QString id = QString::fromStdString(request.value(key, std::string()));
            if (missing.contains(id))
                throw cloud::FunctionsError(QStringLiteral("not-found"), std::nullopt);
            if (unreachable.contains(id))
                throw cloud::FunctionsError(QStringLiteral("unavailable"), std::nullopt);
            return Json{{"url", "https://cdn/" + id.toStdString()}};
        };
    };
    cloud.setFunctionHandler("getSignedSongUrl", link("songId"));
    cloud.setFunctionHandler("getSignedAnnouncementUrl", link("announcementId"));
}

int Shop::calls(const QString &function) const {
    const auto all = cloud.functionCalls();
    return int(std::count_if(all.begin(), all.end(), [&](const auto &call) { return call.name == function; }));
}

// ---- The players

PlayerVm &Shop::engine() const {
    if (ownEngine)
        return *ownEngine;
    if (!session)
        qFatal("Shop: no engine (neither a session nor ownEngine)");
    return session->player();
}

QString Shop::playing() const {
    if (!ownEngine && !session)
        return QString();
    const PlayerVm &vm = engine();
    return vm.nowPlaying() ? vm.nowPlaying()->id : QString();
}

QStringList Shop::logOf(int player) const {
    QStringList out;
    const QString prefix = QStringLiteral("#%1 ").arg(player);
    for (const auto &line : players.log())
        if (line.startsWith(prefix))
            out << line;
    return out;
}

} // namespace dalvira::test
