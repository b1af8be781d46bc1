// Reading and writing playlists and media items.
#include "app/model/playlist_model.h"

#include <QtTest>

using namespace dalvira;

// Checks that PlaylistMediaItem and Playlist read JSON with defaults, refuse values of the wrong
// kind with TypeError, and write back exactly the text they read.
class PlaylistModelTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives an item as JSON and the fields it must read to; a title or duration that is
    // absent or null reads as "" and "0:00", and the type counts as an announcement only for the
    // exact text "announcement".
    void mediaItem_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<bool>("announcement");
        QTest::newRow("complete") << R"({"id":"a","title":"Şarkı","duration":"3:07","type":"announcement"})"
                                  << "a"
                                  << "Şarkı"
                                  << "3:07" << true;
        QTest::newRow("defaults") << R"({"id":"a"})"
                                  << "a"
                                  << ""
                                  << "0:00" << false;
        QTest::newRow("nulls") << R"({"id":"a","title":null,"duration":null,"type":null})"
                               << "a"
                               << ""
                               << "0:00" << false;
        // The type text is matched case-sensitively, so "Announcement" falls back to a
        // non-announcement item.
        QTest::newRow("capital type") << R"({"id":"a","type":"Announcement"})"
                                      << "a"
                                      << ""
                                      << "0:00" << false;
        // A type that is not text is not refused here, unlike a numeric title or duration in the
        // playlist rows below; it simply reads as a non-announcement.
        QTest::newRow("type of another kind") << R"({"id":"a","type":7})"
                                              << "a"
                                              << ""
                                              << "0:00" << false;
        QTest::newRow("song") << R"({"id":"a","type":"song"})"
                              << "a"
                              << ""
                              << "0:00" << false;
    }
    void mediaItem() {
        QFETCH(QString, json);
        const auto item = PlaylistMediaItem::fromJson(Json::parse(json.toStdString()));
        QTEST(item.id, "id");
        QTEST(item.title, "title");
        QTEST(item.duration, "duration");
        // The type enum is reduced to a bool so it can be checked against the announcement column.
        QTEST(item.type == PlaylistItemType::announcement, "announcement");
    }

    // One wrong kind anywhere, at any depth, makes Playlist::fromJson throw TypeError for the
    // whole playlist; no row expects a bad entry to be skipped.
    void wrongKindsFailTheWholePlaylist_data() {
        QTest::addColumn<QString>("json");
        QTest::newRow("item without id") << R"({"id":"p","entries":[{"item":{"title":"x"}}]})";
        QTest::newRow("numeric id") << R"({"id":"p","entries":[{"item":{"id":5}}]})";
        QTest::newRow("numeric title") << R"({"id":"p","entries":[{"item":{"id":"a","title":1}}]})";
        QTest::newRow("numeric duration") << R"({"id":"p","entries":[{"item":{"id":"a","duration":187}}]})";
        // startTimeMs must be an integer in the JSON; 1500.0 is refused even though its value is
        // whole.
        QTest::newRow("fractional start") << R"({"id":"p","entries":[{"item":{"id":"a"},"startTimeMs":1500.0}]})";
        QTest::newRow("text start") << R"({"id":"p","entries":[{"item":{"id":"a"},"startTimeMs":"1500"}]})";
        QTest::newRow("entry without item") << R"({"id":"p","entries":[{"startTimeMs":0}]})";
        QTest::newRow("item is a list") << R"({"id":"p","entries":[{"item":[]}]})";
        // A bad entry still fails the playlist when a good entry comes before it.
        QTest::newRow("entry not an object") << R"({"id":"p","entries":[{"item":{"id":"a"}}, 3]})";
        QTest::newRow("entries an object") << R"({"id":"p","entries":{}})";
        QTest::newRow("playlist without id") << R"({"name":"x"})";
        QTest::newRow("playlist name a number") << R"({"id":"p","name":2})";
        QTest::newRow("not an object") << R"([1,2])";
    }
    void wrongKindsFailTheWholePlaylist() {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(TypeError, Playlist::fromJson(Json::parse(json.toStdString())));
    }

    // An absent name reads as a null QString, an entry without startTimeMs starts at zero, and
    // entries that are absent or null both give an empty list.
    void minimalPlaylist() {
        const auto p = Playlist::fromJson(Json::parse(R"({"id":"p","entries":[{"item":{"id":"a"}}]})"));
        QCOMPARE(p.name, QString());
        QCOMPARE(p.entries.size(), 1);
        QCOMPARE(p.entries[0].startTime, Duration::zero());
        QVERIFY(Playlist::fromJson(Json::parse(R"({"id":"p"})")).entries.isEmpty());
        QVERIFY(Playlist::fromJson(Json::parse(R"({"id":"p","entries":null})")).entries.isEmpty());
    }

    // The output is compared as text, so toJson must write keys in the order id, name, entries and
    // item, startTimeMs, which is not alphabetical ("entries" sorts before "id"); the Json type
    // must therefore keep insertion order, and dump must write no spaces.
    void roundTripKeepsKeysValuesAndOrder() {
        const std::string text =
            R"({"id":"p1","name":"Sabah","entries":[{"item":{"id":"s1","title":"Çay","duration":"3:07","type":"song"},"startTimeMs":0},)"
            R"({"item":{"id":"a1","title":"Duyuru","duration":"0:30","type":"announcement"},"startTimeMs":187000}]})";
        const auto json = Json::parse(text);
        QCOMPARE(QString::fromStdString(Playlist::fromJson(json).toJson().dump()), QString::fromStdString(text));
    }

    // Duration counts microseconds, and the conversion truncates toward zero: -1999 µs gives -1
    // ms, not the -2 that flooring would give, and 2999 µs gives 2 ms.
    void startTimeIsWrittenAsTruncatedMillis() {
        PlaylistEntry e{PlaylistMediaItem{"a", "", "0:00", PlaylistItemType::song}, Duration(-1999)};
        QCOMPARE(e.toJson()["startTimeMs"].get<int64_t>(), -1);
        e.startTime = Duration(2999);
        QCOMPARE(e.toJson()["startTimeMs"].get<int64_t>(), 2);
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(PlaylistModelTest)
#include "test_playlist_model.moc"
