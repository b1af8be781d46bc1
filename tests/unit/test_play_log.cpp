// The proof-of-play log over a real SQLite file in a temporary folder: entries reach the file in batches, old rows
// go after 90 days, rows a killed run left open are closed, a log that cannot be written is reported once while
// its rows wait in memory; and the report for people: the command line's dates, the CSV and the date range.
#include "platform/play_log/play_log_report.h"
#include "platform/play_log/sqlite_play_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace dalvira;
using namespace dalvira::play_log;
using namespace std::chrono_literals;

namespace {

// Wednesday 16 December 2026, 12:00 in the backend's zone.
const QDateTime noon = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::OffsetFromUTC, 3 * 3600);

Start song(const QString &id, const QDateTime &at, const QString &title = QString()) {
    Start s;
    s.branchId = QStringLiteral("b1");
    s.branchName = QStringLiteral("Kadıköy Şubesi");
    s.itemId = id;
    s.title = title.isEmpty() ? QStringLiteral("Parça ") + id : title;
    s.start = at;
    return s;
}

SqlitePlayLog::Options quiet() {
    SqlitePlayLog::Options o;
    o.flushInterval = std::chrono::hours(1); // only flush() writes
    o.now = [] { return noon; };
    return o;
}

QStringList ids(const QList<Row> &rows) {
    QStringList out;
    for (const auto &r : rows)
        out << r.itemId;
    return out;
}

Row row(const QString &id, const QString &title) {
    Row r;
    r.branchId = QStringLiteral("b1");
    r.branchName = QStringLiteral("Kadıköy Şubesi");
    r.itemId = id;
    r.title = title;
    r.kind = QStringLiteral("song");
    r.mode = QStringLiteral("scheduled");
    r.start = QDateTime(QDate(2026, 12, 16), QTime(9, 18));
    r.end = QDateTime(QDate(2026, 12, 16), QTime(9, 22, 30));
    r.joinedMs = 120500;
    r.ending = QStringLiteral("completed");
    return r;
}

} // namespace

class PlayLogTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    int _n = 0;
    QString freshFile() { return _dir.filePath(QStringLiteral("log%1/play-log.sqlite").arg(++_n)); }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // ---- the writer

    void entriesWaitInMemoryAndAreWrittenInOneBatch() {
        const QString file = freshFile();
        QStringList reports;
        SqlitePlayLog log(
            file, [&](const QString &m) { reports << m; }, quiet());
        log.flush();
        const int before = log.batchesWritten();

        const EntryId a = log.begin(song(QStringLiteral("A"), noon));
        Start announcement = song(QStringLiteral("an1"), noon.addSecs(60), QStringLiteral("Kampanya; İndirim"));
        announcement.kind = Kind::announcement;
        announcement.plannedStart = noon.addSecs(59);
        const EntryId b = log.begin(announcement);
        Start manual = song(QStringLiteral("C"), noon.addSecs(120));
        manual.mode = Mode::manual;
        manual.joinedAt = 95500ms;
        log.begin(manual);
        log.end(a, noon.addSecs(60), Ending::cut);
        log.end(b, noon.addSecs(80), Ending::failed, QStringLiteral("ses kartı yok"));
        // Nothing reached the file yet.
        QCOMPARE(readPlayLog(file, {}).size(), 0);

        log.flush();
        QCOMPARE(log.batchesWritten(), before + 1);
        const QList<Row> rows = readPlayLog(file, {});
        QCOMPARE(ids(rows), (QStringList{"A", "an1", "C"}));
        QCOMPARE(rows[0].ending, QStringLiteral("cut"));
        QCOMPARE(rows[0].end, noon.addSecs(60));
        QVERIFY(!rows[0].plannedStart.isValid());
        QCOMPARE(rows[1].kind, QStringLiteral("announcement"));
        QCOMPARE(rows[1].title, QStringLiteral("Kampanya; İndirim"));
        QCOMPARE(rows[1].plannedStart, noon.addSecs(59));
        QCOMPARE(rows[1].ending, QStringLiteral("failed"));
        QCOMPARE(rows[1].error, QStringLiteral("ses kartı yok"));
        QCOMPARE(rows[2].mode, QStringLiteral("manual"));
        QCOMPARE(rows[2].joinedMs, 95500);
        QVERIFY2(rows[2].ending.isEmpty(), "still sounding");
        QVERIFY(!rows[2].end.isValid());
        QCOMPARE(rows[2].branchName, QStringLiteral("Kadıköy Şubesi"));
        QVERIFY(reports.isEmpty());
    }

    void theEndOfAnEntryWrittenEarlierIsWrittenLater() {
        const QString file = freshFile();
        SqlitePlayLog log(
            file, [](const QString &) {}, quiet());
        const EntryId a = log.begin(song(QStringLiteral("A"), noon));
        log.flush();
        QVERIFY(readPlayLog(file, {}).value(0).ending.isEmpty());
        log.end(a, noon.addSecs(180), Ending::completed);
        log.flush();
        const QList<Row> rows = readPlayLog(file, {});
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].ending, QStringLiteral("completed"));
        QCOMPARE(rows[0].end, noon.addSecs(180));
    }

    void destroyingTheLogWritesWhatIsInMemory() {
        const QString file = freshFile();
        {
            SqlitePlayLog log(
                file, [](const QString &) {}, quiet());
            log.end(log.begin(song(QStringLiteral("A"), noon)), noon.addSecs(5), Ending::interrupted);
        }
        QCOMPARE(readPlayLog(file, {}).value(0).ending, QStringLiteral("interrupted"));
    }

    void rowsOlderThanNinetyDaysGo() {
        const QString file = freshFile();
        SqlitePlayLog log(
            file, [](const QString &) {}, quiet());
        log.begin(song(QStringLiteral("91 days"), noon.addDays(-91)));
        log.begin(song(QStringLiteral("90 days and a second"), noon.addDays(-90).addSecs(-1)));
        log.begin(song(QStringLiteral("90 days less a second"), noon.addDays(-90).addSecs(1)));
        log.begin(song(QStringLiteral("today"), noon));
        log.flush();
        QCOMPARE(ids(readPlayLog(file, {})), (QStringList{"90 days less a second", "today"}));
    }

    // A run that was killed left its entry open: the next run closes it, its end unknown, and leaves its own alone.
    void entriesAKilledRunLeftOpenAreClosedAtTheNextStart() {
        const QString file = freshFile();
        {
            SqlitePlayLog first(
                file, [](const QString &) {}, quiet());
            first.begin(song(QStringLiteral("A"), noon));
        }
        QVERIFY(readPlayLog(file, {}).value(0).ending.isEmpty());
        SqlitePlayLog second(
            file, [](const QString &) {}, quiet());
        second.begin(song(QStringLiteral("B"), noon.addSecs(10)));
        second.flush();
        const QList<Row> rows = readPlayLog(file, {});
        QCOMPARE(ids(rows), (QStringList{"A", "B"}));
        QCOMPARE(rows[0].ending, QStringLiteral("interrupted"));
        QVERIFY(!rows[0].end.isValid());
        QVERIFY(rows[1].ending.isEmpty());
    }

    void aLogThatCannotBeWrittenIsReportedOnceAndItsNewestRowsWait_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("a folder where the file should be") << "folder";
        QTest::newRow("a file that is not a database") << "garbage";
        QTest::newRow("a folder that cannot be written") << "read-only";
    }
    void aLogThatCannotBeWrittenIsReportedOnceAndItsNewestRowsWait() {
        QFETCH(QString, fault);
        const QString file = freshFile();
        const QString folder = QFileInfo(file).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (fault == "folder") {
            QVERIFY(QDir().mkpath(file));
        } else if (fault == "garbage") {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        } else {
            if (::geteuid() == 0)
                QSKIP("root writes into any folder");
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        auto repair = [&] {
            if (fault == "folder")
                QVERIFY(QDir(file).removeRecursively());
            else if (fault == "garbage")
                QVERIFY(QFile::remove(file));
            else
                QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        };

        QStringList reports;
        SqlitePlayLog::Options options = quiet();
        options.memoryCap = 3;
        SqlitePlayLog log(
            file, [&](const QString &m) { reports << m; }, options);
        for (const char *id : {"A", "B", "C", "D", "E"}) {
            log.end(log.begin(song(QString::fromLatin1(id), noon)), noon.addSecs(1), Ending::completed);
            log.flush();
        }
        QCoreApplication::processEvents(); // the report comes to this thread
        if (reports.size() != 1)
            repair();
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].contains(file), qPrintable(reports[0]));

        repair();
        log.flush();
        QCoreApplication::processEvents();
        QCOMPARE(ids(readPlayLog(file, {})), (QStringList{"C", "D", "E"}));
        QCOMPARE(reports.size(), 1);
    }

    // ---- the report

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::addColumn<bool>("csv");
        QTest::addColumn<bool>("error");
        QTest::newRow("everything") << QStringList{"--play-log"} << ""
                                    << "" << false << false;
        QTest::newRow("range and csv") << QStringList{"--play-log", "--since", "2026-12-01", "--until=2026-12-16",
                                                      "--csv"}
                                       << "2026-12-01"
                                       << "2026-12-16" << true << false;
        QTest::newRow("one day") << QStringList{"--play-log", "--since=2026-12-16", "--until", "2026-12-16"}
                                 << "2026-12-16"
                                 << "2026-12-16" << false << false;
        QTest::newRow("no such day") << QStringList{"--play-log", "--since", "2026-02-30"} << ""
                                     << "" << false << true;
        QTest::newRow("Turkish order") << QStringList{"--play-log", "--until", "16.12.2026"} << ""
                                       << "" << false << true;
        QTest::newRow("short fields") << QStringList{"--play-log", "--since", "2026-1-5"} << ""
                                      << "" << false << true;
        QTest::newRow("no date") << QStringList{"--play-log", "--since"} << ""
                                 << "" << false << true;
        QTest::newRow("ends before it begins")
            << QStringList{"--play-log", "--since", "2026-12-16", "--until", "2026-12-15"} << ""
            << "" << false << true;
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, since);
        QFETCH(QString, until);
        QFETCH(bool, csv);
        QFETCH(bool, error);
        const PlayLogRequest r = parsePlayLogArguments(QStringList{"Dalvira"} + arguments);
        QCOMPARE(r.error.has_value(), error);
        if (error) {
            QVERIFY2(r.error->contains(QStringLiteral("tarih")), qPrintable(*r.error));
            return;
        }
        QCOMPARE(r.range.since ? r.range.since->toString(Qt::ISODate) : QString(), since);
        QCOMPARE(r.range.until ? r.range.until->toString(Qt::ISODate) : QString(), until);
        QCOMPARE(r.csv, csv);
    }

    void csvKeepsTurkishLettersAndQuotesWhatNeedsIt_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("Turkish letters") << QStringLiteral("Çığ Öğüş İŞ") << QByteArray("Çığ Öğüş İŞ");
        QTest::newRow("separator") << QStringLiteral("Günaydın; İyi Alışverişler")
                                   << QByteArray("\"Günaydın; İyi Alışverişler\"");
        QTest::newRow("quote") << QStringLiteral("Ali \"Usta\"") << QByteArray("\"Ali \"\"Usta\"\"\"");
        QTest::newRow("line break") << QStringLiteral("İki\nsatır") << QByteArray("\"İki\nsatır\"");
        QTest::newRow("comma stays bare") << QStringLiteral("Bir, iki") << QByteArray("Bir, iki");
    }
    void csvKeepsTurkishLettersAndQuotesWhatNeedsIt() {
        QFETCH(QString, title);
        QFETCH(QByteArray, field);
        const QByteArray csv = toCsv({row(QStringLiteral("A"), title)});
        QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
        const QByteArray body = csv.mid(3);
        const QByteArray header = "Şube;Şube kimliği;Öğe kimliği;Başlık;Tür;Mod;Planlanan başlangıç;Başlangıç;Bitiş;"
                                  "Başladığı yer;Sonuç;Hata\r\n";
        QVERIFY2(body.startsWith(header), body.constData());
        const QByteArray expected = "Kadıköy Şubesi;b1;A;" + field +
                                    ";şarkı;planlı;;2026-12-16 09:18:00;2026-12-16 09:22:30;0:02:00;tamamlandı;\r\n";
        QCOMPARE(body.mid(header.size()), expected);
    }

    void theTableKeepsEachRowOnOneLine() {
        const QString table = toTable(
            {row(QStringLiteral("A"), QStringLiteral("İki\nsatır")), row(QStringLiteral("B"), QStringLiteral("Üç"))});
        const QStringList lines = table.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[1].contains(QStringLiteral("İki satır")));
        // The columns line up: the start time stands at the same place on every row.
        QCOMPARE(lines[1].indexOf(QStringLiteral("2026-12-16 09:18:00")),
                 lines[2].indexOf(QStringLiteral("2026-12-16 09:18:00")));
    }

    // The range goes by the computer's local date of the real start (TZ=Europe/Istanbul), both ends included.
    void datesSelectByTheLocalDayOfTheStart() {
        const QString file = freshFile();
        SqlitePlayLog log(
            file, [](const QString &) {}, quiet());
        const QDateTime midnight = QDateTime(QDate(2026, 12, 16), QTime(0, 0)); // local
        log.begin(song(QStringLiteral("15th last second"), midnight.addSecs(-1)));
        log.begin(song(QStringLiteral("16th first second"), midnight));
        log.begin(song(QStringLiteral("16th last second"), midnight.addDays(1).addSecs(-1)));
        log.begin(song(QStringLiteral("17th"), midnight.addDays(1)));
        log.flush();
        const QDate day(2026, 12, 16);
        QCOMPARE(ids(readPlayLog(file, {day, day})), (QStringList{"16th first second", "16th last second"}));
        QCOMPARE(ids(readPlayLog(file, {day, std::nullopt})),
                 (QStringList{"16th first second", "16th last second", "17th"}));
        QCOMPARE(ids(readPlayLog(file, {std::nullopt, day})),
                 (QStringList{"15th last second", "16th first second", "16th last second"}));
        QCOMPARE(readPlayLog(_dir.filePath(QStringLiteral("none.sqlite")), {}).size(), 0);
    }
};

QTEST_GUILESS_MAIN(PlayLogTest)
#include "test_play_log.moc"
