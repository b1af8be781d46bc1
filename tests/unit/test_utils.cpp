// Integer text, duration text, strict JSON readers, the diagnostic duration form and startDetached.
#include "app/utils/player_log.h"
#include "core/async.h"
#include "core/duration.h"
#include "core/integer_text.h"
#include "core/json_read.h"
#include "tests/support/run_task.h"

#include <QtTest>

#include <limits>

using namespace dalvira;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<QString>)

class UtilsTest : public QObject {
    Q_OBJECT

private slots:
    void integerText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isInteger");
        QTest::addColumn<qint64>("value");
        QTest::newRow("plain") << "42" << true << qint64(42);
        QTest::newRow("blanks around") << "  7 \t" << true << qint64(7);
        QTest::newRow("plus") << "+5" << true << qint64(5);
        QTest::newRow("minus") << "-12" << true << qint64(-12);
        QTest::newRow("leading zeros") << "007" << true << qint64(7);
        QTest::newRow("hex") << "0x10" << true << qint64(16);
        QTest::newRow("hex upper") << "0XfF" << true << qint64(255);
        QTest::newRow("negative hex") << "-0x10" << true << qint64(-16);
        QTest::newRow("int64 max") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
        QTest::newRow("int64 min") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
        QTest::newRow("one past max") << "9223372036854775808" << false << qint64(0);
        QTest::newRow("huge hex") << "0x1ffffffffffffffff" << false << qint64(0);
        QTest::newRow("empty") << "" << false << qint64(0);
        QTest::newRow("blank") << "   " << false << qint64(0);
        QTest::newRow("fraction") << "1.5" << false << qint64(0);
        QTest::newRow("trailing letter") << "3a" << false << qint64(0);
        QTest::newRow("inner blank") << "1 2" << false << qint64(0);
        QTest::newRow("sign alone") << "-" << false << qint64(0);
        QTest::newRow("hex prefix alone") << "0x" << false << qint64(0);
        QTest::newRow("double sign") << "--1" << false << qint64(0);
        QTest::newRow("hex digit in decimal") << "1f" << false << qint64(0);
        QTest::newRow("weekday name") << "Mon" << false << qint64(0);
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0663") << false << qint64(0);
    }
    void integerText() {
        QFETCH(QString, text);
        QFETCH(bool, isInteger);
        QFETCH(qint64, value);
        const auto parsed = utils::parseIntegerText(text);
        QCOMPARE(parsed.has_value(), isInteger);
        if (isInteger)
            QCOMPARE(*parsed, value);
    }

    void parseDuration_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("absent") << std::optional<QString>() << qint64(0);
        QTest::newRow("empty") << std::optional<QString>("") << qint64(0);
        QTest::newRow("three blanks") << std::optional<QString>("   ") << qint64(0);
        QTest::newRow("seconds") << std::optional<QString>("45") << qint64(45);
        QTest::newRow("m:ss") << std::optional<QString>("3:07") << qint64(187);
        QTest::newRow("with spaces") << std::optional<QString>("  3 : 07  ") << qint64(187);
        QTest::newRow("h:mm:ss") << std::optional<QString>("1:02:03") << qint64(3723);
        QTest::newRow("four fields") << std::optional<QString>("1:2:3:4") << qint64(0);
        QTest::newRow("letter field") << std::optional<QString>("a:30") << qint64(30);
        QTest::newRow("empty field") << std::optional<QString>("3:") << qint64(180);
        QTest::newRow("lone colon") << std::optional<QString>(":") << qint64(0);
        QTest::newRow("over range") << std::optional<QString>("1:75") << qint64(135);
        QTest::newRow("negative") << std::optional<QString>("-1:30") << qint64(-30);
        QTest::newRow("plus") << std::optional<QString>("+2:00") << qint64(120);
        QTest::newRow("hex") << std::optional<QString>("0x10") << qint64(16);
        QTest::newRow("fraction") << std::optional<QString>("1.5") << qint64(0);
        QTest::newRow("long hours") << std::optional<QString>("25:00:00") << qint64(90000);
    }
    void parseDuration() {
        QFETCH(std::optional<QString>, text);
        QFETCH(qint64, seconds);
        QCOMPARE(PlaylistTimeUtils::parseDuration(text).count(), seconds * 1000000);
    }

    void parseDurationNeverOverflowsIntoACrash() {
        // Absurd lengths give some value; the point is that nothing traps (the sanitizer build checks it).
        PlaylistTimeUtils::parseDuration(QStringLiteral("9223372036854775807:9223372036854775807:1"));
        PlaylistTimeUtils::parseDuration(QStringLiteral("-9223372036854775808"));
    }

    void formatLength_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0:00";
        QTest::newRow("just under a minute") << qint64(59'999'000) << "0:59";
        QTest::newRow("61 s") << qint64(61'000'000) << "1:01";
        QTest::newRow("599 s") << qint64(599'000'000) << "9:59";
        QTest::newRow("3599 s") << qint64(3'599'000'000) << "59:59";
        QTest::newRow("one hour") << qint64(3'600'000'000) << "1:00:00";
        QTest::newRow("3725 s") << qint64(3'725'000'000) << "1:02:05";
        QTest::newRow("25 hours") << qint64(90'000'000'000) << "25:00:00";
    }
    void formatLength() {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(PlaylistTimeUtils::formatLength(Duration(micros)), text);
    }

    void formatThenParseKeepsWholeSeconds() {
        for (qint64 s : {0LL, 1LL, 59LL, 60LL, 61LL, 3599LL, 3600LL, 3601LL, 86399LL, 90000LL, 360000LL}) {
            const auto text = PlaylistTimeUtils::formatLength(std::chrono::seconds(s) + 400ms);
            QCOMPARE(PlaylistTimeUtils::parseDuration(text), Duration(std::chrono::seconds(s)));
        }
    }

    void two_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "00";
        QTest::newRow("7") << qint64(7) << "07";
        QTest::newRow("42") << qint64(42) << "42";
        QTest::newRow("123") << qint64(123) << "123";
    }
    void two() {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(PlaylistTimeUtils::twoDigits(n), text);
    }

    void strictReaders() {
        const Json j = Json::parse(R"({"s":"x","i":1500,"f":1500.0,"b":true,"n":null,"o":{},"a":[],
                                       "big":18446744073709551615,"neg":-3})");
        QCOMPARE(json::readString(j, "s", "d"), QStringLiteral("x"));
        QCOMPARE(json::readString(j, "missing", "d"), QStringLiteral("d"));
        QCOMPARE(json::readString(j, "n", "d"), QStringLiteral("d"));
        QCOMPARE(json::readInt(j, "i", 0), 1500);
        QCOMPARE(json::readInt(j, "neg", 0), -3);
        QCOMPARE(json::readBool(j, "b", false), true);
        QVERIFY(json::readObject(j, "o"));
        QVERIFY(!json::readObject(j, "n"));
        QVERIFY(json::readArray(j, "a"));

        // Wrong kinds name their key.
        try {
            json::readInt(j, "f", 0);
            QFAIL("1500.0 accepted as an integer");
        } catch (const TypeError &e) {
            QCOMPARE(e.key(), std::string("f"));
        }
        QVERIFY_THROWS_EXCEPTION(TypeError, json::readInt(j, "big", 0));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::readString(j, "i", ""));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::readBool(j, "s", false));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::readObject(j, "a"));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::readArray(j, "o"));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::requireString(j, "missing"));
        QVERIFY_THROWS_EXCEPTION(TypeError, json::requireObject(Json::array(), "root"));
    }

    void millisOutsideMicrosecondRangeIsARangeError() {
        const Json j = Json::parse(R"({"ok":-1500,"huge":9223372036854776})");
        QCOMPARE(json::readMillis(j, "ok", 0), Duration(-1'500'000));
        QVERIFY_THROWS_EXCEPTION(RangeError, json::readMillis(j, "huge", 0));
    }

    void diagnosticDuration_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("two minutes") << qint64(120'000'000) << "0:02:00.000000";
        QTest::newRow("zero") << qint64(0) << "0:00:00.000000";
        QTest::newRow("fraction") << qint64(3'723'000'042) << "1:02:03.000042";
        QTest::newRow("many hours") << qint64(100LL * 3600 * 1'000'000) << "100:00:00.000000";
        QTest::newRow("negative") << qint64(-1'500'000) << "-0:00:01.500000";
        QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << "-2562047788:00:54.775808";
    }
    void diagnosticDuration() {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(formatDiagnosticDuration(Duration(micros)), text);
    }

    void playerLogPrefixesEveryLine() {
        QStringList lines;
        LineSink sink = [&lines](const QString &l) { lines << l; };
        playerLog(sink, QStringLiteral("Now playing: x"));
        QCOMPARE(lines, QStringList{QStringLiteral("[Player] Now playing: x")});
    }

    void startDetachedLogsInsteadOfLosing() {
        // The task fails after a wait; the failure must reach the log, not vanish or crash.
        bool ran = false;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("background task probe failed: boom"));
        utils::startDetached(
            [](bool *flag) -> QCoro::Task<int> {
                *flag = true;
                throw std::runtime_error("boom");
                co_return 0;
            }(&ran),
            QStringLiteral("probe"));
        QVERIFY(ran);
    }
};

QTEST_GUILESS_MAIN(UtilsTest)
#include "test_utils.moc"
