// The contract of the in-memory cloud backend: what the gateway and view-model tests rely on when they run
// over FakeCloud instead of the real backend.
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_task.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using dalvira::test::FakeClock;
using dalvira::test::FakeCloud;
using namespace std::chrono_literals;

namespace {

// A task started now and observed later, to tell "done on a later turn" from "done at once".
template <typename T> struct Started {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T> QCoro::Task<void> observe(QCoro::Task<T> task, std::shared_ptr<Started<T>> out) {
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template <typename T> std::shared_ptr<Started<T>> start(QCoro::Task<T> task) {
    auto out = std::make_shared<Started<T>>();
    observe(std::move(task), out);
    return out;
}

QCoro::Task<bool> completion(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

// "code" for a cloud error of the expected kind, "other: what" for anything else.
template <typename E = CloudError> QString describe(std::exception_ptr error) {
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        return e.code();
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
}

// One line per snapshot: "id:v" for each document (v the field "v", "-" when the document is missing).
QString line(const DocumentSnapshot &s) {
    return s.id + u':' + (s.exists ? QString::number(s.data.value("v", -1)) : QStringLiteral("-"));
}
QString line(const QuerySnapshot &s) {
    QStringList parts;
    for (const auto &d : s.documents)
        parts << line(d);
    return parts.join(u',');
}

struct Recorder {
    QStringList data;
    QStringList errors;
    template <typename T> Subscription listen(const Stream<T> &stream) {
        return stream.listen([this](const T &v) { data << line(v); },
                             [this](std::exception_ptr e) { errors << describe(e); });
    }
};

struct ValueRecorder {
    QList<Json> values;
    QStringList errors;
    Subscription listen(const Stream<Json> &stream) {
        return stream.listen([this](const Json &v) { values << v; },
                             [this](std::exception_ptr e) { errors << describe(e); });
    }
};

enum class Kind { Document, Collection, Query };

Subscription listenTo(FakeCloud &cloud, Kind kind, Recorder &rec) {
    switch (kind) {
    case Kind::Document:
        return rec.listen(cloud.firestore().watchDocument(QStringLiteral("songs/a")));
    case Kind::Collection:
        return rec.listen(cloud.firestore().watchCollection(QStringLiteral("songs")));
    case Kind::Query:
        return rec.listen(cloud.firestore().watchDocumentsWithIds(QStringLiteral("songs"), {"b", "a", "x"}));
    }
    return {};
}

QString listenedPath(Kind kind) {
    return kind == Kind::Document ? QStringLiteral("songs/a") : QStringLiteral("songs");
}

Json doc(int v) {
    return Json{{"v", v}};
}

} // namespace

namespace nlohmann {
inline char *toString(const dalvira::Json &value) {
    return qstrdup(value.dump().c_str());
}
} // namespace nlohmann

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(FakeCloud::DatabaseOp)
Q_DECLARE_METATYPE(std::exception_ptr)

class FakeCloudTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Document store

    void listenerDeliversCurrentValueThenEveryChange_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("document") << Kind::Document << QStringList{"a:2", "a:4", "a:-"};
        QTest::newRow("collection") << Kind::Collection
                                    << QStringList{"a:2,b:1", "a:2,b:1,c:3", "a:4,b:1,c:3", "a:4,b:1,c:3", "b:1,c:3"};
        QTest::newRow("query") << Kind::Query << QStringList{"a:2,b:1", "a:4,b:1", "a:4,b:1", "b:1"};
    }
    void listenerDeliversCurrentValueThenEveryChange() {
        QFETCH(Kind, kind);
        QFETCH(QStringList, expected);
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setDocument("songs/b", doc(1));
        cloud.setDocument("songs/a", doc(0));
        cloud.setDocument("songs/a/covers/c1", doc(9)); // below a document: not part of the collection
        cloud.setDocument("tracks/a", doc(5));

        Recorder rec;
        auto sub = listenTo(cloud, kind, rec);
        QVERIFY(rec.data.isEmpty());          // never synchronously inside listen()
        cloud.setDocument("songs/a", doc(2)); // before the first delivery: part of it, not an extra one
        cloud.settle();
        QCOMPARE(rec.data.size(), 1);

        cloud.setDocument("songs/c", doc(3));
        cloud.setDocument("songs/a", doc(4));
        cloud.setDocument("tracks/a", doc(6));
        cloud.setDocument("songs/a/covers/c1", doc(10));
        cloud.setDocument("songs/b", doc(1)); // the same data written again is still a write
        cloud.deleteDocument("songs/a");
        cloud.deleteDocument("songs/zzz"); // nothing there: no change
        cloud.settle();
        QCOMPARE(rec.data, expected);
        QVERIFY(rec.errors.isEmpty());
    }

    void storeReadsAndUpdates() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setDocument("users/u1/branches/b1", Json{{"planId", "p1"}, {"isActive", true}});
        cloud.updateDocument("users/u1/branches/b1", Json{{"planId", "p2"}, {"planName", "Yaz"}});
        QCOMPARE(cloud.document("users/u1/branches/b1"),
                 std::optional<Json>(Json{{"planId", "p2"}, {"isActive", true}, {"planName", "Yaz"}}));
        QCOMPARE(cloud.document("users/u1/branches/b2"), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, cloud.updateDocument("users/u1/branches/b2", doc(1)));
        QVERIFY_THROWS_EXCEPTION(DocumentStoreError, cloud.setDocument("users", doc(1)));

        Recorder rec;
        auto sub = rec.listen(cloud.firestore().watchDocument("users/u1/branches/b2"));
        cloud.settle();
        QCOMPARE(rec.data, QStringList{"b2:-"}); // a missing document is a snapshot, not an error
    }

    void cancelledListenerGetsNothingMore_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("delayed");
        for (auto [name, kind] : {std::pair{"document", Kind::Document}, std::pair{"collection", Kind::Collection},
                                  std::pair{"query", Kind::Query}}) {
            QTest::addRow("%s, next turn", name) << kind << false;
            QTest::addRow("%s, delayed", name) << kind << true;
        }
    }
    void cancelledListenerGetsNothingMore() {
        QFETCH(Kind, kind);
        QFETCH(bool, delayed);
        FakeClock clock;
        FakeCloud cloud(clock);
        if (delayed)
            cloud.setListenDelay(2s);
        cloud.setDocument("songs/a", doc(1));

        // Cancelled while the first snapshot is on its way.
        Recorder early;
        auto first = listenTo(cloud, kind, early);
        QCOMPARE(cloud.openListeners(listenedPath(kind)), 1);
        first.cancel();
        QCOMPARE(cloud.openListeners(listenedPath(kind)), 0);
        clock.advance(5s);
        cloud.settle();
        QVERIFY(early.data.isEmpty());
        QCOMPARE(clock.pendingTimers(), 0);

        // Cancelled while a change is queued.
        Recorder late;
        auto second = listenTo(cloud, kind, late);
        clock.advance(5s);
        cloud.settle();
        QCOMPARE(late.data.size(), 1);
        cloud.setDocument("songs/a", doc(2));
        cloud.emitListenerError(listenedPath(kind), DocumentStoreError("unavailable", std::nullopt));
        second.cancel();
        cloud.settle();
        QCOMPARE(late.data.size(), 1);
        QVERIFY(late.errors.isEmpty());
    }

    void firstDeliveryWaitsForItsDelayOnTheClock() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setListenDelay(3s, "songs/slow");
        cloud.setDocument("songs/slow", doc(1));
        cloud.setDocument("songs/fast", doc(1));

        Recorder slow, fast;
        auto a = slow.listen(cloud.firestore().watchDocument("songs/slow"));
        auto b = fast.listen(cloud.firestore().watchDocument("songs/fast"));
        cloud.settle();
        QCOMPARE(fast.data, QStringList{"fast:1"});
        QVERIFY(slow.data.isEmpty());

        cloud.setDocument("songs/slow", doc(2));
        clock.advance(2999ms);
        cloud.settle();
        QVERIFY(slow.data.isEmpty());
        clock.advance(1ms);
        cloud.settle();
        QCOMPARE(slow.data, QStringList{"slow:2"}); // the value at delivery time

        cloud.setDocument("songs/slow", doc(3)); // later changes are not delayed
        cloud.settle();
        QCOMPARE(slow.data, (QStringList{"slow:2", "slow:3"}));
    }

    void inQueryTakesOneToThirtyIds_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("error");
        QTest::newRow("one") << 1 << QString();
        QTest::newRow("thirty") << 30 << QString();
        QTest::newRow("thirty-one") << 31 << QStringLiteral("invalid-argument");
        QTest::newRow("none") << 0 << QStringLiteral("invalid-argument");
    }
    void inQueryTakesOneToThirtyIds() {
        QFETCH(int, count);
        QFETCH(QString, error);
        FakeClock clock;
        FakeCloud cloud(clock);
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            ids << QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0'));
            cloud.setDocument("songs/" + ids.last(), doc(i));
        }
        std::reverse(ids.begin(), ids.end()); // snapshots come ordered by id whatever the order asked

        Recorder rec;
        auto sub = rec.listen(cloud.firestore().watchDocumentsWithIds("songs", ids));
        cloud.settle();
        cloud.setDocument("songs/s00", doc(100));
        cloud.settle();
        QCOMPARE(cloud.queries("songs"), QList<QStringList>{ids});
        QCOMPARE(cloud.openListeners("songs"), 1);
        if (error.isEmpty()) {
            QCOMPARE(rec.errors, QStringList());
            QCOMPARE(rec.data.size(), 2);
            QVERIFY(rec.data.last().startsWith("s00:100"));
            QCOMPARE(rec.data.first().count(u','), count - 1);
        } else {
            // Refused once; a refused query stays silent afterwards.
            QCOMPARE(rec.errors, QStringList{error});
            QVERIFY(rec.data.isEmpty());
        }
    }

    void refusedQueriesAndFailedListeners() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setDocument("songs/a", doc(1));
        cloud.refuseQueries();
        Recorder query, collection;
        auto q = query.listen(cloud.firestore().watchDocumentsWithIds("songs", {"a"}));
        auto c = collection.listen(cloud.firestore().watchCollection("songs"));
        cloud.settle();
        QCOMPARE(query.errors, QStringList{"permission-denied"});
        QVERIFY(query.data.isEmpty());
        QCOMPARE(collection.data, QStringList{"a:1"}); // only "in" queries are refused

        // Refusing a path reaches the open listeners now and new ones instead of their first snapshot.
        cloud.failListeners("songs", DocumentStoreError("permission-denied", "gone"));
        Recorder later;
        auto l = later.listen(cloud.firestore().watchCollection("songs"));
        cloud.setDocument("songs/a", doc(2));
        cloud.settle();
        QCOMPARE(collection.errors, QStringList{"permission-denied"});
        QCOMPARE(collection.data, QStringList{"a:1"});
        QCOMPARE(later.errors, QStringList{"permission-denied"});
        QVERIFY(later.data.isEmpty());
        QCOMPARE(cloud.openListeners("songs"), 3); // refused listeners stay open until cancelled

        cloud.clearFailures();
        Recorder fresh;
        auto f = fresh.listen(cloud.firestore().watchDocumentsWithIds("songs", {"a"}));
        cloud.settle();
        QCOMPARE(fresh.data, QStringList{"a:2"});
        QVERIFY(fresh.errors.isEmpty());
    }

    void emittedErrorDoesNotEndTheListener_data() {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("document") << Kind::Document;
        QTest::newRow("collection") << Kind::Collection;
        QTest::newRow("query") << Kind::Query;
    }
    void emittedErrorDoesNotEndTheListener() {
        QFETCH(Kind, kind);
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setDocument("songs/a", doc(1));
        Recorder rec, other;
        auto sub = listenTo(cloud, kind, rec);
        auto unrelated = other.listen(cloud.firestore().watchDocument("songs/b"));
        cloud.settle();
        cloud.emitListenerError(listenedPath(kind), DocumentStoreError("unavailable", std::nullopt));
        cloud.settle();
        QCOMPARE(rec.errors, QStringList{"unavailable"});
        QVERIFY(other.errors.isEmpty());
        cloud.setDocument("songs/a", doc(2));
        cloud.settle();
        QCOMPARE(rec.data.size(), 2);
        QVERIFY(rec.data.last().contains("a:2"));
    }

    void malformedPathsGiveAnErrorEvent() {
        FakeClock clock;
        FakeCloud cloud(clock);
        Recorder a, b, c;
        auto sa = a.listen(cloud.firestore().watchDocument("songs"));
        auto sb = b.listen(cloud.firestore().watchCollection("songs/a"));
        auto sc = c.listen(cloud.firestore().watchDocumentsWithIds("songs//x", {"a"}));
        cloud.settle();
        QCOMPARE(a.errors + b.errors + c.errors,
                 (QStringList{"invalid-argument", "invalid-argument", "invalid-argument"}));
        QVERIFY(a.data.isEmpty() && b.data.isEmpty() && c.data.isEmpty());
    }

    void openListenersCountedPerPath() {
        FakeClock clock;
        FakeCloud cloud(clock);
        std::vector<Subscription> subs;
        subs.push_back(cloud.firestore().watchDocument("users/u/plans/p").listen([](const DocumentSnapshot &) {}));
        subs.push_back(cloud.firestore().watchCollection("songs").listen([](const QuerySnapshot &) {}));
        subs.push_back(cloud.firestore().watchDocumentsWithIds("songs", {"a"}).listen([](const QuerySnapshot &) {}));
        subs.push_back(cloud.database().watchValue("presence/b1").listen([](const Json &) {}));
        QCOMPARE(cloud.openListeners("users/u/plans/p"), 1);
        QCOMPARE(cloud.openListeners("songs"), 2);
        QCOMPARE(cloud.openListeners(), 3);
        QCOMPARE(cloud.openValueListeners("presence/b1"), 1);
        subs[1].cancel();
        QCOMPARE(cloud.openListeners("songs"), 1);
        subs.clear();
        QCOMPARE(cloud.openListeners(), 0);
        QCOMPARE(cloud.openValueListeners(), 0);
    }

    void subscriptionsMayOutliveTheFake() {
        // View models are often destroyed after the fake of a test: nothing may reach them, nothing may crash.
        FakeClock clock;
        Recorder rec, orphan;
        ValueRecorder values;
        Subscription document, value;
        Stream<QuerySnapshot> collection;
        {
            FakeCloud cloud(clock);
            cloud.setDocument("songs/a", doc(1));
            cloud.setListenDelay(1s, "songs/a");
            document = rec.listen(cloud.firestore().watchDocument("songs/a"));
            value = values.listen(cloud.database().watchValue("n"));
            collection = cloud.firestore().watchCollection("songs");
            QCOMPARE(clock.pendingTimers(), 1);
            // The fake goes away with a delayed and a queued first delivery outstanding.
        }
        QCOMPARE(clock.pendingTimers(), 0);
        auto afterwards = orphan.listen(collection);
        clock.advance(2s);
        QCoreApplication::processEvents();
        QVERIFY(rec.data.isEmpty() && rec.errors.isEmpty());
        QVERIFY(values.values.isEmpty());
        QVERIFY(orphan.data.isEmpty() && orphan.errors.isEmpty());
        document.cancel();
        value.cancel();
    }

    // ---- Realtime database

    void databaseTreeIsOneConsistentValue() {
        FakeClock clock;
        FakeCloud cloud(clock);
        auto &db = cloud.database();
        ValueRecorder atA, atD, elsewhere;
        auto s1 = atA.listen(db.watchValue("a"));
        auto s2 = atD.listen(db.watchValue("/a/b/d/"));
        auto s3 = elsewhere.listen(db.watchValue("x"));
        cloud.settle();

        test::runTask(db.set("a/b", Json{{"d", {{"e", 2}}}, {"c", 1}}));
        QCOMPARE(test::runTask(db.get("a/b/d/e")), Json(2));
        QCOMPARE(test::runTask(db.get("a")), (Json{{"b", {{"c", 1}, {"d", {{"e", 2}}}}}}));
        test::runTask(db.set("a/b/d/e", Json(2))); // no change: no event
        test::runTask(db.set("a/b/d/e", Json()));  // removes d, left empty, too
        QCOMPARE(test::runTask(db.get("a")), (Json{{"b", {{"c", 1}}}}));
        test::runTask(db.set("a/b/c", Json{{"deep", Json::object()}})); // an empty object is nothing
        QCOMPARE(test::runTask(db.get("a")), Json());
        QCOMPARE(cloud.value("a/b"), Json());
        cloud.settle();

        QCOMPARE(atA.values,
                 (QList<Json>{Json(), Json{{"b", {{"c", 1}, {"d", {{"e", 2}}}}}}, Json{{"b", {{"c", 1}}}}, Json()}));
        QCOMPARE(atD.values, (QList<Json>{Json(), Json{{"e", 2}}, Json()}));
        QCOMPARE(elsewhere.values, QList<Json>{Json()});
    }

    void serverTimestampPlaceholderIsResolved() {
        FakeClock clock;
        FakeCloud cloud(clock);
        auto &db = cloud.database();
        test::runTask(db.set("p/b1", Json{{"since", RealtimeDatabase::serverTimestamp()}, {"connected", true}}));
        QCOMPARE(cloud.value("p/b1/since"), Json(clock.now().toMSecsSinceEpoch()));

        cloud.setServerTime(1'700'000'000'123);
        const auto result = test::runTask(db.runTransaction("p/b2", [](const Json &) -> std::optional<Json> {
            return Json{{"at", {{".sv", "timestamp"}}}};
        }));
        QVERIFY(result.committed);
        QCOMPARE(result.value, (Json{{"at", 1'700'000'000'123}}));
        QCOMPARE(cloud.value("p/b2/at"), Json(1'700'000'000'123));
    }

    void transactionCommitsOrAbortsOnTheCurrentValue() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setValue("presence/b1", Json{{"connected", true}, {"deviceId", "other"}});
        ValueRecorder rec;
        auto sub = rec.listen(cloud.database().watchValue("presence/b1"));
        cloud.settle();

        QList<Json> seen;
        auto claim = [&seen](const Json &current) -> std::optional<Json> {
            seen << current;
            if (current.is_object() && current.value("connected", false) && current.value("deviceId", "") != "me")
                return std::nullopt;
            return Json{{"connected", true}, {"deviceId", "me"}};
        };
        auto aborted = test::runTask(cloud.database().runTransaction("presence/b1", claim));
        QVERIFY(!aborted.committed);
        QCOMPARE(aborted.value, (Json{{"connected", true}, {"deviceId", "other"}}));
        QCOMPARE(cloud.value("presence/b1"), aborted.value);

        cloud.setValue("presence/b1", Json());
        auto committed = test::runTask(cloud.database().runTransaction("presence/b1", claim));
        QVERIFY(committed.committed);
        QCOMPARE(committed.value, (Json{{"connected", true}, {"deviceId", "me"}}));
        QCOMPARE(seen, (QList<Json>{aborted.value, Json()}));
        cloud.settle();
        QCOMPARE(rec.values, (QList<Json>{aborted.value, Json(), committed.value}));
    }

    void conflictsRerunTheStepOnTheCompetingValues_data() {
        QTest::addColumn<QList<int>>("competingValues");
        QTest::addColumn<bool>("committed");
        QTest::addColumn<int>("finalValue");
        QTest::newRow("two writes, then commit") << QList<int>{5, 7} << true << 8;
        QTest::newRow("competitor makes the step abort") << QList<int>{-1} << false << -1;
    }
    void conflictsRerunTheStepOnTheCompetingValues() {
        QFETCH(QList<int>, competingValues);
        QFETCH(bool, committed);
        QFETCH(int, finalValue);
        QList<Json> competing;
        for (int v : competingValues)
            competing << Json(v);
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setValue("counter", Json(1));
        cloud.addTransactionConflicts("counter", competing);
        QList<Json> seen;
        auto increment = [&seen](const Json &current) -> std::optional<Json> {
            seen << current;
            if (current.get<int>() < 0)
                return std::nullopt;
            return Json(current.get<int>() + 1);
        };
        const auto result = test::runTask(cloud.database().runTransaction("counter", increment));
        QCOMPARE(seen, QList<Json>{Json(1)} + competing);
        QCOMPARE(result.committed, committed);
        QCOMPARE(result.value, Json(finalValue));
        QCOMPARE(cloud.value("counter"), Json(finalValue));

        // The conflicts belonged to that transaction only.
        seen.clear();
        cloud.setValue("counter", Json(1));
        QVERIFY(test::runTask(cloud.database().runTransaction("counter", increment)).committed);
        QCOMPARE(seen, QList<Json>{Json(1)});
    }

    void injectedDatabaseFailures_data() {
        QTest::addColumn<FakeCloud::DatabaseOp>("op");
        QTest::newRow("get") << FakeCloud::DatabaseOp::Get;
        QTest::newRow("set") << FakeCloud::DatabaseOp::Set;
        QTest::newRow("transaction") << FakeCloud::DatabaseOp::Transaction;
        QTest::newRow("on disconnect") << FakeCloud::DatabaseOp::OnDisconnect;
        QTest::newRow("cancel on disconnect") << FakeCloud::DatabaseOp::CancelOnDisconnect;
    }
    void injectedDatabaseFailures() {
        using Op = FakeCloud::DatabaseOp;
        QFETCH(Op, op);
        FakeClock clock;
        FakeCloud cloud(clock);
        auto &db = cloud.database();
        cloud.setValue("presence/b1", Json{{"deviceId", "me"}});
        test::runTask(db.onDisconnectRemove("presence/b1"));
        cloud.failDatabase(op, DatabaseError("disconnected", "offline"));

        int stepRuns = 0;
        auto attempt = [&](Op which) -> QCoro::Task<void> {
            switch (which) {
            case Op::Get:
                return [](QCoro::Task<Json> t) -> QCoro::Task<void> { co_await std::move(t); }(db.get("presence/b1"));
            case Op::Set:
                return db.set("presence/b1", Json());
            case Op::Transaction:
                return [](QCoro::Task<TransactionResult> t) -> QCoro::Task<void> {
                    co_await std::move(t);
                }(db.runTransaction("presence/b1", [&stepRuns](const Json &) -> std::optional<Json> {
                           ++stepRuns;
                           return Json();
                       }));
            case Op::OnDisconnect:
                return db.onDisconnectRemove("presence/b2");
            case Op::CancelOnDisconnect:
                break;
            }
            return db.cancelOnDisconnect("presence/b9");
        };
        for (Op other : {Op::Get, Op::Set, Op::Transaction, Op::OnDisconnect, Op::CancelOnDisconnect}) {
            if (other == op)
                continue;
            // Only the chosen operation fails. Restore what the others changed.
            cloud.setValue("presence/b1", Json{{"deviceId", "me"}});
            test::runTask(completion(attempt(other)));
        }
        cloud.setValue("presence/b1", Json{{"deviceId", "me"}});
        stepRuns = 0;
        QString caught;
        try {
            test::runTask(completion(attempt(op)));
        } catch (...) {
            caught = describe<DatabaseError>(std::current_exception());
        }
        QCOMPARE(caught, QStringLiteral("disconnected"));
        QCOMPARE(stepRuns, 0);
        QCOMPARE(cloud.value("presence/b1"), (Json{{"deviceId", "me"}}));
        QVERIFY(cloud.onDisconnectPaths().contains("presence/b1"));
        QCOMPARE(cloud.onDisconnectPaths().contains("presence/b2"), op != Op::OnDisconnect);
        QCOMPARE(cloud.onDisconnectCancellations("presence/b9"), op == Op::CancelOnDisconnect ? 0 : 1);

        cloud.clearFailures();
        test::runTask(completion(attempt(op)));
    }

    void disconnectRunsTheRegisteredRemovals() {
        FakeClock clock;
        FakeCloud cloud(clock);
        auto &db = cloud.database();
        for (const char *b : {"presence/b1", "presence/b2", "presence/b3"})
            cloud.setValue(b, Json{{"connected", true}});
        ValueRecorder b1;
        auto sub = b1.listen(db.watchValue("presence/b1"));

        test::runTask(db.onDisconnectRemove("presence/b1"));
        test::runTask(db.onDisconnectRemove("presence/b1")); // registered again, still once in the list
        test::runTask(db.onDisconnectRemove("presence/b2"));
        test::runTask(db.onDisconnectRemove("presence/b3/sub"));
        test::runTask(db.cancelOnDisconnect("presence/b2"));
        test::runTask(db.cancelOnDisconnect("presence/b3")); // cancels what lies below, too
        QCOMPARE(cloud.onDisconnectPaths(), QStringList{"presence/b1"});
        QCOMPARE(cloud.onDisconnectRegistrations("presence/b1"), 2);
        QCOMPARE(cloud.onDisconnectCancellations("presence/b2"), 1);
        QCOMPARE(cloud.value("presence/b2"), (Json{{"connected", true}})); // cancelling removes nothing

        cloud.settle();
        cloud.simulateDisconnect();
        cloud.settle();
        QCOMPARE(cloud.value("presence/b1"), Json());
        QCOMPARE(cloud.value("presence/b2"), (Json{{"connected", true}}));
        QCOMPARE(cloud.value("presence/b3"), (Json{{"connected", true}}));
        QCOMPARE(cloud.onDisconnectPaths(), QStringList());
        QCOMPARE(b1.values, (QList<Json>{Json{{"connected", true}}, Json()}));
    }

    void valueListenerErrors() {
        FakeClock clock;
        FakeCloud cloud(clock);
        ValueRecorder live, refused;
        auto a = live.listen(cloud.database().watchValue("presence/b1"));
        cloud.settle();
        cloud.emitValueListenerError("presence/b1", DatabaseError("unavailable", std::nullopt));
        cloud.setValue("presence/b1", Json{{"connected", true}});
        cloud.settle();
        QCOMPARE(live.errors, QStringList{"unavailable"});
        QCOMPARE(live.values, (QList<Json>{Json(), Json{{"connected", true}}})); // goes on after the error

        cloud.failValueListeners("presence/b1", DatabaseError("permission-denied", std::nullopt));
        auto b = refused.listen(cloud.database().watchValue("presence/b1"));
        cloud.setValue("presence/b1", Json());
        cloud.settle();
        QCOMPARE(live.errors, (QStringList{"unavailable", "permission-denied"}));
        QCOMPARE(live.values.size(), 2);
        QCOMPARE(refused.errors, QStringList{"permission-denied"});
        QVERIFY(refused.values.isEmpty());
    }

    void databaseDelayRunsOnTheClock() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setDatabaseDelay(1s);
        ValueRecorder rec;
        auto sub = rec.listen(cloud.database().watchValue("n"));
        auto write = start(completion(cloud.database().set("n", Json(1))));
        cloud.settle();
        QVERIFY(!write->done);
        QVERIFY(rec.values.isEmpty());
        clock.advance(1s);
        cloud.settle();
        QVERIFY(write->done && !write->error);
        // Both were due at the same moment: the listener, made first, saw the node before the write.
        QCOMPARE(rec.values, (QList<Json>{Json(), Json(1)}));
    }

    // ---- Authentication

    void anonymousSignIn() {
        FakeClock clock;
        FakeCloud cloud(clock);
        auto &auth = cloud.auth();
        QVERIFY(!auth.currentUser());
        auto pending = start(auth.signInAnonymously());
        QVERIFY(!pending->done); // completes on a later turn, even without a delay
        QVERIFY(!auth.currentUser());
        cloud.settle();
        QVERIFY(pending->done && pending->value);
        QVERIFY(pending->value->isAnonymous && !pending->value->uid.isEmpty());
        QCOMPARE(auth.currentUser()->uid, pending->value->uid);
        QCOMPARE(test::runTask(auth.signInAnonymously()).uid, pending->value->uid);
        QCOMPARE(cloud.signInCalls(), 2);
    }

    void signInFailures_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("refused") << std::make_exception_ptr(AuthError("operation-not-allowed", std::nullopt))
                                 << QStringLiteral("operation-not-allowed");
        QTest::newRow("transport") << std::make_exception_ptr(std::runtime_error("socket closed"))
                                   << QStringLiteral("other: socket closed");
    }
    void signInFailures() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, expected);
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.failSignIn(error);
        cloud.setSignInDelay(500ms);
        auto pending = start(cloud.auth().signInAnonymously());
        cloud.settle();
        QVERIFY(!pending->done);
        clock.advance(500ms);
        QVERIFY(pending->done);
        QCOMPARE(describe<AuthError>(pending->error), expected);
        QVERIFY(!cloud.auth().currentUser());
        QCOMPARE(cloud.signInCalls(), 1);
    }

    // ---- Callable functions

    void functionsAnswerAndRecordCalls() {
        FakeClock clock;
        FakeCloud cloud(clock);
        cloud.setFunctionHandler("getSignedSongUrl", [](const Json &request) {
            return Json{{"url", "https://media.test/" + request.at("songId").get<std::string>()}};
        });
        cloud.setFunctionAnswer("validateBranchCode", Json{{"branchId", "b1"}});
        auto &fn = cloud.functions();
        QCOMPARE(test::runTask(fn.call("getSignedSongUrl", Json{{"songId", "s1"}})),
                 (Json{{"url", "https://media.test/s1"}}));
        QCOMPARE(test::runTask(fn.call("validateBranchCode", Json{{"code", "X"}})), (Json{{"branchId", "b1"}}));
        // A function the backend does not have fails as the backend fails it, on a later turn like any answer.
        auto missing = start(fn.call("missing", Json::object()));
        QVERIFY(!missing->done);
        cloud.settle();
        QCOMPARE(describe<FunctionsError>(missing->error), QStringLiteral("not-found"));
        QCOMPARE(cloud.functionCalls(), (QList<FakeCloud::FunctionCall>{{"getSignedSongUrl", Json{{"songId", "s1"}}},
                                                                        {"validateBranchCode", Json{{"code", "X"}}},
                                                                        {"missing", Json::object()}}));
    }

    void functionFailures_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("fromHandler");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("message");
        const auto notFound = std::make_exception_ptr(FunctionsError("not-found", std::nullopt));
        const auto internal = std::make_exception_ptr(FunctionsError("internal", "Şarkı bulunamadı"));
        const auto transport = std::make_exception_ptr(std::runtime_error("timeout"));
        QTest::newRow("injected code only") << notFound << false << "not-found" << QString();
        QTest::newRow("injected code and message") << internal << false << "internal"
                                                   << "Şarkı bulunamadı";
        QTest::newRow("injected transport failure") << transport << false << "other: timeout" << QString();
        QTest::newRow("thrown by the handler") << internal << true << "internal"
                                               << "Şarkı bulunamadı";
    }
    void functionFailures() {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, fromHandler);
        QFETCH(QString, expected);
        QFETCH(QString, message);
        FakeClock clock;
        FakeCloud cloud(clock);
        if (fromHandler) {
            cloud.setFunctionHandler("getSignedSongUrl",
                                     [error](const Json &) -> Json { std::rethrow_exception(error); });
        } else {
            cloud.setFunctionAnswer("getSignedSongUrl", Json{{"url", "https://media.test/s1"}});
            cloud.failFunction("getSignedSongUrl", error);
        }
        cloud.setFunctionDelay(2s);
        auto pending = start(cloud.functions().call("getSignedSongUrl", Json{{"songId", "s1"}}));
        cloud.settle();
        QVERIFY(!pending->done);
        clock.advance(2s);
        QVERIFY(pending->done);
        QCOMPARE(describe<FunctionsError>(pending->error), expected);
        try {
            std::rethrow_exception(pending->error);
        } catch (const FunctionsError &e) {
            QCOMPARE(e.message().value_or(QString()), message);
        } catch (...) {
        }
        QCOMPARE(cloud.functionCalls().size(), 1);
    }
};

QTEST_GUILESS_MAIN(FakeCloudTest)
#include "test_fake_cloud.moc"
