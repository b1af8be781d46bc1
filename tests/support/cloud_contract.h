#pragma once

// What every backend behind the cloud ports must do, written once over the ports. A backend's test derives from
// CloudContractTest, supplies the fixture hooks (a fresh store per test function, clients on it, seeding of
// documents and media, dropping a client's connection) and adds checks of its own as further private slots.

#include "core/ports/cloud.h"
#include "tests/support/pumped_test.h"
#include "tests/support/run_task.h"
#include "tests/support/stream_recorder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QTest>

#include <memory>

// QCOMPARE cannot take nlohmann values (they convert to anything); this compares them and prints both.
#define DALVIRA_COMPARE_JSON(actual, expected)                                                                         \
    do {                                                                                                               \
        const ::dalvira::Json actual_ = (actual);                                                                      \
        const ::dalvira::Json expected_ = (expected);                                                                  \
        if (actual_ != expected_)                                                                                      \
            QFAIL(("JSON differs\n   actual: " + actual_.dump() + "\n expected: " + expected_.dump()).c_str());        \
    } while (false)

// A document's fields have no order (the hosted store answers them in an order of its own, not the writer's):
// compares two documents' data as JSON whose objects are unordered.
#define DALVIRA_COMPARE_FIELDS(actual, expected)                                                                       \
    do {                                                                                                               \
        const ::nlohmann::json actual_ = ::nlohmann::json::parse(::dalvira::Json(actual).dump());                      \
        const ::nlohmann::json expected_ = ::nlohmann::json::parse(::dalvira::Json(expected).dump());                  \
        if (actual_ != expected_)                                                                                      \
            QFAIL(("fields differ\n   actual: " + actual_.dump() + "\n expected: " + expected_.dump()).c_str());       \
    } while (false)

namespace dalvira::test {

// The code of a CloudError held by `e`, or "" for any other exception.
inline QString cloudErrorCode(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const cloud::CloudError &error) {
        return error.code();
    } catch (...) {
        return QString();
    }
}

class CloudContractTest : public PumpedTest {
    Q_OBJECT

public:
    CloudContractTest() : PumpedTest(std::chrono::seconds(5), std::chrono::seconds(10)) {}
    // For a backend across real processes, where a first answer may take seconds on a busy machine: longer
    // watchdogs for waitUntil() and run().
    CloudContractTest(std::chrono::milliseconds waitLimit, std::chrono::milliseconds runLimit)
        : PumpedTest(waitLimit, runLimit) {}

protected:
    // A fresh, empty store for the next test function.
    virtual void resetStore() = 0;
    // A client on the current store; several clients of one store see each other's writes.
    virtual std::unique_ptr<cloud::CloudApp> makeApp() = 0;
    // Seeding (the ports have no document writes): a value writes the document, none deletes it.
    virtual void putDocument(const QString &path, const std::optional<Json> &data) = 0;
    // Makes a playable media file and answers what a document's "file" field holds to name it.
    virtual QString putMedia(const QString &name) = 0;
    // Loses the client's connection as a crash would, after which its on-disconnect operations have run.
    virtual void dropConnection(cloud::CloudApp &app) = 0;

    // The error code of a task that must fail with E.
    template <typename E, typename T> QString failureCode(QCoro::Task<T> task) {
        try {
            run(std::move(task));
        } catch (const E &e) {
            return e.code();
        }
        return QStringLiteral("(no error)");
    }

    // Why `testFunction` cannot run against this backend (it needs a service the backend does not offer), or
    // nothing. Such a function is skipped with that reason.
    virtual QString unsupported(const QString &testFunction) const {
        Q_UNUSED(testFunction);
        return {};
    }

private slots:
    void init() {
        const QString why = unsupported(QString::fromLatin1(QTest::currentTestFunction()));
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        resetStore();
        _app = makeApp();
    }
    void cleanup() { _app.reset(); }

    void documentListenerDeliversCurrentValueThenChanges() {
        putDocument("users/u1/branches/b1", Json{{"planId", "p1"}});
        auto r = recordStream(_app->firestore().watchDocument("users/u1/branches/b1"));
        QVERIFY2(r->values.isEmpty(), "the first value must come on a later turn of the event loop");
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        QCOMPARE(r->values[0].id, QString("b1"));
        QCOMPARE(r->values[0].path, QString("users/u1/branches/b1"));
        QVERIFY(r->values[0].exists);
        DALVIRA_COMPARE_FIELDS(r->values[0].data, (Json{{"planId", "p1"}}));

        putDocument("users/u1/branches/b1", Json{{"planId", "p2"}, {"isActive", false}});
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }));
        DALVIRA_COMPARE_FIELDS(r->values[1].data, (Json{{"planId", "p2"}, {"isActive", false}}));

        putDocument("users/u1/branches/b1", std::nullopt);
        QVERIFY(waitUntil([&] { return r->values.size() == 3; }));
        QVERIFY(!r->values[2].exists);
        DALVIRA_COMPARE_FIELDS(r->values[2].data, Json::object());
        QVERIFY(r->errors.isEmpty());
    }

    void missingDocumentDeliversNotExists() {
        auto r = recordStream(_app->firestore().watchDocument("globalConfig/appSettings"));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty(); }));
        QVERIFY(!r->values[0].exists);
        QCOMPARE(r->values[0].id, QString("appSettings"));
    }

    void cancelledListenerGetsNothingMore() {
        auto r = recordStream(_app->firestore().watchDocument("songs/s1"));
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        r->subscription.cancel();
        putDocument("songs/s1", Json{{"duration", 3}});
        settle();
        QCOMPARE(r->values.size(), 1);
    }

    void malformedPathsAreRefused_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("document");
        QTest::newRow("document with odd segments") << "users/u1/branches" << true;
        QTest::newRow("empty segment") << "users//branches/b1" << true;
        QTest::newRow("empty document path") << "" << true;
        QTest::newRow("trailing slash") << "songs/s1/" << true;
        QTest::newRow("collection with even segments") << "users/u1" << false;
        QTest::newRow("collection with empty segment") << "/songs" << false;
    }
    void malformedPathsAreRefused() {
        QFETCH(QString, path);
        QFETCH(bool, document);
        // Refused either at once or as the stream's first event; both carry "invalid-argument".
        QString code;
        try {
            if (document) {
                auto rec = recordStream(_app->firestore().watchDocument(path));
                QVERIFY(waitUntil([&] { return !rec->errors.isEmpty() || !rec->values.isEmpty(); }));
                QVERIFY(rec->values.isEmpty());
                code = cloudErrorCode(rec->errors.first());
            } else {
                auto rec = recordStream(_app->firestore().watchCollection(path));
                QVERIFY(waitUntil([&] { return !rec->errors.isEmpty() || !rec->values.isEmpty(); }));
                QVERIFY(rec->values.isEmpty());
                code = cloudErrorCode(rec->errors.first());
            }
        } catch (const cloud::DocumentStoreError &e) {
            code = e.code();
        }
        QCOMPARE(code, QString("invalid-argument"));
    }

    void collectionIsOrderedByIdAndFollowsChanges() {
        putDocument("users/u1/announcements/c", Json{{"title", "C"}});
        putDocument("users/u1/announcements/a", Json{{"title", "A"}});
        putDocument("users/u1/announcements/b", Json{{"title", "B"}});
        putDocument("users/u2/announcements/x", Json{{"title", "other owner"}});
        putDocument("users/u1/announcements/a/parts/p1", Json{{"title", "nested"}});
        auto r = recordStream(_app->firestore().watchCollection("users/u1/announcements"));
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        QStringList ids;
        for (const auto &d : r->values[0].documents)
            ids << d.id;
        QCOMPARE(ids, QStringList({"a", "b", "c"}));
        DALVIRA_COMPARE_FIELDS(r->values[0].documents[0].data, (Json{{"title", "A"}}));

        putDocument("users/u1/announcements/b", std::nullopt);
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }));
        QCOMPARE(r->values[1].documents.size(), 2);
        QCOMPARE(r->values[1].documents[1].id, QString("c"));
        QVERIFY(r->errors.isEmpty());
    }

    void inQuery_data() {
        QTest::addColumn<int>("idCount");
        QTest::addColumn<bool>("refused");
        QTest::newRow("one") << 1 << false;
        QTest::newRow("thirty, the most") << 30 << false;
        QTest::newRow("thirty-one") << 31 << true;
    }
    void inQuery() {
        QFETCH(int, idCount);
        QFETCH(bool, refused);
        putDocument("songs/s0", Json{{"duration", 10}});
        putDocument("songs/s1", Json{{"duration", 11}});
        putDocument("songs/zz", Json{{"duration", 12}});
        QStringList ids;
        for (int i = idCount - 1; i >= 0; --i)
            ids << QString("s%1").arg(i);
        auto r = recordStream(_app->firestore().watchDocumentsWithIds("songs", ids));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty() || !r->errors.isEmpty(); }));
        if (refused) {
            QVERIFY(r->values.isEmpty());
            QCOMPARE(cloudErrorCode(r->errors.first()), QString("invalid-argument"));
            return;
        }
        QVERIFY(r->errors.isEmpty());
        QStringList got;
        for (const auto &d : r->values[0].documents)
            got << d.id;
        QCOMPARE(got, idCount == 1 ? QStringList({"s0"}) : QStringList({"s0", "s1"}));

        putDocument("songs/zz", Json{{"duration", 99}}); // not asked for
        putDocument("songs/s0", Json{{"duration", 20}});
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }));
        DALVIRA_COMPARE_FIELDS(r->values[1].documents[0].data, (Json{{"duration", 20}}));
        settle();
        QCOMPARE(r->values.size(), 2);
    }

    void transactionCommitsAndAborts() {
        auto &db = _app->database();
        auto claim = [](const QString &device) {
            return [device](const Json &current) -> std::optional<Json> {
                if (current.is_object() && current.value("connected", false) == true &&
                    current.value("deviceId", "") != device.toStdString())
                    return std::nullopt;
                return Json{{"connected", true}, {"deviceId", device.toStdString()}};
            };
        };
        auto first = run(db.runTransaction("presence/b1", claim("dev-a")));
        QVERIFY(first.committed);
        DALVIRA_COMPARE_JSON(first.value, (Json{{"connected", true}, {"deviceId", "dev-a"}}));

        auto refused = run(db.runTransaction("presence/b1", claim("dev-b")));
        QVERIFY(!refused.committed);
        DALVIRA_COMPARE_JSON(run(db.get("presence/b1")), (Json{{"connected", true}, {"deviceId", "dev-a"}}));

        run(db.set("presence/b1/connected", Json(false)));
        auto takeOver = run(db.runTransaction("presence/b1", claim("dev-b")));
        QVERIFY(takeOver.committed);
        DALVIRA_COMPARE_JSON(run(db.get("presence/b1/deviceId")), Json("dev-b"));

        auto removed = run(db.runTransaction("presence/b1", [](const Json &) { return std::optional<Json>(Json()); }));
        QVERIFY(removed.committed);
        QVERIFY(removed.value.is_null());
        QVERIFY(run(db.get("presence/b1")).is_null());
    }

    void transactionSeesAbsentNodeAsNull() {
        Json seen = "unset";
        run(_app->database().runTransaction("counters/c1", [&seen](const Json &current) -> std::optional<Json> {
            seen = current;
            return Json(current.is_number() ? current.get<int>() + 1 : 1);
        }));
        QVERIFY(seen.is_null());
        auto second = run(_app->database().runTransaction(
            "counters/c1", [](const Json &current) { return std::optional<Json>(Json(current.get<int>() + 1)); }));
        DALVIRA_COMPARE_JSON(second.value, Json(2));
    }

    void serverTimestampIsReplacedAnywhere() {
        auto &db = _app->database();
        run(db.set("presence/b1", Json{{"since", cloud::RealtimeDatabase::serverTimestamp()},
                                       {"nested", {{"at", cloud::RealtimeDatabase::serverTimestamp()}}},
                                       {"deviceName", ""}}));
        const Json stored = run(db.get("presence/b1"));
        QVERIFY2(stored["since"].is_number_integer(), stored.dump().c_str());
        QVERIFY(stored["nested"]["at"].is_number_integer());
        QVERIFY(stored["since"].get<qint64>() > 1'600'000'000'000LL);
        DALVIRA_COMPARE_JSON(stored["deviceName"], Json(""));

        auto tx = run(db.runTransaction("presence/b2", [](const Json &) {
            return std::optional<Json>(Json{{"since", cloud::RealtimeDatabase::serverTimestamp()}});
        }));
        QVERIFY(tx.value["since"].is_number_integer());
    }

    void nodesReadAndWriteAtAnyDepth() {
        auto &db = _app->database();
        run(db.set("presence/b1", Json{{"connected", true}, {"deviceId", "d1"}}));
        run(db.set("presence/b2/deviceId", Json("d2")));
        DALVIRA_COMPARE_JSON(run(db.get("presence/b2")), (Json{{"deviceId", "d2"}}));
        DALVIRA_COMPARE_JSON(run(db.get("presence/b1/connected")), Json(true));
        QVERIFY(run(db.get("presence/b1/connected/deeper")).is_null());
        QVERIFY(run(db.get("presence/none")).is_null());
        run(db.set("presence/b2/deviceId", Json()));
        QVERIFY2(run(db.get("presence/b2")).is_null(), "a node left empty by a removal is gone");
        run(db.set("presence/b1", Json()));
        QVERIFY(run(db.get("presence")).is_null());
    }

    void valueListenerFollowsItsNodeOnly() {
        auto &db = _app->database();
        auto r = recordStream(db.watchValue("presence/b1"));
        QVERIFY(r->values.isEmpty());
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        QVERIFY(r->values[0].is_null());

        run(db.set("presence/b1", Json{{"connected", true}, {"deviceId", "d1"}}));
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }));
        DALVIRA_COMPARE_JSON(r->values[1], (Json{{"connected", true}, {"deviceId", "d1"}}));

        run(db.set("presence/b2", Json{{"connected", true}})); // a sibling
        settle();
        QCOMPARE(r->values.size(), 2);

        run(db.set("presence", Json()));
        QVERIFY(waitUntil([&] { return r->values.size() == 3; }));
        QVERIFY(r->values[2].is_null());
    }

    void onDisconnectRemovalRunsWhenTheConnectionIsLostUnlessCancelled() {
        auto holder = makeApp();
        auto &db = holder->database();
        run(db.set("presence/b1", Json{{"connected", true}, {"deviceId", "d1"}}));
        run(db.onDisconnectRemove("presence/b1"));
        run(db.set("presence/b2", Json{{"connected", true}, {"deviceId", "d1"}}));
        run(db.onDisconnectRemove("presence/b2"));
        run(db.cancelOnDisconnect("presence/b2"));

        auto r = recordStream(_app->database().watchValue("presence/b1"));
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        QVERIFY(r->values[0].is_object());

        dropConnection(*holder);
        QVERIFY(waitUntil([&] { return r->values.size() == 2; }));
        QVERIFY(r->values[1].is_null());
        DALVIRA_COMPARE_JSON(run(_app->database().get("presence/b2")), (Json{{"connected", true}, {"deviceId", "d1"}}));
    }

    void anonymousSignIn() {
        QVERIFY(!_app->auth().currentUser().has_value());
        const auto user = run(_app->auth().signInAnonymously());
        QVERIFY(!user.uid.isEmpty());
        QVERIFY(user.isAnonymous);
        const auto current = _app->auth().currentUser();
        QVERIFY(current.has_value());
        QCOMPARE(current->uid, user.uid);
        QCOMPARE(run(_app->auth().signInAnonymously()).uid, user.uid);
        auto other = makeApp();
        QVERIFY2(!other->auth().currentUser().has_value(), "a sign-in belongs to its client");
    }

    void validateBranchCode() {
        putDocument("users/owner-1/branches/br-1", Json{{"code", "KOD-1"},
                                                        {"branchName", "Kadıköy Şube"},
                                                        {"planId", "plan-1"},
                                                        {"planName", "Hafta"},
                                                        {"canChangePlaylistSongs", true},
                                                        {"isActive", true}});
        putDocument("users/owner-2/branches/br-2", Json{{"code", "KOD-2"}, {"branchName", "Beşiktaş"}});
        auto &fn = _app->functions();
        const Json answer = run(fn.call("validateBranchCode", Json{{"code", "  KOD-1 "}}));
        DALVIRA_COMPARE_JSON(answer["userId"], Json("owner-1"));
        DALVIRA_COMPARE_JSON(answer["branchId"], Json("br-1"));
        DALVIRA_COMPARE_JSON(answer["branchName"], Json("Kadıköy Şube"));
        DALVIRA_COMPARE_JSON(answer["planId"], Json("plan-1"));
        DALVIRA_COMPARE_JSON(answer["planName"], Json("Hafta"));
        DALVIRA_COMPARE_JSON(answer["canChangePlaylistSongs"], Json(true));
        const Json second = run(fn.call("validateBranchCode", Json{{"code", "KOD-2"}}));
        DALVIRA_COMPARE_JSON(second["userId"], Json("owner-2"));
        QCOMPARE(second.value("canChangePlaylistSongs", true), false);

        QCOMPARE(failureCode<cloud::FunctionsError>(fn.call("validateBranchCode", Json{{"code", "kod-1"}})),
                 QString("not-found"));
        QCOMPARE(failureCode<cloud::FunctionsError>(fn.call("validateBranchCode", Json{{"code", "   "}})),
                 QString("not-found"));
    }

    void mediaLinks() {
        const QString songFile = putMedia("song-1.mp3");
        const QString announcementFile = putMedia("welcome.mp3");
        putDocument("songs/s1", Json{{"isActive", true}, {"duration", 90}, {"file", songFile.toStdString()}});
        putDocument("users/o1/announcements/a1",
                    Json{{"isActive", true}, {"duration", "0:08"}, {"file", announcementFile.toStdString()}});
        auto &fn = _app->functions();
        const Json song = run(fn.call("getSignedSongUrl", Json{{"songId", "s1"}}));
        QVERIFY(song["url"].is_string());
        QVERIFY(!song["url"].get<std::string>().empty());
        const Json ann = run(fn.call("getSignedAnnouncementUrl", Json{{"userId", "o1"}, {"announcementId", "a1"}}));
        QVERIFY(ann["url"].is_string());
        QVERIFY(ann["url"] != song["url"]);
    }

    void mediaLinksRefused_data() {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("code");
        QTest::newRow("missing song") << "getSignedSongUrl"
                                      << R"({"songId":"nope"})"
                                      << "not-found";
        QTest::newRow("inactive song") << "getSignedSongUrl"
                                       << R"({"songId":"off"})"
                                       << "not-found";
        QTest::newRow("song off by lower-case flag") << "getSignedSongUrl"
                                                     << R"({"songId":"off2"})"
                                                     << "not-found";
        QTest::newRow("inactive announcement") << "getSignedAnnouncementUrl"
                                               << R"({"userId":"o1","announcementId":"off"})"
                                               << "not-found";
        QTest::newRow("announcement of another owner") << "getSignedAnnouncementUrl"
                                                       << R"({"userId":"o2","announcementId":"a1"})"
                                                       << "not-found";
        QTest::newRow("song id a number") << "getSignedSongUrl"
                                          << R"({"songId":7})"
                                          << "invalid-argument";
        QTest::newRow("song id missing") << "getSignedSongUrl"
                                         << R"({})"
                                         << "invalid-argument";
        QTest::newRow("user id a list") << "getSignedAnnouncementUrl"
                                        << R"({"userId":["o1"],"announcementId":"a1"})"
                                        << "invalid-argument";
        QTest::newRow("code a number") << "validateBranchCode"
                                       << R"({"code":12})"
                                       << "invalid-argument";
        QTest::newRow("code null") << "validateBranchCode"
                                   << R"({"code":null})"
                                   << "invalid-argument";
        QTest::newRow("unknown function") << "getEverything"
                                          << R"({})"
                                          << "not-found";
    }
    void mediaLinksRefused() {
        QFETCH(QString, function);
        QFETCH(QString, request);
        QFETCH(QString, code);
        const QString file = putMedia("x.mp3");
        putDocument("songs/off", Json{{"isActive", false}, {"file", file.toStdString()}});
        putDocument("songs/off2", Json{{"isactive", false}, {"isActive", true}, {"file", file.toStdString()}});
        putDocument("users/o1/announcements/a1", Json{{"file", file.toStdString()}});
        putDocument("users/o1/announcements/off", Json{{"isActive", false}, {"file", file.toStdString()}});
        QCOMPARE(
            failureCode<cloud::FunctionsError>(_app->functions().call(function, Json::parse(request.toStdString()))),
            code);
    }

protected:
    std::unique_ptr<cloud::CloudApp> _app;
};

} // namespace dalvira::test
