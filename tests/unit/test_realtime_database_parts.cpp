// The pieces of the hosted Realtime Database client that need no socket: the local tree that listeners and
// transactions share, the hash a transaction sends, the wire messages and frames, and the reconnect back-off.

#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/realtime_database_hash.h"
#include "platform/cloud/firebase/realtime_database_protocol.h"
#include "platform/cloud/firebase/realtime_database_tree.h"
#include "platform/cloud/firebase/reconnect_backoff.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/seeded_secure_random.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::cloud::firebase;
using namespace std::chrono_literals;

namespace {

// Shorthand that parses a JSON literal, keeping the request test below readable.
Json j(const char *text) {
    return Json::parse(text);
}

// Random bytes fixed by the test: each call gives the next value, as four little-endian bytes.
class FixedRandom final : public random::SecureRandom {
public:
    // The values are handed out front to back, one per call to bytes.
    explicit FixedRandom(QList<quint32> values) : _values(std::move(values)) {}
    // Each call takes one value whatever count is asked for; once the list runs out every draw is
    // 0, and a count above four still yields only four bytes because left clamps to the array's
    // size.
    QByteArray bytes(int count) override {
        const quint32 v = _values.isEmpty() ? 0 : _values.takeFirst();
        QByteArray out(reinterpret_cast<const char *>(&v), sizeof v);
        return out.left(count);
    }

private:
    QList<quint32> _values;
};

} // namespace

// Each slot pairs a _data table of rows with a checker that compares against exact JSON, text or
// numbers, so the rows also record the expected tree and wire behaviour.
class RealtimeDatabasePartsTest : public QObject {
    Q_OBJECT

private slots:
    // The tree: a script of writes, then reads at several depths.
    void tree_data() {
        QTest::addColumn<QString>("script"); // JSON list of ["set"|"merge", path, value]
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("readPath");
        QTest::addColumn<QString>("readValue");

        // Writing a deep path creates every missing parent object; the read at "a/b" returns just
        // the subtree below it.
        QTest::newRow("set deep creates parents") << R"([["set","a/b/c",1]])"
                                                  << R"({"a":{"b":{"c":1}}})"
                                                  << "a/b"
                                                  << R"({"c":1})";
        // A path that runs below a leaf, or names a missing key, reads as null rather than
        // failing.
        QTest::newRow("read below a leaf is null") << R"([["set","a",5]])"
                                                   << R"({"a":5})"
                                                   << "a/b"
                                                   << "null";
        QTest::newRow("read of a missing key is null") << R"([["set","a/x",1]])"
                                                       << R"({"a":{"x":1}})"
                                                       << "b"
                                                       << "null";
        // Setting null deletes the key and then removes each parent left empty, so after both
        // removals nothing remains and the root itself reads as null.
        QTest::newRow("null removes and prunes empty parents")
            << R"([["set","a/b/c",1],["set","a/d",2],["set","a/d",null],["set","a/b/c",null]])"
            << "null"
            << "a"
            << "null";
        // Removing a/b/c empties b, so b is pruned, but a still holds x and the pruning stops
        // there.
        QTest::newRow("pruning stops at a parent with other children")
            << R"([["set","a/b/c",1],["set","a/x",2],["set","a/b/c",null]])"
            << R"({"a":{"x":2}})"
            << "a"
            << R"({"x":2})";
        QTest::newRow("set replaces a whole subtree") << R"([["set","a",{"b":1,"c":2}],["set","a",{"d":3}]])"
                                                      << R"({"a":{"d":3}})"
                                                      << "a/b"
                                                      << "null";
        // A write below a leaf turns the leaf into an object holding the new child, while a
        // removal below a leaf, in the next row, changes nothing.
        QTest::newRow("a child under a leaf replaces the leaf") << R"([["set","a",5],["set","a/b",1]])"
                                                                << R"({"a":{"b":1}})"
                                                                << "a"
                                                                << R"({"b":1})";
        QTest::newRow("removing under a leaf leaves it") << R"([["set","a",5],["set","a/b",null]])"
                                                         << R"({"a":5})"
                                                         << "a"
                                                         << "5";
        // Nulls and empty objects are dropped recursively while a value is stored: d holds only a
        // null, so d goes too, leaving just f.
        QTest::newRow("nulls and empty objects inside a value vanish")
            << R"([["set","a",{"b":null,"c":{},"d":{"e":null},"f":1}]])"
            << R"({"a":{"f":1}})"
            << "a"
            << R"({"f":1})";
        // When a value cleans down to nothing, the write acts as a removal, here deleting the
        // earlier leaf a and leaving a null root.
        QTest::newRow("a value of nothing but empties removes the node") << R"([["set","a",1],["set","a",{"b":{}}]])"
                                                                         << "null"
                                                                         << "a"
                                                                         << "null";
        // Merge keys are paths relative to the target, each written as its own set: y/z changes
        // only z inside y, q is added, x is removed by its null, and keys the merge does not name
        // stay.
        QTest::newRow("merge sets each relative path and leaves the rest")
            << R"([["set","p",{"x":1,"y":{"z":2,"w":3}}],["merge","p",{"y/z":9,"q":4,"x":null}]])"
            << R"({"p":{"y":{"z":9,"w":3},"q":4}})"
            << "p/y"
            << R"({"z":9,"w":3})";
        // Removing the only child through a merge prunes the emptied parent just as a set of null
        // does.
        QTest::newRow("merge that empties its parent prunes it") << R"([["set","p/x",1],["merge","p",{"x":null}]])"
                                                                 << "null"
                                                                 << "p"
                                                                 << "null";
        // The empty path splits to no keys and addresses the root, so a set there replaces the
        // whole tree.
        QTest::newRow("set at the root") << R"([["set","a",1],["set","",{"b":2}]])"
                                         << R"({"b":2})"
                                         << ""
                                         << R"({"b":2})";
        // Arrays are stored as objects keyed by index text, so "l/1" reads the second element.
        QTest::newRow("arrays are kept as objects") << R"([["set","l",["x","y"]]])"
                                                    << R"({"l":{"0":"x","1":"y"}})"
                                                    << "l/1"
                                                    << R"("y")";
        // Reading turns a node whose keys are all indexes back into an array, filling missing
        // indexes with null.
        QTest::newRow("a node keyed by indexes reads as an array") << R"([["set","l",["x","y"]]])"
                                                                   << R"({"l":{"0":"x","1":"y"}})"
                                                                   << "l"
                                                                   << R"(["x","y"])";
        QTest::newRow("an array with gaps") << R"([["set","l",{"0":"a","2":{"c":1}}]])"
                                            << R"({"l":{"0":"a","2":{"c":1}}})"
                                            << "l"
                                            << R"(["a",null,{"c":1}])";
        // Two children with largest index 4: since 4 is not below 2 × 2, the node stays an object;
        // in the next row the largest index 3 is below 4, so it reads as a four-element array with
        // nulls at 0 and 2.
        QTest::newRow("the largest index twice the count: an object") << R"([["set","l",{"1":"a","4":"b"}]])"
                                                                      << R"({"l":{"1":"a","4":"b"}})"
                                                                      << "l"
                                                                      << R"({"1":"a","4":"b"})";
        QTest::newRow("the largest index below twice the count: an array") << R"([["set","l",{"1":"a","3":"b"}]])"
                                                                           << R"({"l":{"1":"a","3":"b"}})"
                                                                           << "l"
                                                                           << R"([null,"a",null,"b"])";
        // "01" is not taken as an index, so a single such key keeps the whole node an object.
        QTest::newRow("keys that are not indexes stay an object") << R"([["set","l",{"0":"a","01":"b","x":"c"}]])"
                                                                  << R"({"l":{"0":"a","01":"b","x":"c"}})"
                                                                  << "l"
                                                                  << R"({"0":"a","01":"b","x":"c"})";
        // The stored tree keeps .priority and .value as written, but the read passed through
        // plainValue gives bare values: b's .value 2 becomes just 2 and both priorities are gone.
        QTest::newRow("read strips priorities") << R"([["set","a",{".priority":1,"b":{".value":2,".priority":"p"}}]])"
                                                << R"({"a":{".priority":1,"b":{".value":2,".priority":"p"}}})"
                                                << "a"
                                                << R"({"b":2})";
    }
    // Replays the script on a fresh tree, then checks both the whole root and one read; any step
    // whose first element is not "set" runs as a merge.
    void tree() {
        QFETCH(QString, script);
        QFETCH(QString, root);
        QFETCH(QString, readPath);
        QFETCH(QString, readValue);
        RealtimeDatabaseTree tree;
        for (const Json &step : Json::parse(script.toStdString())) {
            const QStringList path = splitDatabasePath(QString::fromStdString(step[1].get<std::string>()));
            if (step[0] == "set")
                tree.set(path, step[2]);
            else
                tree.merge(path, step[2]);
        }
        DALVIRA_COMPARE_JSON(tree.root(), Json::parse(root.toStdString()));
        DALVIRA_COMPARE_JSON(plainValue(tree.read(splitDatabasePath(readPath))), Json::parse(readValue.toStdString()));
    }

    // Each row is a path and either the keys it splits into or a refusal.
    void paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("keys"); // empty with `refused`
        QTest::addColumn<bool>("refused");
        QTest::newRow("plain") << "presence/b1" << QStringList{"presence", "b1"} << false;
        // Leading, trailing and repeated slashes give no empty keys.
        QTest::newRow("slashes around and doubled") << "/presence//b1/" << QStringList{"presence", "b1"} << false;
        // The root path splits to an empty list, which wirePath writes back as a lone slash.
        QTest::newRow("root") << "/" << QStringList{} << false;
        QTest::newRow("non-ASCII key") << "şube/ç" << QStringList{"şube", "ç"} << false;
        // A dot, #, $, brackets and control characters are refused in a key, while non-ASCII
        // letters, as in the row above, are accepted.
        QTest::newRow("dot") << "presence/b.1" << QStringList{} << true;
        QTest::newRow("hash sign") << "a#b" << QStringList{} << true;
        QTest::newRow("dollar") << "$a" << QStringList{} << true;
        QTest::newRow("brackets") << "a[0]" << QStringList{} << true;
        QTest::newRow("control character") << QString("a\nb") << QStringList{} << true;
    }
    // A refused path must throw DatabaseError with code "invalid-argument"; an accepted one must
    // give the listed keys, and wirePath must join them behind one leading slash, so
    // "/presence//b1/" comes out as "/presence/b1". A failing QVERIFY2 returns rather than throws,
    // so the catch only ever sees the splitter's exception.
    void paths() {
        QFETCH(QString, path);
        QFETCH(QStringList, keys);
        QFETCH(bool, refused);
        try {
            const QStringList got = splitDatabasePath(path);
            QVERIFY2(!refused, "the path must be refused");
            QCOMPARE(got, keys);
            QCOMPARE(wirePath(got), u'/' + keys.join(u'/'));
        } catch (const DatabaseError &e) {
            QVERIFY2(refused, qPrintable(e.code()));
            QCOMPARE(e.code(), QString("invalid-argument"));
        }
    }

    // Where the socket goes, from the deployment's settings and the emulator variable.
    void endpoint_data() {
        // Each row gives the configured address, the project id, the emulator setting and the
        // socket URL expected from them.
        QTest::addColumn<QString>("databaseUrl");
        QTest::addColumn<QString>("projectId");
        QTest::addColumn<QString>("emulator"); // "host:port" or empty
        QTest::addColumn<QString>("url");      // the first socket address; empty when there is no database
        // With an address given, the namespace is the host's first label, not the project id: the
        // regional row has project "dalvira" but namespace "dalvira-eu"; https becomes wss.
        QTest::newRow("default address") << "https://dalvira-prod.firebaseio.com"
                                         << "dalvira-prod"
                                         << ""
                                         << "wss://dalvira-prod.firebaseio.com/.ws?v=5&ns=dalvira-prod";
        QTest::newRow("regional address") << "https://dalvira-eu.europe-west1.firebasedatabase.app"
                                          << "dalvira"
                                          << ""
                                          << "wss://dalvira-eu.europe-west1.firebasedatabase.app/.ws?v=5&ns=dalvira-eu";
        // An ns query in the address wins over the host name, and plain http becomes ws.
        QTest::newRow("namespace in the address") << "http://localhost:9000?ns=dalvira-test"
                                                  << ""
                                                  << ""
                                                  << "ws://localhost:9000/.ws?v=5&ns=dalvira-test";
        // With only a project id, the host is built as <project>-default-rtdb on the default
        // domain, and that label becomes the namespace.
        QTest::newRow("project only")
            << ""
            << "demo-dalvira"
            << ""
            << "wss://demo-dalvira-default-rtdb.firebaseio.com/.ws?v=5&ns=demo-dalvira-default-rtdb";
        // The emulator changes only where the socket goes, over unencrypted ws; the namespace
        // still comes from the address or the project.
        QTest::newRow("emulator keeps the namespace of the address") << "https://dalvira-prod.firebaseio.com"
                                                                     << "dalvira-prod"
                                                                     << "127.0.0.1:9000"
                                                                     << "ws://127.0.0.1:9000/.ws?v=5&ns=dalvira-prod";
        QTest::newRow("emulator on IPv6") << ""
                                          << "demo-dalvira"
                                          << "[::1]:9000"
                                          << "ws://[::1]:9000/.ws?v=5&ns=demo-dalvira-default-rtdb";
        // Without an address or a project there is no namespace, so no endpoint is produced even
        // though an emulator is set.
        QTest::newRow("no project, no address") << ""
                                                << ""
                                                << "127.0.0.1:9000"
                                                << "";
    }
    // Builds the config as the app would, parsing the emulator text with parseEmulatorHost, so an
    // empty string means no emulator.
    void endpoint() {
        QFETCH(QString, databaseUrl);
        QFETCH(QString, projectId);
        QFETCH(QString, emulator);
        QFETCH(QString, url);
        FirebaseConfig config;
        config.databaseUrl = databaseUrl;
        config.projectId = projectId;
        config.databaseEmulator = FirebaseConfig::parseEmulatorHost(emulator);
        const auto endpoint = DatabaseEndpoint::fromConfig(config);
        QCOMPARE(endpoint.has_value(), !url.isEmpty());
        if (!endpoint)
            return;
        QCOMPARE(endpoint->emulator, !emulator.isEmpty());
        // Given the endpoint's own host, socketUrl yields the row's URL; a non-empty second
        // argument adds an ls parameter, here "&ls=s-1".
        QCOMPARE(endpoint->socketUrl(endpoint->host, QString()).toString(), url);
        QCOMPARE(endpoint->socketUrl(endpoint->host, "s-1").toString(), url + "&ls=s-1");
    }

    // Hashes as the server computes them; a mismatch makes every transaction fail as stale.
    void hash_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("hash");
        // An absent value hashes to the empty string rather than to a digest.
        QTest::newRow("absent") << "null"
                                << "";
        QTest::newRow("true") << "true"
                              << "E5z61QM0lN/U2WsOnusszCTkR8M=";
        QTest::newRow("false") << "false"
                               << "aSSNoqcS4oQwJ2xxH20rvpp3zP0=";
        QTest::newRow("integer one") << "1"
                                     << "YPVfR2bXt/lcDjiQZ8pOkAd3qkQ=";
        // A number written with a fraction hashes like the integer of the same value, so 1.0 and 1
        // share a hash.
        QTest::newRow("one written as a fraction hashes as one") << "1.0"
                                                                 << "YPVfR2bXt/lcDjiQZ8pOkAd3qkQ=";
        QTest::newRow("zero") << "0"
                              << "7ysMph9WPitGP7poMnMHMVPtUlI=";
        QTest::newRow("fraction") << "1.5"
                                  << "4MftviR9Z/2MQCMkjh2RNbvlLJc=";
        QTest::newRow("negative") << "-2"
                                  << "WAZzDfnhK/4ijD914ZHLE1hou/I=";
        QTest::newRow("empty text") << R"("")"
                                    << "Ki0Xy0V6morg0TO3Sxi/jwugYDQ=";
        QTest::newRow("text") << R"("hello")"
                              << "z6sRbrNLwbHX5fdjpvsTtWgXUFc=";
        QTest::newRow("text as UTF-8") << R"("Şube")"
                                       << "/H3W4WNYDgRAEDtqgr0IjAc5NjI=";
        QTest::newRow("one child") << R"({"a":1})"
                                   << "gIphxiFGusLh2VwSNVKSvNu90m4=";
        // Children are hashed in database key order, not in the order the JSON gives them.
        QTest::newRow("children sorted by key") << R"({"b":"x","a":true})"
                                                << "1fykEhPLGT4yK3I4Qdp2Kq8bZ34=";
        // Integer keys come first and compare by value, so 9 precedes 10, which plain text order
        // would reverse.
        QTest::newRow("integer keys first, numerically") << R"({"a":"z","10":"x","9":"y"})"
                                                         << "zbq+Ql275FizHIY4HsJitm5G780=";
        QTest::newRow("presence record")
            << R"({"since":1765000000000,"deviceName":"","deviceId":"d1","connected":true})"
            << "a3cD7D4O+8W70aS2J7WdUVHI+6w=";
        QTest::newRow("nested") << R"({"a":{"b":{"c":3}}})"
                                << "AKFD+WsEpYfiHjBb/xMD6p6BkDU=";
        // Priorities take part in the hash, and a child that carries one is placed after its
        // siblings without.
        QTest::newRow("leaf with a priority") << R"({".value":5,".priority":1})"
                                              << "oUSZ9VFwUrevB81K4PcN+7BHDJw=";
        QTest::newRow("child with a priority comes after those without")
            << R"({"x":{".value":"v",".priority":"p"},"a":1})"
            << "+TbjVziQVE4d916AwPqwBul8iYg=";
    }
    void hash() {
        QFETCH(QString, value);
        QFETCH(QString, hash);
        QCOMPARE(databaseHash(Json::parse(value.toStdString())), hash);
    }

    // Each row gives two keys and the sign compareDatabaseKeys(a, b) must have.
    void keyOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        QTest::newRow("numbers by value") << "9"
                                          << "10" << -1;
        // Negative integers count as numbers too, so -5 precedes 3.
        QTest::newRow("negative numbers") << "-5"
                                          << "3" << -1;
        QTest::newRow("numbers before text") << "100"
                                             << "a" << -1;
        // Keys of equal numeric value are split by text length, so "7" precedes "007".
        QTest::newRow("same number, shorter text first") << "7"
                                                         << "007" << -1;
        // 2147483648 is one past the largest 32-bit signed value, so it is ordered as text: before
        // "a" by code units, yet after every numeric key such as "5".
        QTest::newRow("beyond 32 bits is text") << "2147483648"
                                                << "a" << -1;
        QTest::newRow("beyond 32 bits sorts after numbers") << "2147483648"
                                                            << "5" << 1;
        // Text compares by UTF-16 code units, so uppercase B (0x42) precedes lowercase a (0x61).
        QTest::newRow("text by code units") << "B"
                                            << "a" << -1;
        QTest::newRow("equal") << "k"
                               << "k" << 0;
    }
    // Normalizes each result to -1, 0 or 1 with (x > 0) - (x < 0) and checks that the reversed
    // call gives the opposite sign, so the order is antisymmetric.
    void keyOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        const int got = compareDatabaseKeys(a, b);
        QCOMPARE((got > 0) - (got < 0), sign);
        const int back = compareDatabaseKeys(b, a);
        QCOMPARE((back > 0) - (back < 0), -sign);
    }

    // The request goes out as {"t":"d","d":{"r":…,"a":…,"b":…}} with the body untouched, including
    // the {".sv":"timestamp"} placeholder; the comparison is on text, so the key order r, a, b is
    // fixed too.
    void encodeRequest() {
        QCOMPARE(
            rtdb::encodeRequest(7, "p", j(R"({"p":"/presence/b1","d":{"since":{".sv":"timestamp"}},"h":""})")),
            QString(
                R"({"t":"d","d":{"r":7,"a":"p","b":{"p":"/presence/b1","d":{"since":{".sv":"timestamp"}},"h":""}}})"));
    }

    // Each row names the expected Kind, which string member to check and its value, plus the
    // payload data, which is "null" when the message carries none.
    void decode_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("field"); // what the row checks: host, path, status, text
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("data");
        using K = rtdb::ServerMessage::Kind;
        // In a handshake the host comes from d.d.h; decode() below also checks the session id from
        // s and the timestamp from ts.
        QTest::newRow("handshake")
            << R"({"t":"c","d":{"t":"h","d":{"ts":1765000000000,"v":"5","h":"s-1.firebaseio.com","s":"abc"}}})"
            << int(K::handshake) << "host"
            << "s-1.firebaseio.com"
            << "null";
        QTest::newRow("redirect") << R"({"t":"c","d":{"t":"r","d":"other.firebaseio.com"}})" << int(K::redirect)
                                  << "host"
                                  << "other.firebaseio.com"
                                  << "null";
        QTest::newRow("shutdown") << R"({"t":"c","d":{"t":"s","d":"quota"}})" << int(K::shutdown) << "text"
                                  << "quota"
                                  << "null";
        // An answer takes its status from b.s and its data from b.d; its request number r is
        // checked in decode().
        QTest::newRow("answer") << R"({"t":"d","d":{"r":3,"b":{"s":"permission_denied","d":"Permission denied"}}})"
                                << int(K::answer) << "status"
                                << "permission_denied"
                                << R"("Permission denied")";
        QTest::newRow("data") << R"({"t":"d","d":{"a":"d","b":{"p":"presence/b1","d":{"connected":true}}}})"
                              << int(K::dataSet) << "path"
                              << "presence/b1"
                              << R"({"connected":true})";
        // Merge data keeps its relative keys such as "b1/connected" unexpanded.
        QTest::newRow("merge") << R"({"t":"d","d":{"a":"m","b":{"p":"presence","d":{"b1/connected":false}}}})"
                               << int(K::dataMerge) << "path"
                               << "presence"
                               << R"({"b1/connected":false})";
        // A data push whose body has a t field decodes as ignored, with an empty path and no data.
        QTest::newRow("tagged data is not for this client")
            << R"({"t":"d","d":{"a":"d","b":{"p":"x","d":1,"t":4}}})" << int(K::ignored) << "path"
            << ""
            << "null";
        QTest::newRow("listen revoked") << R"({"t":"d","d":{"a":"c","b":{"p":"presence/b1"}}})" << int(K::listenRevoked)
                                        << "path"
                                        << "presence/b1"
                                        << "null";
        QTest::newRow("auth revoked") << R"({"t":"d","d":{"a":"ac","b":{"s":"expired_token","d":"expired"}}})"
                                      << int(K::authRevoked) << "status"
                                      << "expired_token"
                                      << "null";
        // An unknown action such as sd is ignored rather than refused, unlike an unknown top-level
        // type below.
        QTest::newRow("security debug is ignored")
            << R"({"t":"d","d":{"a":"sd","b":{"msg":"x"}}})" << int(K::ignored) << "path"
            << ""
            << "null";
    }
    void decode() {
        QFETCH(QString, message);
        QFETCH(int, kind);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        QFETCH(QString, data);
        const rtdb::ServerMessage m = rtdb::decodeMessage(message);
        QCOMPARE(int(m.kind), kind);
        // Any field name other than host, path or status selects the text member.
        const QString got = field == "host" ? m.host : field == "path" ? m.path : field == "status" ? m.status : m.text;
        QCOMPARE(got, expected);
        DALVIRA_COMPARE_JSON(m.data, Json::parse(data.toStdString()));
        // Only the handshake and answer kinds carry these extra members.
        if (m.kind == rtdb::ServerMessage::Kind::handshake) {
            QCOMPARE(m.sessionId, QString("abc"));
            QCOMPARE(m.timestamp, qint64(1765000000000LL));
        }
        if (m.kind == rtdb::ServerMessage::Kind::answer)
            QCOMPARE(m.requestId, qint64(3));
    }

    // Each row must make decodeMessage throw ProtocolError rather than return an ignored message.
    void malformedMessagesAreRefused_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "{\"t\":";
        QTest::newRow("not an object") << "[1]";
        QTest::newRow("unknown type") << R"({"t":"x","d":{}})";
        QTest::newRow("no body") << R"({"t":"d","d":{"r":1}})";
        // The request number must be a JSON number; "1" as text is refused.
        QTest::newRow("request number a text") << R"({"t":"d","d":{"r":"1","b":{"s":"ok"}}})";
        QTest::newRow("path a number") << R"({"t":"d","d":{"a":"d","b":{"p":5,"d":1}}})";
        QTest::newRow("redirect without host") << R"({"t":"c","d":{"t":"r"}})";
    }
    void malformedMessagesAreRefused() {
        QFETCH(QString, message);
        QVERIFY_THROWS_EXCEPTION(rtdb::ProtocolError, rtdb::decodeMessage(message));
    }

    // Long messages go as a count and parts no longer than a frame; the parts join up to the message again.
    void frames_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("frameSize");
        QTest::addColumn<QStringList>("frames");
        // A message no longer than the frame size goes as is, with no count frame.
        QTest::newRow("fits one frame") << "abcd" << 4 << QStringList{"abcd"};
        // Five units in frames of four need two parts, so the count "2" comes first.
        QTest::newRow("one over") << "abcde" << 4 << QStringList{"2", "abcd", "e"};
        QTest::newRow("exact multiple") << "abcdefgh" << 4 << QStringList{"2", "abcd", "efgh"};
        // With frames of three units, cutting after the third unit would split the pair, so the
        // first part stops at "ab"; the pair and "c" fill the second, "d" makes a third, and the
        // count is 3.
        const QString pair = QString::fromUtf16(u"ab\U0001F3B5cd"); // a surrogate pair at units 2 and 3
        QTest::newRow("a surrogate pair is not cut")
            << pair << 3 << QStringList{"3", "ab", QString::fromUtf16(u"\U0001F3B5c"), "d"};
    }
    // Splitting must give the listed frames, and feeding them back to a FrameAssembler must return
    // nothing until the last frame, which returns the whole message.
    void frames() {
        QFETCH(QString, message);
        QFETCH(int, frameSize);
        QFETCH(QStringList, frames);
        QCOMPARE(rtdb::splitIntoFrames(message, frameSize), frames);
        rtdb::FrameAssembler assembler;
        std::optional<QString> joined;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            joined = assembler.feed(frames[i]);
            QCOMPARE(joined.has_value(), i == frames.size() - 1);
        }
        QCOMPARE(*joined, message);
        // The assembler is ready for the next message.
        QCOMPARE(assembler.feed(R"({"t":"c"})").value_or("(nothing)"), QString(R"({"t":"c"})"));
    }

    void fullSizeMessageSplitsAtTheProtocolsFrameSize() {
        // A message of 2 × maxFrameSize + 1 units needs three parts plus the count frame "3", four
        // frames in all, while one of exactly maxFrameSize stays a single frame.
        const QString message(rtdb::maxFrameSize * 2 + 1, u'x');
        const QStringList frames = rtdb::splitIntoFrames(message);
        QCOMPARE(frames.size(), qsizetype(4));
        QCOMPARE(frames[0], QString("3"));
        QCOMPARE(frames[1].size(), qsizetype(rtdb::maxFrameSize));
        QCOMPARE(rtdb::splitIntoFrames(QString(rtdb::maxFrameSize, u'x')).size(), qsizetype(1));
    }

    // The waits of a long outage: each between half the delay and all of it, the delay growing by 1.3 up to 10 s.
    void backoffGrowsWithinJitterBounds_data() {
        // Each row repeats one fixed draw for all twelve attempts.
        QTest::addColumn<quint32>("random");
        QTest::newRow("lowest draw") << quint32(0);
        QTest::newRow("middle draw") << quint32(0x80000000u);
        QTest::newRow("highest draw") << quint32(0xffffffffu);
    }
    // Twelve attempts starting at 1 s and growing by 1.3 give 1, 1.3, 1.69, 2.197, 2.856, 3.713,
    // 4.827, 6.275, 8.157, then 10.604, capped to 10 s from the tenth attempt on; a draw of 0 must
    // give exactly half the delay and the highest draw exactly all of it.
    void backoffGrowsWithinJitterBounds() {
        QFETCH(quint32, random);
        QList<quint32> draws;
        for (int i = 0; i < 12; ++i)
            draws << random;
        FixedRandom source(draws);
        // The config is given as first delay, cap and growth factor, the order the checks below
        // bear out.
        ReconnectBackoff backoff({1s, 10s, 1.3}, source);
        Duration delay = 1s;
        for (int i = 0; i < 12; ++i) {
            const Duration wait = backoff.next();
            QVERIFY2(wait >= delay / 2 && wait <= delay,
                     qPrintable(QString("attempt %1: %2 us of %3 us").arg(i).arg(wait.count()).arg(delay.count())));
            if (random == 0)
                QCOMPARE(wait, delay / 2);
            if (random == 0xffffffffu)
                QCOMPARE(wait, delay);
            // The expected delay is kept in whole microseconds, truncated after each multiply; the
            // exact comparisons above require the back-off's delay to match this to the
            // microsecond.
            delay = std::min<Duration>(10s, Duration(Duration::rep(double(delay.count()) * 1.3)));
        }
        // After twelve attempts the delay sits at the cap.
        QCOMPARE(backoff.currentDelay(), Duration(10s));
        // reset returns to the first delay, so the next wait lies between 500 ms and 1 s.
        backoff.reset();
        const Duration afterReset = backoff.next();
        QVERIFY(afterReset >= 500ms && afterReset <= 1s);
    }

    // With a factor of 1.0 and a cap equal to the first delay, every delay is 10 s and only the
    // draw varies; the seeded source makes the run repeatable, and more than ten distinct waits
    // out of twenty show that each attempt draws afresh.
    void backoffDrawsDifferFromAttemptToAttempt() {
        test::SeededSecureRandom source(7);
        ReconnectBackoff backoff({10s, 10s, 1.0}, source);
        QSet<Duration::rep> waits;
        for (int i = 0; i < 20; ++i) {
            const Duration wait = backoff.next();
            QVERIFY(wait >= 5s && wait <= 10s);
            waits.insert(wait.count());
        }
        QVERIFY2(waits.size() > 10, "the jitter must spread the waits");
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(RealtimeDatabasePartsTest)
#include "test_realtime_database_parts.moc"
