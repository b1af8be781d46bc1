// The hosted document store's parts that need no server: values read into JSON, "in" targets split and merged,
// what a Listen stream's messages do to its targets, and the snapshot file.

#include "platform/cloud/firebase/firestore_values.h"
#include "platform/cloud/firebase/listen_state.h"
#include "platform/cloud/firebase/snapshot_store.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::cloud::firebase;
using dalvira::firestore::OrderedListenResponse;
using dalvira::firestore::OrderedValue;
namespace v1 = google::firestore::v1;

namespace {

const QString root = QStringLiteral("projects/p/databases/(default)/documents");

QByteArray bytesOf(const OrderedValue &v) {
    return QByteArray::fromStdString(v.SerializeAsString());
}

OrderedValue text(const std::string &s) {
    OrderedValue v;
    v.set_string_value(s);
    return v;
}
OrderedValue integer(std::int64_t i) {
    OrderedValue v;
    v.set_integer_value(i);
    return v;
}

void addField(dalvira::firestore::OrderedMap *map, const std::string &key, const OrderedValue &value) {
    auto *f = map->add_fields();
    f->set_key(key);
    *f->mutable_value() = value;
}

OrderedListenResponse targetChange(v1::TargetChange::TargetChangeType type, QList<int> ids,
                                   const std::string &token = {}, bool readTime = false) {
    OrderedListenResponse r;
    auto *c = r.mutable_target_change();
    c->set_target_change_type(type);
    for (int id : ids)
        c->add_target_ids(id);
    if (!token.empty())
        c->set_resume_token(token);
    if (readTime)
        c->mutable_read_time()->set_seconds(1700000000);
    return r;
}
OrderedListenResponse consistentPoint() {
    return targetChange(v1::TargetChange::NO_CHANGE, {}, {}, true);
}

OrderedListenResponse documentChange(const QString &path, QList<int> targets, QList<int> removed = {},
                                     std::int64_t duration = 1) {
    OrderedListenResponse r;
    auto *c = r.mutable_document_change();
    c->mutable_document()->set_name((root + u'/' + path).toStdString());
    auto *f = c->mutable_document()->add_fields();
    f->set_key("duration");
    *f->mutable_value() = integer(duration);
    for (int id : targets)
        c->add_target_ids(id);
    for (int id : removed)
        c->add_removed_target_ids(id);
    return r;
}

OrderedListenResponse documentDelete(const QString &path, QList<int> removed) {
    OrderedListenResponse r;
    r.mutable_document_delete()->set_document((root + u'/' + path).toStdString());
    for (int id : removed)
        r.mutable_document_delete()->add_removed_target_ids(id);
    return r;
}

QStringList idsOf(const QuerySnapshot &s) {
    QStringList ids;
    for (const auto &d : s.documents)
        ids << d.id;
    return ids;
}

} // namespace

class FirestorePartsTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Values --------------------------------------------------------------------------------------
    void valuesReadAsJson_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("json");
        OrderedValue v;
        v.set_null_value(google::protobuf::NULL_VALUE);
        QTest::newRow("null") << bytesOf(v) << "null";
        QTest::newRow("nothing set") << bytesOf(OrderedValue()) << "null";
        v.Clear();
        v.set_boolean_value(false);
        QTest::newRow("false") << bytesOf(v) << "false";
        QTest::newRow("largest integer") << bytesOf(integer(std::numeric_limits<std::int64_t>::max()))
                                         << "9223372036854775807";
        QTest::newRow("negative integer") << bytesOf(integer(-215)) << "-215";
        v.Clear();
        v.set_double_value(1500.0);
        QTest::newRow("whole double stays a fraction") << bytesOf(v) << "1500.0";
        v.set_double_value(std::numeric_limits<double>::quiet_NaN());
        QTest::newRow("NaN") << bytesOf(v) << "null";
        v.set_double_value(-std::numeric_limits<double>::infinity());
        QTest::newRow("infinity") << bytesOf(v) << "null";
        QTest::newRow("text") << bytesOf(text("Kadıköy Şube")) << "\"Kadıköy Şube\"";
        v.Clear();
        v.mutable_timestamp_value()->set_seconds(1700000000);
        v.mutable_timestamp_value()->set_nanos(123456789);
        QTest::newRow("timestamp in ms, sub-ms cut") << bytesOf(v) << "1700000000123";
        v.mutable_timestamp_value()->set_seconds(-1);
        v.mutable_timestamp_value()->set_nanos(500000000);
        QTest::newRow("timestamp before the epoch") << bytesOf(v) << "-500";
        v.Clear();
        v.set_bytes_value(std::string("\0\xff", 2));
        QTest::newRow("bytes as base64") << bytesOf(v) << "\"AP8=\"";
        v.Clear();
        v.set_reference_value((root + "/users/u1/plans/p1").toStdString());
        QTest::newRow("reference below the root") << bytesOf(v) << "\"users/u1/plans/p1\"";
        v.set_reference_value("projects/other/databases/(default)/documents/songs/s1");
        QTest::newRow("reference into another database")
            << bytesOf(v) << "\"projects/other/databases/(default)/documents/songs/s1\"";
        v.Clear();
        v.mutable_geo_point_value()->set_latitude(41.0);
        v.mutable_geo_point_value()->set_longitude(29.5);
        QTest::newRow("geographical point") << bytesOf(v) << R"({"latitude":41.0,"longitude":29.5})";
        v.Clear();
        auto *map = v.mutable_map_value();
        addField(map, "zeta", integer(1));
        addField(map, "alpha", text("a"));
        OrderedValue inner;
        *inner.mutable_array_value()->add_values() = integer(2);
        *inner.mutable_array_value()->add_values() = text("x");
        addField(map, "list", inner);
        QTest::newRow("map keeps the server's order, with a list inside")
            << bytesOf(v) << R"({"zeta":1,"alpha":"a","list":[2,"x"]})";
        addField(map, "zeta", integer(3));
        QTest::newRow("a key sent twice: first place, last value")
            << bytesOf(v) << R"({"zeta":3,"alpha":"a","list":[2,"x"]})";
        v.Clear();
        v.mutable_array_value();
        QTest::newRow("empty list") << bytesOf(v) << "[]";
        v.Clear();
        v.mutable_map_value();
        QTest::newRow("empty map") << bytesOf(v) << "{}";
    }
    void valuesReadAsJson() {
        QFETCH(QByteArray, value);
        QFETCH(QString, json);
        OrderedValue v;
        QVERIFY(v.ParseFromString(value.toStdString()));
        QCOMPARE(QString::fromStdString(decodeValue(v, root).dump()), json);
    }

    // ---- Splitting and merging "in" targets -----------------------------------------------------------
    void idsAreSplitIntoTargets_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("perTarget");
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("one") << 1 << 30 << QList<int>{1};
        QTest::newRow("thirty, one target") << 30 << 30 << QList<int>{30};
        QTest::newRow("thirty-one") << 31 << 30 << QList<int>{30, 1};
        QTest::newRow("sixty-five") << 65 << 30 << QList<int>{30, 30, 5};
        QTest::newRow("twenty-five by ten") << 25 << 10 << QList<int>{10, 10, 5};
    }
    void idsAreSplitIntoTargets() {
        QFETCH(int, count);
        QFETCH(int, perTarget);
        QFETCH(QList<int>, sizes);
        QStringList ids;
        for (int i = 0; i < count; ++i)
            ids << QString("s%1").arg(i);
        const auto groups = splitIds(ids, perTarget);
        QList<int> got;
        QStringList joined;
        for (const auto &g : groups) {
            got << int(g.size());
            joined += g;
        }
        QCOMPARE(got, sizes);
        QCOMPARE(joined, ids); // every id once, in the order asked
    }

    void repeatedIdsTakeOnePlace() {
        const auto groups = splitIds({"a", "b", "a", "c", "b", "d"}, 3);
        QCOMPARE(groups, (QList<QStringList>{{"a", "b", "c"}, {"d"}}));
    }

    void mergedResultIsOrderedByIdWithEachDocumentOnce() {
        QuerySnapshot first{{{"songs/s2", "s2", true, Json{{"d", 2}}}, {"songs/s9", "s9", true, Json{{"d", 9}}}}};
        QuerySnapshot second{{{"songs/s1", "s1", true, Json{{"d", 1}}}, {"songs/s2", "s2", true, Json{{"d", 2}}}}};
        const QuerySnapshot merged = mergeQuerySnapshots({first, second});
        QCOMPARE(idsOf(merged), QStringList({"s1", "s2", "s9"}));
        QVERIFY(!merged.fromCache);
        second.fromCache = true;
        QVERIFY2(mergeQuerySnapshots({first, second}).fromCache, "one part from the copy makes the whole a copy");
        QVERIFY(mergeQuerySnapshots({}).documents.isEmpty());
    }

    // ---- The Listen stream's messages -------------------------------------------------------------------
    void snapshotsWaitForCurrentAndAConsistentPoint() {
        ListenState state("projects/p/databases/(default)");
        const int doc = state.add({TargetSpec::Kind::document, "users/u1/branches/b1", {}});
        state.apply(targetChange(v1::TargetChange::ADD, {doc}));
        QVERIFY(!state.apply(documentChange("users/u1/branches/b1", {doc})).consistent);
        QVERIFY(!state.isCurrent(doc));
        QVERIFY2(!state.apply(targetChange(v1::TargetChange::NO_CHANGE, {doc}, "t1", true)).consistent,
                 "a change naming targets is no consistent point");
        state.apply(targetChange(v1::TargetChange::CURRENT, {doc}, "t2"));
        QVERIFY(state.isCurrent(doc));
        QVERIFY2(!state.apply(targetChange(v1::TargetChange::NO_CHANGE, {})).consistent, "no read time");
        QVERIFY(state.apply(consistentPoint()).consistent);
        const DocumentSnapshot s = state.documentSnapshot(doc);
        QVERIFY(s.exists);
        QCOMPARE(s.id, QString("b1"));
        QCOMPARE(QString::fromStdString(s.data.dump()), QString(R"({"duration":1})"));
        QCOMPARE(state.resumeToken(doc), QByteArray("t2"));
    }

    void documentsLeaveTargetsByDeleteRemoveAndChange_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("deleted") << 0;
        QTest::newRow("removed from the target") << 1;
        QTest::newRow("changed so that it no longer matches") << 2;
    }
    void documentsLeaveTargetsByDeleteRemoveAndChange() {
        QFETCH(int, how);
        ListenState state("projects/p/databases/(default)");
        const int q = state.add({TargetSpec::Kind::ids, "songs", {"s1", "s2"}});
        state.apply(documentChange("songs/s2", {q}));
        state.apply(documentChange("songs/s1", {q}));
        state.apply(targetChange(v1::TargetChange::CURRENT, {q}));
        QCOMPARE(idsOf(state.querySnapshot(q)), QStringList({"s1", "s2"}));
        if (how == 0) {
            state.apply(documentDelete("songs/s1", {q}));
        } else if (how == 1) {
            OrderedListenResponse r;
            r.mutable_document_remove()->set_document((root + "/songs/s1").toStdString());
            r.mutable_document_remove()->add_removed_target_ids(q);
            state.apply(r);
        } else {
            state.apply(documentChange("songs/s1", {}, {q}));
        }
        QCOMPARE(idsOf(state.querySnapshot(q)), QStringList({"s2"}));
    }

    void resetForgetsDocumentsUntilCurrentAgain() {
        ListenState state("projects/p/databases/(default)");
        const int q = state.add({TargetSpec::Kind::collection, "users/u1/announcements", {}});
        state.apply(documentChange("users/u1/announcements/a1", {q}));
        state.apply(targetChange(v1::TargetChange::CURRENT, {q}));
        state.apply(targetChange(v1::TargetChange::RESET, {q}));
        QVERIFY(!state.isCurrent(q));
        QVERIFY(state.querySnapshot(q).documents.isEmpty());
    }

    void refusalEndsTheTargetAndOurOwnRemovalDoesNot() {
        ListenState state("projects/p/databases/(default)");
        const int a = state.add({TargetSpec::Kind::document, "songs/s1", {}});
        const int b = state.add({TargetSpec::Kind::document, "songs/s2", {}});
        auto ack = targetChange(v1::TargetChange::REMOVE, {a});
        QVERIFY(state.apply(ack).refused.isEmpty());
        QVERIFY(state.contains(a));
        auto refusal = targetChange(v1::TargetChange::REMOVE, {b});
        refusal.mutable_target_change()->mutable_cause()->set_code(7);
        refusal.mutable_target_change()->mutable_cause()->set_message("Missing or insufficient permissions.");
        const auto outcome = state.apply(refusal);
        QCOMPARE(outcome.refused.size(), 1);
        QCOMPARE(outcome.refused[0].targetId, b);
        QCOMPARE(outcome.refused[0].code, QString("permission-denied"));
        QCOMPARE(outcome.refused[0].message, QString("Missing or insufficient permissions."));
        QVERIFY(!state.contains(b));
    }

    void existenceFilterThatDisagreesAsksForAFreshTarget() {
        ListenState state("projects/p/databases/(default)");
        const int q = state.add({TargetSpec::Kind::collection, "songs", {}});
        state.apply(documentChange("songs/s1", {q}));
        state.apply(documentChange("songs/s2", {q}));
        OrderedListenResponse filter;
        filter.mutable_filter()->set_target_id(q);
        filter.mutable_filter()->set_count(2);
        QVERIFY(state.apply(filter).mismatched.isEmpty());
        filter.mutable_filter()->set_count(1); // one was deleted while we were away
        QCOMPARE(state.apply(filter).mismatched, QList<int>{q});
        const int fresh = state.relisten(q);
        QVERIFY(fresh != q);
        QVERIFY(!state.contains(q));
        QVERIFY(state.querySnapshot(fresh).documents.isEmpty());
        QVERIFY(!state.targetMessage(fresh).has_resume_token() || state.targetMessage(fresh).resume_token().empty());
    }

    void aLostConnectionKeepsDocumentsAndTokensButNotCurrent() {
        ListenState state("projects/p/databases/(default)");
        const int a = state.add({TargetSpec::Kind::document, "songs/s1", {}});
        const int b = state.add({TargetSpec::Kind::collection, "songs", {}});
        state.apply(documentChange("songs/s1", {a, b}));
        state.apply(targetChange(v1::TargetChange::CURRENT, {a, b}));
        state.apply(targetChange(v1::TargetChange::NO_CHANGE, {}, "global-token", true));
        QCOMPARE(state.resumeToken(a), QByteArray("global-token")); // no targets named: all of them
        QCOMPARE(state.resumeToken(b), QByteArray("global-token"));
        state.connectionLost();
        QVERIFY(!state.isCurrent(a));
        QVERIFY(!state.isCurrent(b));
        QVERIFY(state.documentSnapshot(a).exists);
        QCOMPARE(QByteArray::fromStdString(state.targetMessage(b).resume_token()), QByteArray("global-token"));
    }

    void targetsAskForWhatTheListenerWants() {
        ListenState state("projects/p/databases/(default)");
        const auto doc = state.targetMessage(state.add({TargetSpec::Kind::document, "songs/s1", {}}));
        QCOMPARE(doc.documents().documents(0), root.toStdString() + "/songs/s1");
        const auto nested =
            state.targetMessage(state.add({TargetSpec::Kind::collection, "users/u1/announcements", {}}));
        QCOMPARE(nested.query().parent(), root.toStdString() + "/users/u1");
        QCOMPARE(nested.query().structured_query().from(0).collection_id(), std::string("announcements"));
        QVERIFY(!nested.query().structured_query().from(0).all_descendants());
        QVERIFY(!nested.query().structured_query().has_where());
        const auto in = state.targetMessage(state.add({TargetSpec::Kind::ids, "songs", {"a", "b"}}));
        QCOMPARE(in.query().parent(), root.toStdString());
        const auto &filter = in.query().structured_query().where().field_filter();
        QCOMPARE(filter.field().field_path(), std::string("__name__"));
        QCOMPARE(filter.op(), v1::StructuredQuery::FieldFilter::IN);
        QCOMPARE(filter.value().array_value().values_size(), 2);
        QCOMPARE(filter.value().array_value().values(1).reference_value(), root.toStdString() + "/songs/b");
    }

    // ---- The snapshot file ------------------------------------------------------------------------------
    void snapshotsAreKeptByProjectAndTarget() {
        QTemporaryDir dir;
        const QString file = dir.filePath("cache/" + SnapshotStore::fileName());
        {
            SnapshotStore store(file);
            QVERIFY(store.isOpen());
            store.write("p1", "document:songs/s1", Json{{"exists", true}, {"data", {{"b", 1}, {"a", 2}}}});
            store.write("p1", "document:songs/s1", Json{{"exists", true}, {"data", {{"b", 3}}}});
            store.write("p2", "document:songs/s1", Json{{"exists", false}});
        }
        SnapshotStore reopened(file);
        QCOMPARE(QString::fromStdString(reopened.read("p1", "document:songs/s1")->dump()),
                 QString(R"({"exists":true,"data":{"b":3}})"));
        QCOMPARE(QString::fromStdString(reopened.read("p2", "document:songs/s1")->dump()),
                 QString(R"({"exists":false})"));
        QVERIFY(!reopened.read("p1", "document:songs/s2"));
        QVERIFY(!reopened.read("p3", "document:songs/s1"));
    }

    void anUnusableFileIsSetAsideNotFatal_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray("this is no SQLite file, only text that is long enough");
        QTest::newRow("a database header over garbage")
            << QByteArray("SQLite format 3\0", 16) + QByteArray(4096, '\x5a');
    }
    void anUnusableFileIsSetAsideNotFatal() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = dir.filePath(SnapshotStore::fileName());
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        SnapshotStore store(file);
        QVERIFY(store.isOpen());
        QVERIFY(!store.read("p", "document:songs/s1"));
        store.write("p", "document:songs/s1", Json{{"exists", false}});
        QVERIFY(store.read("p", "document:songs/s1"));
        QVERIFY2(QFile::exists(file + ".corrupt"), "the unusable file is kept aside for people to look at");
    }

    void aRowThatIsNotJsonIsIgnored() {
        QTemporaryDir dir;
        const QString file = dir.filePath(SnapshotStore::fileName());
        SnapshotStore store(file);
        store.write("p", "document:songs/s1", Json{{"exists", false}});
        {
            // Damage one row from outside, as a half-written disk would.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "damage");
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("UPDATE snapshots SET body = '{\"exists\": tru'"));
            db.close();
        }
        QSqlDatabase::removeDatabase("damage");
        QVERIFY(!store.read("p", "document:songs/s1"));
    }

    void aFolderThatCannotHoldTheFileKeepsNothing() {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("not-a-folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SnapshotStore store(dir.filePath("not-a-folder/" + SnapshotStore::fileName()));
        QVERIFY(!store.isOpen());
        store.write("p", "document:songs/s1", Json{{"exists", false}});
        QVERIFY(!store.read("p", "document:songs/s1"));
        SnapshotStore none{QString()};
        QVERIFY(!none.isOpen());
    }
};

QTEST_GUILESS_MAIN(FirestorePartsTest)
#include "test_firestore_parts.moc"
