// Plan records: JSON forms and the choice of a day's playlists and announcements. Run under several time
// zones (see CMakeLists): the days are the backend's (UTC+03:00), as the stream passes them, whatever the zone.
#include "app/model/plan_model.h"
#include "app/utils/backend_clock.h"

#include <QtTest>

using namespace dalvira;
using namespace std::chrono_literals;

namespace {

// 2026-12-15 is a Tuesday.
const QDate tuesday(2026, 12, 15);

Json playlistRef(const char *id, int startHour) {
    return Json{{"playlist", {{"playlistId", id}, {"playlistName", id}}},
                {"startTimeMs", startHour * 3600000LL},
                {"durationMs", 3600000}};
}

Json announcementRef(const char *id, int hour, const char *mode = "stopAndResume") {
    return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", id}}},
                {"fireTimeMs", hour * 3600000LL},
                {"lengthMs", 30000},
                {"mode", mode}};
}

QStringList playlistIds(const std::optional<PlanDayOption> &option) {
    QStringList ids;
    if (option)
        for (const auto &p : option->playlists)
            ids << p.playlist.playlistId;
    return ids;
}

QStringList announcementIds(const QList<ScheduledAnnouncement> &list) {
    QStringList ids;
    for (const auto &a : list)
        ids << a.announcement.announcementId;
    return ids;
}

Plan fullPlan(QDate specific) {
    Json j;
    j["id"] = "plan1";
    j["name"] = "Gün";
    j["allDaysPlaylists"] = Json::array({playlistRef("every", 9)});
    j["weekDaysPlaylists"] = Json{{"2", Json::array({playlistRef("tuesday", 10)})}};
    j["specificDate"] = backendMidnight(specific).addSecs(13 * 3600).toMSecsSinceEpoch();
    j["specificDatePlaylists"] = Json::array({playlistRef("special", 11)});
    j["allDaysAnnouncements"] = Json::array({announcementRef("a10", 10), announcementRef("a8", 8)});
    j["weekDaysAnnouncements"] = Json{{"2", Json::array({announcementRef("w9", 9, "duckAndPlay")})}};
    j["specificDateAnnouncements"] = Json::array({announcementRef("s7", 7)});
    return Plan::fromJson(j);
}

} // namespace

class PlanModelTest : public QObject {
    Q_OBJECT

private slots:
    void dayChoice_data() {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("playlists");
        QTest::addColumn<QStringList>("announcements");

        // The specific date is the Tuesday itself unless a row says otherwise.
        QTest::newRow("specific beats weekday beats every day")
            << tuesday << "" << QStringList{"special"} << QStringList{"s7", "a8", "w9", "a10"};
        QTest::newRow("weekday without the specific date")
            << tuesday.addDays(7) << "" << QStringList{"tuesday"} << QStringList{"a8", "w9", "a10"};
        QTest::newRow("every day on another weekday")
            << tuesday.addDays(1) << "" << QStringList{"every"} << QStringList{"a8", "a10"};
        QTest::newRow("specific date without playlists falls through")
            << tuesday << R"({"specificDatePlaylists":[]})" << QStringList{"tuesday"}
            << QStringList{"s7", "a8", "w9", "a10"};
        QTest::newRow("empty weekday list falls through to every day")
            << tuesday.addDays(7) << R"({"weekDaysPlaylists":{"2":[]}})" << QStringList{"every"}
            << QStringList{"a8", "w9", "a10"};
        QTest::newRow("no options at all")
            << tuesday
            << R"({"allDaysPlaylists":null,"weekDaysPlaylists":null,"specificDatePlaylists":null,)"
               R"("allDaysAnnouncements":[],"weekDaysAnnouncements":{},"specificDateAnnouncements":[]})"
            << QStringList{} << QStringList{};
    }
    void dayChoice() {
        QFETCH(QDate, day);
        QFETCH(QString, json);
        Json j = fullPlan(tuesday).toJson();
        if (!json.isEmpty())
            j.update(Json::parse(json.toStdString()));
        const Plan plan = Plan::fromJson(j);
        // The time of day of the date passed in is ignored.
        for (QTime t : {QTime(0, 0), QTime(23, 59, 59)}) {
            const QDateTime date(day, t);
            QTEST(playlistIds(plan.optionForDate(date)), "playlists");
            QTEST(announcementIds(plan.scheduledAnnouncementsForDate(date)), "announcements");
        }
    }

    void weekdayKeysReadAsIntegerText() {
        const auto plan = Plan::fromJson(Json::parse(R"({"weekDaysPlaylists":{
            "1":[{"playlist":{"playlistId":"mon"}}],
            "07":[{"playlist":{"playlistId":"sun"}}],
            " 3":[{"playlist":{"playlistId":"wed"}}],
            "8":[{"playlist":{"playlistId":"eight"}}],
            "Mon":[{"playlist":{"playlistId":"dropped"}}],
            "4":null}})"));
        QCOMPARE(plan.weekDaysPlaylists.keys(), (QList<qint64>{1, 3, 7, 8}));
        const QDate monday(2026, 12, 14);
        QCOMPARE(playlistIds(plan.optionForDate(QDateTime(monday, QTime(12, 0)))), QStringList{"mon"});
        QCOMPARE(playlistIds(plan.optionForDate(QDateTime(monday.addDays(2), QTime(12, 0)))), QStringList{"wed"});
        QCOMPARE(playlistIds(plan.optionForDate(QDateTime(monday.addDays(6), QTime(12, 0)))), QStringList{"sun"});
        QVERIFY(!plan.optionForDate(QDateTime(monday.addDays(3), QTime(12, 0))));
    }

    void laterEqualKeyReplacesEarlier() {
        const auto plan = Plan::fromJson(Json::parse(R"({"weekDaysAnnouncements":{
            "1":[{"announcement":{"announcementId":"first"}}],
            "01":[{"announcement":{"announcementId":"second"}}]}})"));
        QCOMPARE(announcementIds(plan.weekDaysAnnouncements.value(1)), QStringList{"second"});
    }

    void modeAndDefaults() {
        const auto plan = Plan::fromJson(Json::parse(R"({"allDaysAnnouncements":[
            {"announcement":{"announcementId":"a"},"mode":"duckAndPlay"},
            {"announcement":{"announcementId":"b"},"mode":"DuckAndPlay"},
            {"announcement":{"announcementId":"c"}},
            {"mode":42}],
            "allDaysPlaylists":[{"startTimeMs":5}]})"));
        const auto &a = plan.allDaysAnnouncements;
        QCOMPARE(a[0].mode, AnnouncementInterruptMode::duckAndPlay);
        QCOMPARE(a[1].mode, AnnouncementInterruptMode::stopAndResume);
        QCOMPARE(a[2].mode, AnnouncementInterruptMode::stopAndResume);
        QCOMPARE(a[3].mode, AnnouncementInterruptMode::stopAndResume);
        QCOMPARE(a[3].announcement, PlanAnnouncementRef{});
        QCOMPARE(plan.allDaysPlaylists[0].playlist, PlanPlaylistRef{});
        QCOMPARE(plan.allDaysPlaylists[0].startTime, Duration(5ms));
        QCOMPARE(plan.id, QString());
        QVERIFY(!plan.specificDate);
    }

    void wrongKindsFailTheWholePlan_data() {
        QTest::addColumn<QString>("json");
        QTest::newRow("fractional duration") << R"({"allDaysPlaylists":[{"durationMs":1500.0}]})";
        QTest::newRow("text start") << R"({"allDaysPlaylists":[{"startTimeMs":"0"}]})";
        QTest::newRow("non-object in list") << R"({"allDaysPlaylists":[1]})";
        QTest::newRow("list is an object") << R"({"allDaysPlaylists":{}})";
        QTest::newRow("weekday value not a list") << R"({"weekDaysPlaylists":{"1":{}}})";
        QTest::newRow("weekday entry not an object") << R"({"weekDaysAnnouncements":{"2":["x"]}})";
        QTest::newRow("weekdays a list") << R"({"weekDaysPlaylists":[]})";
        QTest::newRow("specific date as text") << R"({"specificDate":"2026-12-16"})";
        QTest::newRow("fractional specific date") << R"({"specificDate":1.5})";
        QTest::newRow("name a number") << R"({"name":1})";
        QTest::newRow("playlist ref a list") << R"({"specificDatePlaylists":[{"playlist":[]}]})";
        QTest::newRow("playlist id a number") << R"({"allDaysPlaylists":[{"playlist":{"playlistId":3}}]})";
        QTest::newRow("fractional fire time") << R"({"allDaysAnnouncements":[{"fireTimeMs":0.5}]})";
        QTest::newRow("announcement title a bool")
            << R"({"allDaysAnnouncements":[{"announcement":{"announcementTitle":true}}]})";
    }
    void wrongKindsFailTheWholePlan() {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(TypeError, Plan::fromJson(Json::parse(json.toStdString())));
    }

    void specificDateRange_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("ok");
        QTest::newRow("upper bound") << qint64(8'640'000'000'000'000) << true;
        QTest::newRow("lower bound") << qint64(-8'640'000'000'000'000) << true;
        QTest::newRow("past upper") << qint64(8'640'000'000'000'001) << false;
        QTest::newRow("past lower") << qint64(-8'640'000'000'000'001) << false;
    }
    void specificDateRange() {
        QFETCH(qint64, ms);
        QFETCH(bool, ok);
        const Json j{{"specificDate", ms}};
        if (ok)
            QCOMPARE(Plan::fromJson(j).specificDate->toMSecsSinceEpoch(), ms);
        else
            QVERIFY_THROWS_EXCEPTION(RangeError, Plan::fromJson(j));
    }

    // The specific date is the calendar day the backend's clock shows at that instant, whatever the computer's
    // zone: an owner in Istanbul who picks 15 December gets 15 December in New York and in Tokyo too.
    void specificDateIsTheBackendsCalendarDay_data() {
        QTest::addColumn<QDateTime>("instant");
        QTest::addColumn<QDate>("day");
        const auto at = [](QDate d, QTime t) { return QDateTime(d, t, Qt::OffsetFromUTC, backendUtcOffsetSeconds); };
        QTest::newRow("backend midnight") << at(tuesday, QTime(0, 0)) << tuesday;
        QTest::newRow("just after backend midnight") << at(tuesday, QTime(0, 30)) << tuesday;
        QTest::newRow("late evening") << at(tuesday, QTime(23, 30)) << tuesday;
        QTest::newRow("last millisecond") << at(tuesday, QTime(23, 59, 59, 999)) << tuesday;
        // In New York the clocks change that night; the backend's day does not.
        QTest::newRow("local spring-forward night") << at(QDate(2026, 3, 8), QTime(9, 30)) << QDate(2026, 3, 8);
    }
    void specificDateIsTheBackendsCalendarDay() {
        QFETCH(QDateTime, instant);
        QFETCH(QDate, day);
        const auto plan = Plan::fromJson(Json{{"specificDate", instant.toMSecsSinceEpoch()},
                                              {"specificDatePlaylists", Json::array({playlistRef("special", 11)})},
                                              {"allDaysPlaylists", Json::array({playlistRef("every", 9)})}});
        QCOMPARE(plan.specificDate->offsetFromUtc(), backendUtcOffsetSeconds);
        QCOMPARE(plan.specificDate->date(), day);
        QVERIFY(plan.matchesSpecificDate(backendMidnight(day)));
        QVERIFY(!plan.matchesSpecificDate(backendMidnight(day.addDays(-1))));
        QVERIFY(!plan.matchesSpecificDate(backendMidnight(day.addDays(1))));
        QCOMPARE(playlistIds(plan.optionForDate(backendMidnight(day))), QStringList{"special"});
        QCOMPARE(playlistIds(plan.optionForDate(backendMidnight(day.addDays(1)))), QStringList{"every"});
        QCOMPARE(Plan::fromJson(plan.toJson()).specificDate->toMSecsSinceEpoch(), instant.toMSecsSinceEpoch());
        QVERIFY(!Plan{}.matchesSpecificDate(backendMidnight(day)));
    }

    void roundTrip() {
        const Plan plan = fullPlan(tuesday);
        const Json written = plan.toJson();
        QCOMPARE(Plan::fromJson(written), plan);
        QCOMPARE(written.dump(), Plan::fromJson(written).toJson().dump());
        std::vector<std::string> keys;
        for (auto it = written.begin(); it != written.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"id", "name", "allDaysPlaylists", "weekDaysPlaylists", "specificDate",
                                                 "specificDatePlaylists", "allDaysAnnouncements",
                                                 "weekDaysAnnouncements", "specificDateAnnouncements"}));
        QVERIFY(Plan{}.toJson()["specificDate"].is_null());
    }

    void durationsAreWrittenTruncatedTowardZero() {
        ScheduledAnnouncement a;
        a.fireTime = Duration(-2500);
        a.length = Duration(1999);
        const Json j = a.toJson();
        QCOMPARE(j["fireTimeMs"].get<int64_t>(), -2);
        QCOMPARE(j["lengthMs"].get<int64_t>(), 1);
        QCOMPARE(j["mode"].get<std::string>(), std::string("stopAndResume"));
    }

    void daylightSavingDaysKeepTheirWeekday() {
        // On the days a local clock changes (in New York 2026-03-08 and 2026-11-01, both Sundays) the
        // weekday rules still see a Sunday, at any hour.
        const auto plan =
            Plan::fromJson(Json::parse(R"({"weekDaysPlaylists":{"7":[{"playlist":{"playlistId":"sun"}}]}})"));
        for (QDate d : {QDate(2026, 3, 8), QDate(2026, 11, 1)})
            for (QTime t : {QTime(0, 0), QTime(1, 30), QTime(2, 30), QTime(23, 0)})
                QCOMPARE(playlistIds(plan.optionForDate(QDateTime(d, t))), QStringList{"sun"});
    }
};

QTEST_GUILESS_MAIN(PlanModelTest)
#include "test_plan_model.moc"
