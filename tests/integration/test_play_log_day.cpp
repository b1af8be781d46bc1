// A morning of a branch written to the proof-of-play log: the real player session and gateway over the in-memory
// backend, scripted players on virtual time, and the real log file. Staff go on air at 09:20, a link fails, a
// track breaks off, a stop-and-resume and a lowered announcement play, staff play two tracks by hand, go back to
// the plan, stop, start again, and the program ends. The log holds exactly one row per item that sounded, with
// the plan's start, the real start and end, where it began and how it ended.
//
// The plan: 09:00-12:00 the playlist m, A (3:00) then B (4:30) in a loop of 7:30, so A is due at 09:15:00,
// 09:22:30, 09:30:00, 09:37:30 and B at 09:18:00, 09:25:30, 09:33:00, 09:40:30. Announcements: an1 at 09:28:00
// stops the music (0:30), an2 at 09:31:00 plays over it (0:20), an3 at 09:34:30 has no media.
#include "platform/play_log/play_log_report.h"
#include "platform/play_log/sqlite_play_log.h"
#include "tests/support/shop.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

constexpr qint64 hourMs = 3600000;

Json announcementAt(const std::string &id, int hour, int minute, int second, int lengthSeconds, bool duck) {
    return Json{{"announcement", {{"announcementId", id}, {"announcementTitle", "Duyuru " + id}}},
                {"fireTimeMs", qint64(hour) * hourMs + qint64(minute) * 60000 + second * 1000},
                {"lengthMs", lengthSeconds * 1000},
                {"mode", duck ? "duckAndPlay" : "stopAndResume"}};
}

ShopOptions morning() {
    ShopOptions o;
    o.registered = true;
    o.windows = {ShopWindow{"m", 9, 3}};
    return o;
}

// A row as the test compares it: times of day only, the day is the 16th throughout.
QString line(const play_log::Row &r) {
    auto at = [](const QDateTime &t) { return t.isValid() ? t.toString(QStringLiteral("HH:mm:ss")) : QString(); };
    const QStringList f = play_log::fields(r);
    return QStringList{r.itemId, f[4], f[5], at(r.plannedStart), at(r.start), at(r.end), f[9], f[10], r.error}.join(
        QStringLiteral(" | "));
}

} // namespace

class PlayLogDayTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 3 * 3600); }

    void theLogHoldsWhatSoundedAndHowItEnded() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("play-log.sqlite"));
        QStringList reports;
        play_log::SqlitePlayLog log(file, [&](const QString &m) { reports << m; });

        Shop shop(morning());
        Json plan{{"id", "p1"},
                  {"allDaysPlaylists", Json::array({Shop::windowJson(ShopWindow{"m", 9, 3})})},
                  {"allDaysAnnouncements",
                   Json::array({announcementAt("an1", 9, 28, 0, 30, false), announcementAt("an2", 9, 31, 0, 20, true),
                                announcementAt("an3", 9, 34, 30, 20, true)})}};
        shop.cloud.setDocument("users/u1/plans/p1", plan);
        for (const char *id : {"an1", "an2", "an3"})
            shop.cloud.setDocument(QStringLiteral("users/u1/announcements/") + id, Json::object());
        shop.missing = {QStringLiteral("an3")};
        shop.playLog = &log;
        shop.session =
            std::make_unique<PlayerSession>(shop.source, shop.venueVm, shop.platform(), *shop.venueVm.venue());
        shop.settle();
        auto at = [&](int minute, int second) {
            const QDateTime when(QDate(2026, 12, 16), QTime(9, minute, second));
            shop.advance(std::chrono::milliseconds(shop.clock.now().msecsTo(when)));
        };
        auto completes = [&](int player) {
            shop.players.player(player)->emitCompletion();
            shop.settle();
        };

        // On air in the middle of B; A's link then fails once, so B plays again in its place from its start.
        shop.missing << QStringLiteral("A");
        shop.session->goOnAir();
        shop.settle();
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        at(22, 30);
        completes(0);
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        shop.missing.remove(QStringLiteral("A"));
        // The stand-in ends in the middle of B's next turn: the plan is joined there.
        at(27, 0);
        completes(0);
        // an1 stops the music and gives the player back at its end; the plan is joined again.
        at(28, 0);
        QCOMPARE(shop.playing(), QStringLiteral("an1"));
        at(28, 30);
        completes(0);
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        at(30, 0);
        completes(0);
        QCOMPARE(shop.playing(), QStringLiteral("A"));
        // an2 plays on the second player over A.
        at(31, 20);
        completes(1);
        // A's file breaks off: B follows at once, ahead of its turn at 09:33:00, until staff take over.
        at(32, 0);
        shop.main().emitFailure(QStringLiteral("bozuk dosya"));
        shop.settle();
        QCOMPARE(shop.playing(), QStringLiteral("B"));
        // an3 has no media: it could not begin.
        at(35, 0);
        // Staff play by hand: A, then B instead, which plays to its end.
        run(shop, shop.session->setMode(PlayerMode::manual));
        run(shop, shop.session->playManualAt(0));
        at(36, 0);
        run(shop, shop.session->playManualAt(1));
        at(40, 30);
        completes(0);
        // Back to the plan, joined 30 s into B; staff stop it, then start again 2:30 into B.
        at(41, 0);
        run(shop, shop.session->setMode(PlayerMode::scheduled));
        at(42, 0);
        run(shop, shop.session->goOffAir());
        at(43, 0);
        shop.session->goOnAir();
        shop.settle();
        // The program ends.
        at(43, 10);
        run(shop, shop.session->shutdown(play_log::Ending::interrupted));

        log.flush();
        QStringList rows;
        for (const auto &r : play_log::readPlayLog(file, {}))
            rows << line(r);
        const QStringList expected{
            "B | şarkı | planlı | 09:18:00 | 09:20:00 | 09:22:30 | 0:02:00 | tamamlandı | ",
            "B | şarkı | planlı |  | 09:22:30 | 09:27:00 | 0:00:00 | tamamlandı | ",
            "B | şarkı | planlı | 09:25:30 | 09:27:00 | 09:28:00 | 0:01:30 | plan kesti | ",
            "an1 | anons | planlı | 09:28:00 | 09:28:00 | 09:28:30 | 0:00:00 | tamamlandı | ",
            "B | şarkı | planlı | 09:25:30 | 09:28:30 | 09:30:00 | 0:03:00 | tamamlandı | ",
            "A | şarkı | planlı | 09:30:00 | 09:30:00 | 09:32:00 | 0:00:00 | hata | bozuk dosya",
            "an2 | anons | planlı | 09:31:00 | 09:31:00 | 09:31:20 | 0:00:00 | tamamlandı | ",
            "B | şarkı | planlı | 09:33:00 | 09:32:00 | 09:35:00 | 0:00:00 | personel durdurdu | ",
            "an3 | anons | planlı | 09:34:30 | 09:34:30 | 09:34:30 | 0:00:00 | hata | Oynatma linki alınamadı.",
            "A | şarkı | manuel |  | 09:35:00 | 09:36:00 | 0:00:00 | personel durdurdu | ",
            "B | şarkı | manuel |  | 09:36:00 | 09:40:30 | 0:00:00 | tamamlandı | ",
            "B | şarkı | planlı | 09:40:30 | 09:41:00 | 09:42:00 | 0:00:30 | personel durdurdu | ",
            "B | şarkı | planlı | 09:40:30 | 09:43:00 | 09:43:10 | 0:02:30 | yarıda kaldı | ",
        };
        if (rows != expected)
            qInfo().noquote() << "rows:\n" + rows.join('\n');
        QCOMPARE(rows, expected);
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join('\n')));
    }

private:
    template <typename T> static void run(Shop &shop, QCoro::Task<T> task) {
        shop.run(std::move(task));
        shop.settle();
    }
};

QTEST_GUILESS_MAIN(PlayLogDayTest)
#include "test_play_log_day.moc"
