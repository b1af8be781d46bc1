// The registered branch record and its stored text.
#include "app/model/venue_model.h"

#include <QtTest>

using namespace dalvira;

class VenueModelTest : public QObject {
    Q_OBJECT

private slots:
    void storedTextIsCompactOrderedAndKeepsTurkishLetters() {
        const Venue v{"DEMO-1", "u1", "b1", "Kadıköy Şubesi", "p1", "Gün \"Boyu\"", true};
        const QString text = v.toStoredText();
        QCOMPARE(text, QString::fromUtf8("{\"code\":\"DEMO-1\",\"userId\":\"u1\",\"branchId\":\"b1\","
                                         "\"branchName\":\"Kadıköy Şubesi\",\"planId\":\"p1\","
                                         "\"planName\":\"Gün \\\"Boyu\\\"\",\"canChangePlaylistSongs\":true}"));
        QCOMPARE(Venue::fromStoredText(text), v);
    }

    void partialObjectTakesDefaults() {
        const auto v = Venue::fromJson(Json::parse(R"({"code":"X","branchId":"b","extra":1})"));
        QCOMPARE(v, (Venue{"X", "", "b", "", "", "", false}));
        QCOMPARE(Venue::fromJson(Json::parse(R"({"userId":null,"canChangePlaylistSongs":null})")), Venue{});
    }

    void wrongKindsFail_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("flag as text") << R"({"canChangePlaylistSongs":"true"})";
        QTest::newRow("userId a number") << R"({"userId":5})";
        QTest::newRow("flag as number") << R"({"canChangePlaylistSongs":1})";
        QTest::newRow("array root") << R"(["code"])";
    }
    void wrongKindsFail() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(TypeError, Venue::fromStoredText(text));
    }

    // A stored registration whose owner or branch id names no single document is refused, so that it is
    // forgotten instead of addressing a whole collection or every branch's presence record.
    void storedTextWithoutUsableIdsFails_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty branch") << R"({"code":"K","userId":"u1","branchId":""})";
        QTest::newRow("empty owner") << R"({"code":"K","userId":"","branchId":"b1"})";
        QTest::newRow("only a code") << R"({"code":"K"})";
        QTest::newRow("branch naming a path") << R"({"userId":"u1","branchId":"b1/x"})";
        QTest::newRow("owner naming a path") << R"({"userId":"u1/branches","branchId":"b1"})";
        QTest::newRow("branch a presence key cannot hold") << R"({"userId":"u1","branchId":"b#1"})";
        QTest::newRow("branch of dots") << R"({"userId":"u1","branchId":".."})";
    }
    void storedTextWithoutUsableIdsFails() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(RangeError, Venue::fromStoredText(text));
        // The record itself still reads: only the stored registration must name a branch.
        (void)Venue::fromJson(Json::parse(text.toStdString()));
    }

    void storedTextThatIsNotJsonFails() {
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, Venue::fromStoredText(QStringLiteral("{\"code\":")));
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, Venue::fromStoredText(QString()));
        // A number beyond a double is refused by the JSON reader as out of range: still "not JSON" here.
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, Venue::fromStoredText(QStringLiteral("{\"code\":1e400}")));
    }
};

QTEST_GUILESS_MAIN(VenueModelTest)
#include "test_venue_model.moc"
