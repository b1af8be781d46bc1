// The real executables on a real embedded backend with the demo data and libmpv (no sound card: the "null"
// output): a headless player registers, joins the plan where it stands, follows edits made with the admin
// tool, refuses to play on a second computer, takes over after the first one dies, ends cleanly on SIGTERM,
// and the window opens on the player screen with the stored registration.
#include "tests/e2e/demo_plan.h"
#include "tests/e2e/e2e_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>

namespace {

using namespace dalvira::e2e;
using Json = nlohmann::ordered_json;

const QString &heldText = branchHeldText;

// The file names of the shared libraries a running process has mapped.
QStringList mappedLibraries(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.lastIndexOf('/');
        if (slash >= 0 && line.contains(".so"))
            names << QString::fromLocal8Bit(line.mid(slash + 1));
    }
    names.removeDuplicates();
    return names;
}

// `Dalvira --play-log ...` on a computer, as staff would run it beside the player.
struct Printed {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

Printed playLog(const Computer &computer, const QStringList &arguments) {
    QProcess p;
    p.setProcessEnvironment(computer.environment());
    p.start(bin("Dalvira"), QStringList{"--play-log"} + arguments);
    Printed r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The CSV's rows after its header, split into fields (none of the demo's fields is quoted).
QList<QStringList> csvRows(const QByteArray &csv) {
    QList<QStringList> rows;
    const QStringList lines = QString::fromUtf8(csv.mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (int i = 1; i < lines.size(); ++i)
        rows << lines[i].split(QLatin1Char(';'));
    return rows;
}

} // namespace

class HeadlessTest : public QObject {
    Q_OBJECT

    QTemporaryDir _seed;
    QList<Item> _morning;
    QList<Item> _evening;

    QString seededDb() const { return _seed.filePath("backend/cloud.sqlite"); }

    // A fresh backend for one test: a copy of the seeded demo database and its media.
    QString backend(const Computer &owner) {
        const QString folder = owner.home.path() + "/backend";
        if (!copyTree(_seed.filePath("backend"), folder))
            qWarning() << "could not copy the demo backend";
        return folder + "/cloud.sqlite";
    }

    QList<Item> playlistItems(const QString &db, const QString &id) {
        const ToolResult r = tool(db, {"get", "users/demo-owner/playlists/" + id});
        QList<Item> items;
        const Json doc = Json::parse(r.out.toStdString(), nullptr, false);
        if (!doc.is_object())
            return items;
        for (const auto &entry : doc["entries"])
            items.append({QString::fromStdString(entry["item"]["id"].get<std::string>()),
                          parseLength(QString::fromStdString(entry["item"]["duration"].get<std::string>()))});
        return items;
    }

    static QStringList headlessArgs(const QString &db, const QStringList &more) {
        return QStringList{"--local-cloud", db, "--headless"} + more;
    }

private slots:
    void initTestCase() {
        QVERIFY(QFile::exists(bin("Dalvira")));
        QDir().mkpath(_seed.filePath("backend"));
        const ToolResult r = tool(seededDb(), {"demo"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        _morning = playlistItems(seededDb(), "demo-morning");
        _evening = playlistItems(seededDb(), "demo-evening");
        QCOMPARE(_morning.size(), 3);
        QCOMPARE(_evening.size(), 3);
    }

    void joinsThePlanWhereItStands() {
        Computer shop;
        const QString db = backend(shop);
        Program player(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(player.waitForLine("[Dalvira] registered: Demo Şube", 20000) >= 0, qPrintable(player.output()));
        const int started = player.waitForLine("[Player] playback started successfully at offset=", 30000);
        QVERIFY2(started >= 0, qPrintable(player.output()));
        // The item is named by the report of what the main player plays.
        const int playing = player.waitForLine("[Dalvira] playing: demo-song", 5000);
        QVERIFY2(playing >= 0, qPrintable(player.output()));
        const QString mismatch =
            joinMismatch(player.line(started), player.readAt(started), player.line(playing), _morning, _evening);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch + "\n" + player.output()));

        // Without a window the program loads neither the screens nor Qt Widgets or Qt Gui; on the embedded backend
        // it loads neither the hosted backend's library nor gRPC, protobuf and abseil under it; the audio library
        // came with the first play.
        const QStringList libraries = mappedLibraries(player.pid());
        QVERIFY2(libraries.contains(QStringLiteral("libdalvira_audio_mpv.so")), qPrintable(libraries.join(' ')));
        QVERIFY2(libraries.contains(QStringLiteral("libdalvira_platform.so")), qPrintable(libraries.join(' ')));
        for (const char *absent : {"libQt6Widgets", "libQt6Gui", "libdalvira_view", "libdalvira_window",
                                   "libdalvira_cloud_firebase", "libgrpc", "libprotobuf", "libabsl"})
            for (const QString &library : libraries)
                QVERIFY2(!library.startsWith(QLatin1String(absent)), qPrintable(library));
    }

    // The play log is read beside the playing copy, and after it ends: the track it joined is there, sounding,
    // then ended with the program.
    void playLogShowsTheJoinedTrackBesideThePlayerAndAfterIt() {
        Computer shop;
        const QString db = backend(shop);
        auto player = std::make_unique<Program>(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        const int playing = player->waitForLine("[Dalvira] playing: demo-song", 40000);
        QVERIFY2(playing >= 0, qPrintable(player->output()));
        const QString joined = playingId(player->line(playing));
        const QByteArray header = "\xEF\xBB\xBF"
                                  "Şube;Şube kimliği;Öğe kimliği;Başlık;Tür;Mod;Planlanan başlangıç;Başlangıç;Bitiş;"
                                  "Başladığı yer;Sonuç;Hata\r\n";
        auto rowOf = [&](const QByteArray &csv) {
            for (const QStringList &row : csvRows(csv))
                if (row.value(2) == joined)
                    return row;
            return QStringList();
        };

        // The log is written every few seconds: the row comes within the next writes.
        Printed beside;
        QStringList row;
        (void)QTest::qWaitFor(
            [&] {
                beside = playLog(shop, {"--csv"});
                row = rowOf(beside.out);
                return !row.isEmpty() || beside.exitCode != 0;
            },
            20000);
        QCOMPARE(beside.exitCode, 0);
        QVERIFY2(beside.out.startsWith(header), beside.out.constData());
        QVERIFY2(!row.isEmpty(), beside.out.constData());
        qInfo().noquote() << "beside the player:\n" + QString::fromUtf8(beside.out.mid(3)).remove(QLatin1Char('\r'));
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        QCOMPARE(row.size(), 12);
        QCOMPARE(row[0], QStringLiteral("Demo Şube"));
        QCOMPARE(row[4], QStringLiteral("şarkı"));
        QCOMPARE(row[5], QStringLiteral("planlı"));
        QVERIFY2(row[7].startsWith(today), qPrintable(row.join(';')));
        QCOMPARE(row[8], QString());
        QCOMPARE(row[10], QStringLiteral("çalıyor"));
        QVERIFY(player->running());

        player->signal(SIGTERM);
        QCOMPARE(player->waitForExit(15000), 0);
        player.reset();
        const Printed after = playLog(shop, {"--csv", "--since", today, "--until", today});
        QCOMPARE(after.exitCode, 0);
        QVERIFY2(after.out.startsWith(header), after.out.constData());
        qInfo().noquote() << "after the player:\n" + QString::fromUtf8(after.out.mid(3)).remove(QLatin1Char('\r'));
        row = rowOf(after.out);
        QVERIFY2(!row.isEmpty(), after.out.constData());
        QVERIFY2(row[8].startsWith(today), qPrintable(row.join(';')));
        QCOMPARE(row[10], QStringLiteral("yarıda kaldı"));

        // A range before today holds none of it; a date that is no date is refused in Turkish.
        const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
        QCOMPARE(csvRows(playLog(shop, {"--csv", "--until", yesterday}).out).size(), 0);
        const Printed bad = playLog(shop, {"--since", "2026-13-01"});
        QCOMPARE(bad.exitCode, 2);
        QVERIFY2(bad.err.contains(QStringLiteral("Geçersiz tarih")), qPrintable(bad.err));
    }

    void followsPlanEditsWithinTwoSeconds() {
        Computer shop;
        const QString db = backend(shop);
        Program player(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        int playing = player.waitForLine("[Dalvira] playing: demo-song", 40000);
        QVERIFY2(playing >= 0, qPrintable(player.output()));
        const QString removed = playingId(player.line(playing));

        // The owner takes the playing track out of the list that plays now.
        const bool morning = QDateTime::currentDateTimeUtc().addSecs(3 * 3600).time() < QTime(12, 0);
        const QString listId = morning ? "demo-morning" : "demo-evening";
        ToolResult r = tool(db, {"get", "users/demo-owner/playlists/" + listId});
        Json list = Json::parse(r.out.toStdString());
        Json kept = Json::array();
        Json removedEntry;
        for (const auto &entry : list["entries"]) {
            if (QString::fromStdString(entry["item"]["id"].get<std::string>()) != removed)
                kept.push_back(entry);
            else
                removedEntry = entry;
        }
        list["entries"] = kept;
        const int before = player.lineCount();
        QCOMPARE(
            tool(db, {"set", "users/demo-owner/playlists/" + listId, QString::fromStdString(list.dump())}).exitCode, 0);
        playing = player.waitForLine("[Dalvira] playing: ", 2000, before);
        QVERIFY2(playing >= 0, qPrintable(player.output()));
        QVERIFY(playingId(player.line(playing)) != removed);

        // A new plan: one window all day of a new list holding only the removed track.
        removedEntry["startTimeMs"] = 0;
        const Json newList{{"id", "e2e-list"}, {"name", "Yeni Liste"}, {"entries", Json::array({removedEntry})}};
        QCOMPARE(
            tool(db, {"set", "users/demo-owner/playlists/e2e-list", QString::fromStdString(newList.dump())}).exitCode,
            0);
        Json plan = Json::parse(tool(db, {"get", "users/demo-owner/plans/demo-plan"}).out.toStdString());
        plan["allDaysPlaylists"] = Json::array(
            {Json{{"playlist", {{"playlistId", "e2e-list"}}}, {"startTimeMs", 0}, {"durationMs", 24 * 3600 * 1000}}});
        const int beforePlan = player.lineCount();
        QCOMPARE(tool(db, {"set", "users/demo-owner/plans/demo-plan", QString::fromStdString(plan.dump())}).exitCode,
                 0);
        playing = player.waitForLine("[Dalvira] playing: " + removed, 2000, beforePlan);
        QVERIFY2(playing >= 0, qPrintable(player.output()));
    }

    // The owner switches the branch off with the admin tool: the player falls silent and says why; switched
    // on again, the music is back within ten seconds with nobody touching the player.
    void switchedOffBranchFallsSilentAndComesBack() {
        Computer shop;
        const QString db = backend(shop);
        Program player(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(player.waitForLine("[Dalvira] playing: demo-song", 40000) >= 0, qPrintable(player.output()));
        const QString path = "users/demo-owner/branches/demo-branch";
        Json branch = Json::parse(tool(db, {"get", path}).out.toStdString());
        QVERIFY(branch.is_object());

        branch["isActive"] = false;
        int from = player.lineCount();
        QCOMPARE(tool(db, {"set", path, QString::fromStdString(branch.dump())}).exitCode, 0);
        const int silent = player.waitForLine("[Dalvira] silent: Bu şube pasifleştirildi.", 5000, from);
        QVERIFY2(silent >= 0, qPrintable(player.output()));
        QVERIFY2(player.waitForLine("[Dalvira] playing: ", 3000, silent) < 0, qPrintable(player.output()));

        branch["isActive"] = true;
        from = player.lineCount();
        QCOMPARE(tool(db, {"set", path, QString::fromStdString(branch.dump())}).exitCode, 0);
        QVERIFY2(player.waitForLine("[Dalvira] playing: demo-song", 10000, from) >= 0, qPrintable(player.output()));
    }

    void secondComputerIsRefusedAndTakesOverAfterTheFirstDies() {
        Computer first;
        Computer second;
        const QString db = backend(first);
        auto one = std::make_unique<Program>(first, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(one->waitForLine("[Dalvira] playing: ", 40000) >= 0, qPrintable(one->output()));

        auto two = std::make_unique<Program>(second, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(two->waitForLine("[Dalvira] error: " + heldText, 20000) >= 0, qPrintable(two->output()));
        QCOMPARE(two->waitForLine("[Dalvira] playing: ", 0), -1);
        two->signal(SIGTERM);
        QCOMPARE(two->waitForExit(10000), 0);

        // The first computer dies without a word; the second, started again, plays once the backend has
        // noticed (15 s without a heartbeat) and the next registration attempt gets through.
        one->killHard();
        QElapsedTimer waited;
        waited.start();
        two = std::make_unique<Program>(second, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
        QVERIFY2(two->waitForLine("[Dalvira] playing: ", 35000) >= 0, qPrintable(two->output()));
        qInfo() << "the second computer played" << waited.elapsed() << "ms after the first died";
    }

    void sigtermStopsReleasesAndKeepsTheRegistration() {
        Computer shop;
        const QString db = backend(shop);
        {
            Program player(shop, "Dalvira", headlessArgs(db, {"--code", "DEMO-1", "--autostart"}));
            QVERIFY2(player.waitForLine("[Dalvira] playing: ", 40000) >= 0, qPrintable(player.output()));
            QVERIFY(tool(db, {"presence"}).out.contains("demo-branch: held by"));
            player.signal(SIGTERM);
            QCOMPARE(player.waitForExit(15000), 0);
            QVERIFY2(player.waitForLine("[Dalvira] stopped", 0) >= 0, qPrintable(player.output()));
        }
        // The clean-exit operations removed the presence record at once.
        QVERIFY2(tool(db, {"presence"}).out.contains("no branch is held"), qPrintable(tool(db, {"presence"}).out));

        // The registration stayed: without a code the next start is registered and plays.
        {
            Program player(shop, "Dalvira", headlessArgs(db, {"--autostart"}));
            QVERIFY2(player.waitForLine("[Dalvira] registered: Demo Şube", 20000) >= 0, qPrintable(player.output()));
            QVERIFY2(player.waitForLine("[Dalvira] playing: ", 30000) >= 0, qPrintable(player.output()));
            player.signal(SIGINT);
            QCOMPARE(player.waitForExit(15000), 0);
        }

        // The window, offscreen, opens on the player screen with that registration.
        QString folder = QProcessEnvironment::systemEnvironment().value("DALVIRA_SCREENSHOTS");
        if (folder.isEmpty())
            folder = QDir::tempPath() + "/dalvira-screenshots";
        QDir().mkpath(folder);
        const QString shot = QDir(folder).filePath("e2e_window_player.png");
        QFile::remove(shot);
        Program window(shop, "Dalvira", {"--local-cloud", db, "--screenshot", shot});
        QVERIFY2(window.waitForLine("[Dalvira] screen: /player", 20000) >= 0, qPrintable(window.output()));
        QVERIFY2(window.waitForLine("[Dalvira] screenshot: ", 20000) >= 0, qPrintable(window.output()));
        QVERIFY(QFile::exists(shot));
        window.signal(SIGTERM);
        QCOMPARE(window.waitForExit(15000), 0);
    }
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "test_headless.moc"
