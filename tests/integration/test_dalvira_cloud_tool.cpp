// The admin tool against a real database file: the demo data (read back through the player's record readers
// and functions), single-document and node edits, presence, export/import round trip and bad input.

#include "app/model/plan_model.h"
#include "app/model/playlist_model.h"
#include "core/duration.h"
#include "platform/cloud/local/local_cloud.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};
} // namespace

class DalviraCloudToolTest : public QObject {
    Q_OBJECT

    QString db() const { return _dir.filePath("cloud.sqlite"); }

    ToolRun tool(const QStringList &args, int timeoutMs = 30000) {
        QProcess p;
        p.start(QCoreApplication::applicationDirPath() + "/dalvira-cloud", QStringList{"--db", db()} + args);
        ToolRun r;
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            r.err = "timed out";
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    Json document(const QString &path) {
        LocalCloudApp app(db(), _clock);
        auto doc = app.getDocument(path);
        if (!doc)
            qWarning() << "missing document" << path;
        return doc.value_or(Json());
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        const auto first = tool({"demo"}, 120000);
        QVERIFY2(first.exitCode == 0, qPrintable(first.err));
        // A second run replaces what the first wrote.
        {
            LocalCloudApp app(db(), _clock);
            app.setDocument("users/demo-owner/playlists/left-over", Json{{"id", "left-over"}});
        }
        const auto second = tool({"demo"}, 120000);
        QVERIFY2(second.exitCode == 0, qPrintable(second.err));
        QVERIFY2(second.out.contains("DEMO-1"), qPrintable(second.out));
    }

    void demoIsReplacedNotAddedTo() {
        LocalCloudApp app(db(), _clock);
        QVERIFY(!app.getDocument("users/demo-owner/playlists/left-over").has_value());
        QCOMPARE(app.listDocuments("users/demo-owner/playlists/"),
                 QStringList({"users/demo-owner/playlists/demo-evening", "users/demo-owner/playlists/demo-morning"}));
    }

    void demoPlanCoversTheWholeDayThroughTheRecordReaders() {
        const Plan plan = Plan::fromJson(document("users/demo-owner/plans/demo-plan"));
        const QDateTime day(QDate(2026, 12, 16), QTime(0, 0));
        for (int offset = 0; offset < 7; ++offset) {
            const auto option = plan.optionForDate(day.addDays(offset));
            QVERIFY(option.has_value());
            QVERIFY(option->playlists.size() >= 2);
            Duration end{0};
            for (const auto &scheduled : option->playlists) {
                QCOMPARE(scheduled.startTime.count(), end.count()); // windows follow one another
                QVERIFY(scheduled.duration > Duration::zero());
                end = scheduled.startTime + scheduled.duration;
            }
            QCOMPARE(end.count(), Duration(24h).count());
        }

        const auto announcements = plan.scheduledAnnouncementsForDate(day);
        QVERIFY(announcements.size() >= 2);
        QSet<AnnouncementInterruptMode> modes;
        for (const auto &a : announcements) {
            modes.insert(a.mode);
            const Json doc = document("users/demo-owner/announcements/" + a.announcement.announcementId);
            QCOMPARE(doc.value("isActive", false), true);
            QVERIFY(PlaylistTimeUtils::parseDuration(QString::fromStdString(doc["duration"].get<std::string>())) >
                    Duration::zero());
        }
        QVERIFY(modes.contains(AnnouncementInterruptMode::stopAndResume));
        QVERIFY(modes.contains(AnnouncementInterruptMode::duckAndPlay));
        QVERIFY(announcements.first().fireTime < announcements.last().fireTime - 6h); // spread over the day
    }

    void demoPlaylistsAndMediaArePlayable() {
        const Plan plan = Plan::fromJson(document("users/demo-owner/plans/demo-plan"));
        LocalCloudApp app(db(), _clock);
        for (const auto &scheduled : plan.allDaysPlaylists) {
            const Playlist playlist =
                Playlist::fromJson(document("users/demo-owner/playlists/" + scheduled.playlist.playlistId));
            QCOMPARE(playlist.id, scheduled.playlist.playlistId);
            QVERIFY(!playlist.entries.isEmpty());
            Duration expectedStart{0};
            for (const auto &entry : playlist.entries) {
                QCOMPARE(entry.item.type, PlaylistItemType::song);
                QCOMPARE(entry.startTime.count(), expectedStart.count());
                const Duration length = PlaylistTimeUtils::parseDuration(entry.item.duration);
                expectedStart += length;
                const Json song = document("songs/" + entry.item.id);
                QCOMPARE(song.value("isActive", false), true);
                QVERIFY(song["duration"].is_number_integer());
                const auto seconds = song["duration"].get<qint64>();
                QVERIFY2(seconds >= 60 && seconds <= 120, song.dump().c_str());
                QCOMPARE(Duration(std::chrono::seconds(seconds)).count(), length.count());

                const Json answer =
                    runTask(app.functions().call("getSignedSongUrl", Json{{"songId", entry.item.id.toStdString()}}));
                const QUrl url(QString::fromStdString(answer["url"].get<std::string>()));
                QCOMPARE(url.scheme(), QString("file"));
                QVERIFY(QFileInfo(url.toLocalFile()).size() > 10000);
            }
        }
        for (const auto &a : plan.allDaysAnnouncements) {
            const Json answer = runTask(app.functions().call(
                "getSignedAnnouncementUrl",
                Json{{"userId", "demo-owner"}, {"announcementId", a.announcement.announcementId.toStdString()}}));
            QVERIFY(QFileInfo(QUrl(QString::fromStdString(answer["url"].get<std::string>())).toLocalFile()).isFile());
        }
    }

    void demoBranchGlobalSettingsAndRelease() {
        LocalCloudApp app(db(), _clock);
        const Json venue = runTask(app.functions().call("validateBranchCode", Json{{"code", "DEMO-1"}}));
        DALVIRA_COMPARE_JSON(venue, (Json{{"userId", "demo-owner"},
                                          {"branchId", "demo-branch"},
                                          {"branchName", "Demo Şube"},
                                          {"planId", "demo-plan"},
                                          {"planName", "Demo Yayın Planı"},
                                          {"canChangePlaylistSongs", true}}));
        DALVIRA_COMPARE_JSON(document("globalConfig/appSettings"), (Json{{"isUnderMaintain", false}}));
        const Json release = document("appManager/linux");
        DALVIRA_COMPARE_JSON(release["platform"], Json("linux"));
        DALVIRA_COMPARE_JSON(release["isActive"], Json(true));
        DALVIRA_COMPARE_JSON(release["isMandatory"], Json(false));
        QVERIFY(release["version"].is_string());
        QVERIFY(release["downloadUrl"].is_string());
    }

    void editsAndPresence() {
        auto set = tool({"set", "songs/extra", R"({"title": "Ek", "isActive": false})"});
        QCOMPARE(set.exitCode, 0);
        auto get = tool({"get", "songs/extra"});
        QCOMPARE(get.exitCode, 0);
        DALVIRA_COMPARE_JSON(Json::parse(get.out.toStdString()), (Json{{"title", "Ek"}, {"isActive", false}}));
        QCOMPARE(tool({"delete", "songs/extra"}).exitCode, 0);
        QCOMPARE(tool({"get", "songs/extra"}).exitCode, 1);

        QCOMPARE(
            tool({"db-set", "presence/demo-branch",
                  R"({"connected": true, "deviceId": "cihaz-1", "deviceName": "", "since": {".sv": "timestamp"}})"})
                .exitCode,
            0);
        const auto node = tool({"db-get", "presence/demo-branch/since"});
        QVERIFY(Json::parse(node.out.toStdString()).is_number_integer());
        const auto presence = tool({"presence"});
        QCOMPARE(presence.exitCode, 0);
        QVERIFY2(presence.out.contains("demo-branch: held by cihaz-1"), qPrintable(presence.out));
        QCOMPARE(tool({"db-set", "presence/demo-branch", "null"}).exitCode, 0);
        QVERIFY(tool({"presence"}).out.contains("no branch is held"));
    }

    void exportImportRoundTrip() {
        const QString file = _dir.filePath("tree.json");
        QCOMPARE(tool({"export", file}).exitCode, 0);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const Json exported = Json::parse(f.readAll().toStdString());
        QVERIFY(exported["documents"].contains("users/demo-owner/branches/demo-branch"));

        QCOMPARE(tool({"set", "songs/temporary", R"({"a": 1})"}).exitCode, 0);
        QCOMPARE(tool({"db-set", "presence/x", "true"}).exitCode, 0);
        QCOMPARE(tool({"import", file}).exitCode, 0);
        const auto again = tool({"export"});
        QCOMPARE(again.exitCode, 0);
        DALVIRA_COMPARE_JSON(Json::parse(again.out.toStdString()), exported);
    }

    // A document the player could not read is refused with the reader's message and changes nothing; --force
    // writes it anyway, for trying the player against bad data.
    void unreadableDocumentIsRefusedUnlessForced_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("message");
        QTest::newRow("playlist: a number for a duration text")
            << "users/demo-owner/playlists/demo-morning"
            << R"({"id":"demo-morning","entries":[{"item":{"id":"demo-song-1","duration":72},"startTimeMs":0}]})"
            << R"(TypeError: "duration" is not a text)";
        QTest::newRow("playlist without its id") << "users/demo-owner/playlists/demo-morning"
                                                 << R"({"name":"Sabah","entries":[]})"
                                                 << R"(TypeError: "id" is not a text)";
        QTest::newRow("plan: a fraction of a millisecond")
            << "users/demo-owner/plans/demo-plan"
            << R"({"allDaysPlaylists":[{"playlist":{"playlistId":"demo-morning"},"durationMs":1500.0}]})"
            << R"(TypeError: "durationMs" is not an integer)";
        QTest::newRow("plan: a specific date as text") << "users/demo-owner/plans/demo-plan"
                                                       << R"({"specificDate":"2026-12-16"})"
                                                       << R"(TypeError: "specificDate" is not an integer)";
        QTest::newRow("branch: a number for the plan") << "users/demo-owner/branches/demo-branch"
                                                       << R"({"code":"DEMO-1","planId":7})"
                                                       << R"(TypeError: "planId" is not a text)";
        QTest::newRow("announcement: a number for a duration text") << "users/demo-owner/announcements/demo-welcome"
                                                                    << R"({"isActive":true,"duration":12})"
                                                                    << R"(TypeError: "duration" is not a text)";
        QTest::newRow("maintenance flag as text") << "globalConfig/appSettings"
                                                  << R"({"isUnderMaintain":"yes"})"
                                                  << R"(TypeError: "isUnderMaintain" is not a boolean)";
        QTest::newRow("release version a number") << "appManager/linux"
                                                  << R"({"platform":"linux","version":2})"
                                                  << R"(TypeError: "version" is not a text)";
    }
    void unreadableDocumentIsRefusedUnlessForced() {
        QFETCH(QString, path);
        QFETCH(QString, data);
        QFETCH(QString, message);
        const auto before = tool({"export"});

        const auto refused = tool({"set", path, data});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(path + ": " + message), qPrintable(refused.err));
        QCOMPARE(tool({"export"}).out, before.out);

        // The same document inside an import file, among good ones: the whole import is refused.
        Json tree = Json::parse(before.out.toStdString());
        tree["documents"]["songs/brand-new"] = Json{{"title", "Yeni"}, {"duration", 100}};
        tree["documents"][path.toStdString()] = Json::parse(data.toStdString());
        const QString file = _dir.filePath("bad-tree.json");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray::fromStdString(tree.dump()));
        }
        for (const QStringList &import : {QStringList{"import", file}, QStringList{"import", "--merge", file}}) {
            const auto r = tool(import);
            QCOMPARE(r.exitCode, 1);
            QVERIFY2(r.err.contains(path + ": " + message), qPrintable(r.err));
            QCOMPARE(tool({"export"}).out, before.out);
        }

        // --force writes it as given.
        const Json original = document(path);
        const auto forced = tool({"--force", "set", path, data});
        QCOMPARE(forced.exitCode, 0);
        DALVIRA_COMPARE_JSON(document(path), Json::parse(data.toStdString()));
        QCOMPARE(tool({"set", path, QString::fromStdString(original.dump())}).exitCode, 0);
        QCOMPARE(tool({"import", "--force", file}).exitCode, 0);
        DALVIRA_COMPARE_JSON(document(path), Json::parse(data.toStdString()));
        QCOMPARE(tool({"import", "--merge", QStringLiteral("--force"), file}).exitCode, 0);
        QCOMPARE(tool({"set", path, QString::fromStdString(original.dump())}).exitCode, 0);
        QCOMPARE(tool({"delete", "songs/brand-new"}).exitCode, 0);
        QCOMPARE(tool({"export"}).out, before.out);
    }

    void documentsThePlayerReadsAsGivenAreAccepted() {
        // Unknown fields, lenient flags and a path the player never reads pass the check.
        QCOMPARE(tool({"set", "songs/lenient", R"({"isActive":"no","duration":"abc","extra":[1]})"}).exitCode, 0);
        QCOMPARE(tool({"set", "notes/today", R"({"duration":5})"}).exitCode, 0);
        QCOMPARE(tool({"delete", "songs/lenient"}).exitCode, 0);
        QCOMPARE(tool({"delete", "notes/today"}).exitCode, 0);
    }

    void badInputIsRefusedAndChangesNothing_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("document that is not JSON") << QStringList{"set", "songs/x", "{nope"} << 1;
        QTest::newRow("document that is not an object") << QStringList{"set", "songs/x", "[1]"} << 1;
        QTest::newRow("collection path") << QStringList{"get", "songs"} << 1;
        QTest::newRow("empty segment") << QStringList{"set", "songs//x", "{}"} << 1;
        QTest::newRow("missing import file") << QStringList{"import", "/nonexistent/tree.json"} << 1;
        QTest::newRow("malformed import file") << QStringList{"import", "@BAD@"} << 1;
        QTest::newRow("import of the wrong shape") << QStringList{"import", "@SHAPE@"} << 1;
        QTest::newRow("bad node key") << QStringList{"db-set", "presence/a.b", "1"} << 1;
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2;
        QTest::newRow("missing argument") << QStringList{"set", "songs/x"} << 2;
    }
    void badInputIsRefusedAndChangesNothing() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        const QString bad = _dir.filePath("bad.json");
        const QString shape = _dir.filePath("shape.json");
        {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"({"documents": {"songs/a": {"x": 1}}, "database": )");
        }
        {
            QFile f(shape);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"({"documents": {"songs/a": {"x": 1}, "songs": {"x": 2}}})");
        }
        args.replaceInStrings("@BAD@", bad);
        args.replaceInStrings("@SHAPE@", shape);
        const auto before = tool({"export"});
        const auto r = tool(args);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY(!r.err.isEmpty());
        QCOMPARE(tool({"export"}).out, before.out);
    }

private:
    QTemporaryDir _dir;
    FakeClock _clock;
};

QTEST_GUILESS_MAIN(DalviraCloudToolTest)
#include "test_dalvira_cloud_tool.moc"
