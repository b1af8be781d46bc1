// Bad documents and time zones with the real programs: a headless player on a copy of the demo backend, and the
// owner editing it with the admin tool. A playlist broken with `dalvira-cloud set --force` spoils only its own
// windows, and its windows come back once it is repaired; a computer west of UTC plays the special day's list on
// the day the backend's clock shows.
#include "tests/e2e/e2e_support.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <algorithm>

using namespace dalvira::e2e;

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 hourMs = 3600LL * 1000;
constexpr qint64 dayMs = 24 * hourMs;
constexpr int backendOffsetSeconds = 3 * 3600;

QDateTime backendNow() {
    return QDateTime::currentDateTimeUtc().toOffsetFromUtc(backendOffsetSeconds);
}

qint64 backendMsOfDay() {
    return backendNow().time().msecsSinceStartOfDay();
}

// The tests build windows around the present time of day: they wait out the last minutes before midnight on the
// backend's clock, when the day they describe would end under them.
void waitClearOfBackendMidnight() {
    const qint64 left = dayMs - backendMsOfDay();
    if (left < 4 * 60 * 1000)
        QTest::qWait(int(left + 10000));
}

Json window(const QString &listId, qint64 startMs, qint64 durationMs) {
    return Json{{"playlist", {{"playlistId", listId.toStdString()}, {"playlistName", listId.toStdString()}}},
                {"startTimeMs", startMs},
                {"durationMs", durationMs}};
}

// The day but [from, to), filled with windows of `listId`.
Json restOfTheDay(const QString &listId, qint64 from, qint64 to) {
    Json windows = Json::array();
    if (from > 0)
        windows.push_back(window(listId, 0, from));
    if (to < dayMs)
        windows.push_back(window(listId, to, dayMs - to));
    return windows;
}

QString arg(const Json &json) {
    return QString::fromStdString(json.dump());
}

// The item of a "[Dalvira] playing: <id> <title>" line.
QString playingId(const QString &line) {
    return line.mid(QStringLiteral("[Dalvira] playing: ").size()).section(' ', 0, 0);
}

} // namespace

class BadDocumentsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _seed;
    Json _entries = Json::object(); // the demo's playlist entries by song id

    QString seededDb() const { return _seed.filePath("backend/cloud.sqlite"); }

    // A fresh backend for one test: a copy of the seeded demo database and its media.
    QString backend(const Computer &owner) {
        const QString folder = owner.home.path() + "/backend";
        if (!copyTree(_seed.filePath("backend"), folder))
            qWarning() << "could not copy the demo backend";
        return folder + "/cloud.sqlite";
    }

    Json list(const QString &id, const QStringList &songs) const {
        Json entries = Json::array();
        qint64 at = 0;
        for (const QString &song : songs) {
            Json entry = _entries[song.toStdString()];
            entry["startTimeMs"] = at;
            const QStringList parts = QString::fromStdString(entry["item"]["duration"].get<std::string>()).split(':');
            at += (parts.value(0).toLongLong() * 60 + parts.value(1).toLongLong()) * 1000;
            entries.push_back(entry);
        }
        return Json{{"id", id.toStdString()}, {"name", id.toStdString()}, {"entries", entries}};
    }

    // The list with a number where its first item's duration text belongs: the player cannot read it.
    Json broken(const QString &id, const QStringList &songs) const {
        Json bad = list(id, songs);
        bad["entries"][0]["item"]["duration"] = 90;
        return bad;
    }

    static QString listPath(const QString &id) { return "users/demo-owner/playlists/" + id; }
    static QString planPath() { return "users/demo-owner/plans/demo-plan"; }

    static Json plan(Json allDays) {
        return Json{{"id", "demo-plan"}, {"name", "Demo Yayın Planı"}, {"allDaysPlaylists", std::move(allDays)}};
    }

private slots:
    void initTestCase() {
        QVERIFY(QFile::exists(bin("Dalvira")));
        QDir().mkpath(_seed.filePath("backend"));
        const ToolResult r = tool(seededDb(), {"demo"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const Json morning = Json::parse(tool(seededDb(), {"get", listPath("demo-morning")}).out.toStdString());
        for (const auto &entry : morning["entries"])
            _entries[entry["item"]["id"].get<std::string>()] = entry;
        QCOMPARE(_entries.size(), std::size_t(3));
    }

    void brokenPlaylistSpoilsOnlyItsOwnWindows() {
        waitClearOfBackendMidnight();
        Computer shop;
        const QString db = backend(shop);
        const QStringList aSongs{"demo-song-3"};
        const QStringList bSongs{"demo-song-1", "demo-song-2"};
        QCOMPARE(tool(db, {"set", listPath("e2e-a"), arg(list("e2e-a", aSongs))}).exitCode, 0);
        QCOMPARE(tool(db, {"set", listPath("e2e-b"), arg(list("e2e-b", bSongs))}).exitCode, 0);

        // A plays one hour half a day away; B plays the rest of the day, now included.
        const qint64 now = backendMsOfDay();
        const qint64 aStart = std::min((now + 12 * hourMs) % dayMs / hourMs * hourMs, dayMs - hourMs);
        Json windows = restOfTheDay("e2e-b", aStart, aStart + hourMs);
        windows.push_back(window("e2e-a", aStart, hourMs));
        QCOMPARE(tool(db, {"set", planPath(), arg(plan(windows))}).exitCode, 0);

        int mark = 0;
        {
            Program player(shop, "Dalvira", {"--local-cloud", db, "--headless", "--code", "DEMO-1", "--autostart"});
            const int playing = player.waitForLine("[Dalvira] playing: ", 60000);
            QVERIFY2(playing >= 0, qPrintable(player.output()));
            QVERIFY2(bSongs.contains(playingId(player.line(playing))), qPrintable(player.output()));

            // The owner breaks A. The tool refuses what the player could not read ...
            const ToolResult refused = tool(db, {"set", listPath("e2e-a"), arg(broken("e2e-a", aSongs))});
            QCOMPARE(refused.exitCode, 1);
            QVERIFY2(refused.err.contains(R"(TypeError: "duration" is not a text)"), qPrintable(refused.err));
            // ... and writes it when forced. B plays on: no error, no stop, no silence.
            mark = player.lineCount();
            QCOMPARE(tool(db, {"--force", "set", listPath("e2e-a"), arg(broken("e2e-a", aSongs))}).exitCode, 0);
            const QStringList bad = player.linesDuring(
                5000, mark, {"[Dalvira] error", "[Dalvira] stopped", "[Dalvira] silent", "[Dalvira] blocked"});
            QVERIFY2(bad.isEmpty(), qPrintable(player.output()));
            // Whoever reads the output learns which document could not be read.
            QVERIFY2(player.waitForLine("[Dalvira] warning: ", 1000, mark) >= 0, qPrintable(player.output()));
            for (int i = mark; i < player.lineCount(); ++i)
                if (player.line(i).startsWith("[Dalvira] playing: "))
                    QVERIFY2(bSongs.contains(playingId(player.line(i))), qPrintable(player.output()));
            player.signal(SIGTERM);
            QCOMPARE(player.waitForExit(15000), 0);
        }

        // The plan now gives A the present hour, and the computer starts again while A is still broken: A was
        // never read in this run, so its window is silent while B's windows stay in the day.
        waitClearOfBackendMidnight();
        const qint64 at = backendMsOfDay();
        const qint64 from = std::max<qint64>(0, at - hourMs);
        const qint64 to = std::min(dayMs, at + hourMs);
        windows = restOfTheDay("e2e-b", from, to);
        windows.push_back(window("e2e-a", from, to - from));
        QCOMPARE(tool(db, {"set", planPath(), arg(plan(windows))}).exitCode, 0);
        Program player(shop, "Dalvira", {"--local-cloud", db, "--headless", "--autostart"});
        QVERIFY2(player.waitForLine("[Dalvira] silent", 60000) >= 0, qPrintable(player.output()));
        QCOMPARE(player.waitForLine("[Dalvira] playing: ", 0), -1);

        // Repaired, A's window plays within 10 s.
        mark = player.lineCount();
        QElapsedTimer sinceRepair;
        sinceRepair.start();
        QCOMPARE(tool(db, {"set", listPath("e2e-a"), arg(list("e2e-a", aSongs))}).exitCode, 0);
        const int back = player.waitForLine("[Dalvira] playing: demo-song-3", 10000 - int(sinceRepair.elapsed()), mark);
        QVERIFY2(back >= 0, qPrintable(player.output()));
        qInfo() << "the repaired list played" << sinceRepair.elapsed() << "ms after the repair was written";
        player.signal(SIGTERM);
        QCOMPARE(player.waitForExit(15000), 0);
    }

    void computerWestOfUtcPlaysTheSpecialDaysList() {
        waitClearOfBackendMidnight();
        Computer shop;
        shop.zone = QStringLiteral("America/New_York");
        const QString db = backend(shop);
        QCOMPARE(
            tool(db, {"set", listPath("e2e-every"), arg(list("e2e-every", {"demo-song-1", "demo-song-2"}))}).exitCode,
            0);
        QCOMPARE(tool(db, {"set", listPath("e2e-special"), arg(list("e2e-special", {"demo-song-3"}))}).exitCode, 0);
        // The owner picked today on the backend's calendar: its midnight there, which is still the day before
        // on New York's clock.
        const QDate today = backendNow().date();
        Json p = plan(Json::array({window("e2e-every", 0, dayMs)}));
        p["specificDate"] = QDateTime(today, QTime(0, 0), Qt::OffsetFromUTC, backendOffsetSeconds).toMSecsSinceEpoch();
        p["specificDatePlaylists"] = Json::array({window("e2e-special", 0, dayMs)});
        QCOMPARE(tool(db, {"set", planPath(), arg(p)}).exitCode, 0);

        Program player(shop, "Dalvira", {"--local-cloud", db, "--headless", "--code", "DEMO-1", "--autostart"});
        const int playing = player.waitForLine("[Dalvira] playing: ", 60000);
        QVERIFY2(playing >= 0, qPrintable(player.output()));
        QCOMPARE(playingId(player.line(playing)), QStringLiteral("demo-song-3"));
        player.signal(SIGTERM);
        QCOMPARE(player.waitForExit(15000), 0);
    }
};

QTEST_GUILESS_MAIN(BadDocumentsTest)
#include "test_bad_documents.moc"
