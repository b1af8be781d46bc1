// Our hosted adapters and the official clients on the same peers: what one writes, the other reads exactly, in
// both directions; transactions of both on one record at once; a race for a branch between our gateway and the
// official client; a document written by the official Firestore client read by our document store. Runs under
// tests/peers/with-peers.js with the auth, database and firestore peers.

#include "app/services/firebase_audio_source.h"
#include "tests/peers/hosted_peer_app.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_ntp_client.h"
#include "tests/support/pumped_test.h"
#include "tests/support/stream_recorder.h"

#include <QDateTime>
#include <QEventLoop>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

// The refusal text the gateway must return when the official client won the race for a branch.
const QString heldElsewhere = QStringLiteral("Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. "
                                             "Önce o cihazın bağlantısını sonlandırın.");

// Builds an official-client command {"cmd": name, …fields}. A field with a key that is already
// present replaces the earlier value.
QJsonObject command(const char *name, std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject object{{QStringLiteral("cmd"), QString::fromLatin1(name)}};
    for (const auto &[key, value] : fields)
        object.insert(key, value);
    return object;
}

// Compact JSON for QVERIFY2 failure messages.
std::string describe(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Only an object of exactly one key, ".sv", with the value "timestamp" counts; any extra key makes
// it ordinary data.
bool isTimestampPlaceholder(const Json &v) {
    return v.is_object() && v.size() == 1 && v.value(".sv", "") == "timestamp";
}

// What the database keeps of a written value: nulls, and objects left empty, dropped at every depth (a removal
// when nothing is left). Server timestamp placeholders stay, for storedAs() to match.
Json kept(const Json &written) {
    // Arrays and leaves are returned untouched, so nulls inside an array are not dropped. Traced
    // example: {"kept":1,"gone":null,"empty":{},"deep":{"gone":null}}. "gone" is null and is
    // dropped. "empty" becomes null and is dropped. "deep" loses its only child, becomes null and
    // is dropped. That leaves {"kept":1}.
    if (!written.is_object() || isTimestampPlaceholder(written))
        return written;
    Json out = Json::object();
    for (auto it = written.begin(); it != written.end(); ++it) {
        Json child = kept(*it);
        if (!child.is_null())
            out[it.key()] = std::move(child);
    }
    // An object with nothing left becomes null, which is how a removal is expected.
    return out.empty() ? Json() : out;
}

// Whether `actual` is what writing `written` leaves in the database: what kept() keeps, a server timestamp as
// the server's time of the write (within a minute of now), numbers by value.
bool storedAs(const Json &actual, const Json &written) {
    const Json expected = kept(written);
    if (isTimestampPlaceholder(expected)) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The stored value must be an integer within 60,000 ms of this machine's clock, either
        // way.
        return actual.is_number_integer() && std::abs(actual.get<qint64>() - now) < 60'000;
    }
    if (expected.is_object()) {
        // Key counts must match, so an extra stored child fails even when every expected child
        // matches. The recursive call runs kept() again on an already-kept child, which changes
        // nothing.
        if (!actual.is_object() || actual.size() != expected.size())
            return false;
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (!actual.contains(it.key()) || !storedAs(actual[it.key()], *it))
                return false;
        return true;
    }
    // Everything else, arrays included, is compared with ==. No null or placeholder inside an
    // array is treated specially.
    return actual == expected;
}

// A task started now and left to run; see done/value/error.
template <typename T> std::shared_ptr<dalvira::test::detail::TaskState<T>> startTask(QCoro::Task<T> task) {
    // The state is shared with capture(), which fills in done, value or error when the task ends.
    // This lets the caller start many tasks without awaiting any of them.
    auto state = std::make_shared<dalvira::test::detail::TaskState<T>>();
    dalvira::test::detail::capture(std::move(task), state);
    return state;
}

} // namespace

class PeersSecondClientTest : public PumpedTest {
    Q_OBJECT

public:
    PeersSecondClientTest() : PumpedTest(30s, 60s) {}

protected:
    void pump() override {
        QEventLoop loop;
        QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

private:
    FirebasePeers _peers;
    SystemClock _clock;
    random::SystemSecureRandom _random;
    QTemporaryDir _dir;
    std::unique_ptr<SecondClient> _official;
    std::unique_ptr<firebase::FirebaseCloudApp> _ours;
    std::unique_ptr<firebase::FirebaseCloudApp> _reader; // listens to nothing: its reads go to the server
    // One counter serves freshPath, race branches and document paths, so no two in a run share a
    // name.
    int _nextPath = 0;

    // For example, freshPath("ours") gives "ours/n1", and a later freshPath("official") gives
    // "official/n2".
    QString freshPath(const char *area) { return QStringLiteral("%1/n%2").arg(QLatin1String(area)).arg(++_nextPath); }

    QJsonObject official(const QJsonObject &c) { return _official->call(c); }

    // The next value of an official watch, as our JSON.
    std::optional<Json> nextOfficialValue(int watch) {
        const auto event = _official->nextEvent(watch, 60s);
        // A timeout, or an event that is not a value event, gives nullopt.
        if (!event || event->value(QStringLiteral("event")).toString() != QLatin1String("value"))
            return std::nullopt;
        return toJson(event->value(QStringLiteral("value")));
    }

private slots:
    void initTestCase() {
        _peers = FirebasePeers::fromEnvironment();
        const QString missing = _peers.missing(true, false, true, true);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        _official = std::make_unique<SecondClient>(_peers);
        QVERIFY2(_official->start(), qPrintable(_official->errorOutput()));
        // Two clients with separate folders: _ours writes and listens, while _reader only reads.
        _ours = makeHostedPeerApp(_peers, _dir.filePath("ours"), _clock, _random);
        _reader = makeHostedPeerApp(_peers, _dir.filePath("reader"), _clock, _random);
    }

    void cleanupTestCase() {
        _ours.reset();
        _reader.reset();
        _official.reset();
    }

    // What our adapter sets, the official client's listener and its one-shot read get, exactly.
    void ourWritesReachTheOfficialClient_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second"); // written after the first when not empty
        QTest::newRow("nested objects with Turkish text")
            << R"({"şube":{"ad":"Kadıköy Şube","kat":{"no":3,"açık":true}},"başlık":"Çalan şarkı: Ğ İ Ş Ü Ö Ç ı"})"
            << "";
        // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly, so it must
        // come back unchanged.
        QTest::newRow("numbers") << R"({"int":42,"negative":-7,"big":9007199254740991,"double":0.1,"tiny":1e-300,)"
                                    R"("huge":1.5e300,"zero":0})"
                                 << "";
        // A string at the path's root, then replaced by a boolean.
        QTest::newRow("text and booleans as leaves") << R"("ğüşıöç İĞÜŞÖÇ")"
                                                     << R"(false)";
        QTest::newRow("server timestamps at any depth")
            << R"({"connected":true,"since":{".sv":"timestamp"},"nested":{"at":{".sv":"timestamp"}}})"
            << "";
        QTest::newRow("nulls and empty objects inside are dropped")
            << R"({"kept":1,"gone":null,"empty":{},"deep":{"gone":null}})"
            << "";
        QTest::newRow("a list") << R"({"days":[1,"iki",{"üç":3}]})"
                                << "";
        // The second write, null, removes the record. kept(null) is null, so null is what must be
        // seen.
        QTest::newRow("a removal") << R"({"connected":true,"deviceId":"d1"})"
                                   << "null";
        // A set replaces the whole value: "a" and "b/c" disappear, leaving {"b":{"d":3}}.
        QTest::newRow("a replacement drops the old children") << R"({"a":1,"b":{"c":2}})"
                                                              << R"({"b":{"d":3}})";
    }
    void ourWritesReachTheOfficialClient() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QString path = freshPath("ours");
        // The watch is on a fresh path, so its first event must be null before anything is
        // written.
        const int watch = _official->watch(path);
        QVERIFY(watch > 0);
        const auto initial = nextOfficialValue(watch);
        QVERIFY(initial && initial->is_null());

        QStringList writes{first};
        if (!second.isEmpty())
            writes << second;
        for (const QString &text : writes) {
            // Each write is parsed on its own and checked once the listener sees it, before the
            // next write.
            const Json written = Json::parse(text.toStdString());
            run(_ours->database().set(path, written));
            const auto seen = nextOfficialValue(watch);
            QVERIFY2(seen, "the official client's listener got nothing");
            QVERIFY2(storedAs(*seen, written), (seen->dump() + " for " + written.dump()).c_str());
            // The official client's one-shot read must equal its listener's value exactly.
            const QJsonObject read = official(command("get", {{QStringLiteral("path"), path}}));
            QVERIFY2(read.value(QStringLiteral("ok")).toBool(), describe(read).c_str());
            DALVIRA_COMPARE_JSON(toJson(read.value(QStringLiteral("value"))), *seen);
            // Our own reads agree with the official client's, from the server and from a listener's copy.
            DALVIRA_COMPARE_JSON(run(_reader->database().get(path)), *seen);
        }
        // Removes the watch so the official client keeps no events for this path.
        QVERIFY(official(command("unwatch", {{QStringLiteral("watch"), watch}})).value("ok").toBool());
    }

    // What the official client sets or updates, our listener and our one-shot read deliver.
    void officialWritesReachOurs_data() {
        QTest::addColumn<QString>("before"); // set by the official client first, unless empty
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // "timestamp" where the server's time is expected
        QTest::newRow("nested objects with Turkish text")
            << ""
            << "set"
            << R"({"şube":{"ad":"Beşiktaş","kat":{"no":2}},"not":"Öğle arası: ÇĞİÖŞÜ çğıöşü"})"
            << R"({"şube":{"ad":"Beşiktaş","kat":{"no":2}},"not":"Öğle arası: ÇĞİÖŞÜ çğıöşü"})";
        QTest::newRow("numbers") << ""
                                 << "set"
                                 << R"({"int":-3,"big":9007199254740991,"double":2.5,"tiny":5e-324})"
                                 << R"({"int":-3,"big":9007199254740991,"double":2.5,"tiny":5e-324})";
        // Expected is the placeholder itself, which storedAs() reads as "the server's time, near
        // now".
        QTest::newRow("server timestamp") << ""
                                          << "set"
                                          << R"({"connected":true,"since":{".sv":"timestamp"}})"
                                          << R"({"connected":true,"since":{".sv":"timestamp"}})";
        // Keys with "/" write at depth, leaving siblings alone. b/c becomes 3 while a and b/keep
        // stay, and e/f creates e.f.
        QTest::newRow("update of several depths")
            << R"({"a":1,"b":{"c":2,"keep":true}})"
            << "update"
            << R"({"b/c":3,"d":"yeni","e/f":{"g":"ğ"}})"
            << R"({"a":1,"b":{"c":3,"keep":true},"d":"yeni","e":{"f":{"g":"ğ"}}})";
        // Object keys "0" and "5" are expected back as an object, not turned into a list.
        QTest::newRow("a list") << ""
                                << "set"
                                << R"({"days":[1,"iki",{"üç":3}],"sparse":{"0":"a","5":"b"}})"
                                << R"({"days":[1,"iki",{"üç":3}],"sparse":{"0":"a","5":"b"}})";
        // An update with null removes just that child, so only b is left.
        QTest::newRow("update that removes a child") << R"({"a":1,"b":2})"
                                                     << "update"
                                                     << R"({"a":null})"
                                                     << R"({"b":2})";
        QTest::newRow("removal") << R"({"connected":true})"
                                 << "set"
                                 << "null"
                                 << "null";
    }
    void officialWritesReachOurs() {
        QFETCH(QString, before);
        QFETCH(QString, cmd);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const QString path = freshPath("official");
        // A listener on a fresh path, whose first value must be null.
        auto r = recordStream(_ours->database().watchValue(path));
        QVERIFY(waitUntil([&] { return !r->values.isEmpty() || !r->errors.isEmpty(); }));
        QVERIFY(r->errors.isEmpty());
        QVERIFY(r->values.last().is_null());

        if (!before.isEmpty()) {
            const QJsonObject set =
                official(command("set", {{QStringLiteral("path"), path},
                                         {QStringLiteral("value"), toQJson(Json::parse(before.toStdString()))}}));
            QVERIFY2(set.value(QStringLiteral("ok")).toBool(), describe(set).c_str());
            // The prior state must reach our listener before the command under test. Otherwise its
            // delivery could be taken for the command's own.
            QVERIFY(waitUntil([&] { return storedAs(r->values.last(), Json::parse(before.toStdString())); }));
        }
        // Deliveries up to here belong to the setup. Exactly one more must follow the command.
        const qsizetype seenBefore = r->values.size();
        // cmd is "set" or "update" and is passed through as the official client's command name.
        const QJsonObject answer = official(command(
            cmd.toLatin1().constData(),
            {{QStringLiteral("path"), path}, {QStringLiteral("value"), toQJson(Json::parse(value.toStdString()))}}));
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), describe(answer).c_str());
        QVERIFY(waitUntil([&] { return r->values.size() > seenBefore; }));
        const Json want = Json::parse(expected.toStdString());
        QVERIFY2(storedAs(r->values.last(), want), (r->values.last().dump() + " for " + want.dump()).c_str());
        settle();
        QCOMPARE(r->values.size(), seenBefore + 1); // one change, one delivery
        // A one-shot read from the listening client and one from the non-listening reader must
        // both match the last delivery.
        DALVIRA_COMPARE_JSON(run(_ours->database().get(path)), r->values.last());
        DALVIRA_COMPARE_JSON(run(_reader->database().get(path)), r->values.last());
        QVERIFY(r->errors.isEmpty());
    }

    // N increments of ours and N of the official client's on one record, all at once: every one commits once,
    // each on a value nobody else committed, and the record ends at 2N.
    void concurrentIncrementsAllCount() {
        constexpr int n = 10;
        const QString path = freshPath("counters");
        // The official client runs n increment transactions. send() returns at once with an id
        // whose answer is collected later, so theirs run alongside ours.
        const int theirs = _official->send(command(
            "transactions", {{QStringLiteral("path"), path},
                             {QStringLiteral("rule"), QJsonObject{{QStringLiteral("op"), QStringLiteral("increment")}}},
                             {QStringLiteral("count"), n}}));
        QVERIFY(theirs > 0);
        std::vector<std::shared_ptr<dalvira::test::detail::TaskState<TransactionResult>>> ours;
        for (int i = 0; i < n; ++i)
            ours.push_back(startTask(_ours->database().runTransaction(path, [](const Json &current) {
                // A fresh path holds null, so the first committed increment writes 1.
                return std::optional<Json>(Json(current.is_number_integer() ? current.get<int>() + 1 : 1));
            })));
        QVERIFY(
            waitUntil([&] { return std::all_of(ours.begin(), ours.end(), [](auto &s) { return s->done; }); }, 120s));
        const QJsonObject theirAnswer = _official->answer(theirs, 120s);
        QVERIFY2(theirAnswer.value(QStringLiteral("ok")).toBool(), describe(theirAnswer).c_str());

        // Each committed value goes into a set. Two transactions committing on the same value
        // would leave fewer than n entries.
        QSet<int> committed;
        for (const auto &s : ours) {
            if (s->error)
                QFAIL(qPrintable("a transaction of ours failed: " + cloudErrorCode(s->error)));
            QVERIFY(s->value->committed);
            QVERIFY2(s->value->value.is_number_integer(), s->value->value.dump().c_str());
            committed.insert(s->value->value.get<int>());
        }
        QCOMPARE(committed.size(), n);
        QCOMPARE(theirAnswer.value(QStringLiteral("committed")).toInt(), n);
        // Their committed values must not overlap ours either.
        for (const QJsonValue v : theirAnswer.value(QStringLiteral("values")).toArray()) {
            QVERIFY2(!committed.contains(v.toInt()), "two commits on one value");
            committed.insert(v.toInt());
        }
        QCOMPARE(committed.size(), 2 * n);
        QCOMPARE(*std::min_element(committed.begin(), committed.end()), 1);
        // 2n distinct integers with a minimum of 1 and a maximum of 2n must be exactly 1…2n (1…20
        // here), each committed once.
        QCOMPARE(*std::max_element(committed.begin(), committed.end()), 2 * n);
        DALVIRA_COMPARE_JSON(run(_reader->database().get(path)), Json(2 * n));
        QCOMPARE(official(command("get", {{QStringLiteral("path"), path}})).value("value").toInt(), 2 * n);
    }

    // Our gateway and the official client claim a free branch at once: exactly one holds it, and the record
    // names that one.
    void claimRaceHasOneHolder() {
        test::FakeNtpClient ntp(_clock);
        FirebaseAudioSource gateway(*_ours, ntp, _clock);
        int oursWon = 0, theirsWon = 0;
        for (int round = 0; round < 6; ++round) {
            const QString branch = QStringLiteral("race-%1").arg(++_nextPath);
            // The official claim is sent without waiting, and ours starts at once, so the two race
            // for the free branch.
            const int theirs = _official->send(command(
                "transaction",
                {{QStringLiteral("path"), QStringLiteral("presence/") + branch},
                 {QStringLiteral("rule"), QJsonObject{{QStringLiteral("op"), QStringLiteral("claimIfFree")},
                                                      {QStringLiteral("deviceId"), QStringLiteral("device-js")}}}}));
            const ClaimResult ours = run(gateway.claimBranch(branch, QStringLiteral("device-cpp")));
            const QJsonObject theirAnswer = _official->answer(theirs);
            QVERIFY2(theirAnswer.value(QStringLiteral("ok")).toBool(), describe(theirAnswer).c_str());
            const bool officialWon = theirAnswer.value(QStringLiteral("committed")).toBool();
            // Exactly one side wins each round: our ok must differ from the official client's
            // committed.
            QVERIFY2(ours.ok != officialWon, qPrintable(QStringLiteral("ours %1, official %2, message %3")
                                                            .arg(ours.ok)
                                                            .arg(officialWon)
                                                            .arg(ours.message.value_or("none"))));
            // The reader checks that the stored record names the winner.
            const Json held = run(_reader->database().get(QStringLiteral("presence/") + branch));
            DALVIRA_COMPARE_JSON(held.value("deviceId", Json()), Json(ours.ok ? "device-cpp" : "device-js"));
            if (ours.ok) {
                ++oursWon;
            } else {
                QCOMPARE(ours.message.value_or(QString()), heldElsewhere);
                QVERIFY(!ours.connectionFailed);
                ++theirsWon;
            }
        }
        // The tally is only logged, because either side may win every round.
        qInfo("claims won: ours %d, the official client's %d", oursWon, theirsWon);
    }

    // A document written by the official Firestore client, with a value of every kind, reaches our document
    // store as the port's JSON.
    void documentOfTheOfficialFirestoreClient() {
        const QString path = QStringLiteral("users/u-%1/plans/p1").arg(++_nextPath);
        // The "$"-prefixed objects are how this data asks the official client for a timestamp,
        // bytes, a geo point and a reference.
        const Json data = Json::parse(R"({
            "name": "Hafta içi — Kadıköy", "lengthMs": 3600000, "big": 9007199254740991, "volume": 0.5,
            "off": false, "none": null, "days": [1, "x", {"n": true}], "empty": {}, "nothing": [],
            "nested": {"z": 1, "a": {"b": "ğ"}},
            "updatedAt": {"$timestamp": "2023-11-14T22:13:20.123Z"},
            "logo": {"$bytes": "AP8="},
            "place": {"$geoPoint": {"latitude": 41.0082, "longitude": 28.9784}},
            "owner": {"$reference": "users/u1"}})");
        const QJsonObject written =
            official(command("setDocument", {{QStringLiteral("path"), path}, {QStringLiteral("data"), toQJson(data)}}));
        QVERIFY2(written.value(QStringLiteral("ok")).toBool(), describe(written).c_str());

        auto r = recordStream(_ours->firestore().watchDocument(path));
        QVERIFY(
            waitUntil([&] { return (!r->values.isEmpty() && !r->values.last().fromCache) || !r->errors.isEmpty(); }));
        QVERIFY(r->errors.isEmpty());
        QVERIFY(r->values.last().exists);
        // The timestamp comes back as epoch milliseconds, the bytes as their text, the geo point
        // as a latitude and longitude object and the reference as its path. The null, the empty
        // object and the empty list are all kept.
        DALVIRA_COMPARE_FIELDS(r->values.last().data, Json::parse(R"({
            "name": "Hafta içi — Kadıköy", "lengthMs": 3600000, "big": 9007199254740991, "volume": 0.5,
            "off": false, "none": null, "days": [1, "x", {"n": true}], "empty": {}, "nothing": [],
            "nested": {"z": 1, "a": {"b": "ğ"}}, "updatedAt": 1700000000123, "logo": "AP8=",
            "place": {"latitude": 41.0082, "longitude": 28.9784}, "owner": "users/u1"})"));
    }
};

QTEST_GUILESS_MAIN(PeersSecondClientTest)
#include "test_peers_second_client.moc"
