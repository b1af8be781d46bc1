// The hosted Realtime Database client over a real WebSocket, against a server the test scripts frame by frame:
// the handshake and redirects, signing in and again after a refresh, listeners, transactions that meet newer
// data, what a cut connection keeps and what it re-sends, keep-alives, long messages and the server's refusals.
// Time is a FakeClock, so back-off and keep-alive waits are virtual.

#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/cloud/firebase/realtime_database_hash.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pumped_test.h"
#include "tests/support/scripted_database_peer.h"
#include "tests/support/scripted_id_tokens.h"
#include "tests/support/seeded_secure_random.h"
#include "tests/support/stream_recorder.h"

#include <QUrlQuery>
#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::cloud::firebase;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

template <typename T> using Started = std::shared_ptr<test::detail::TaskState<T>>;

// Starts a task without waiting, so that the test can play the server's part meanwhile.
template <typename T> Started<T> start(QCoro::Task<T> task) {
    auto state = std::make_shared<test::detail::TaskState<T>>();
    test::detail::capture(std::move(task), state);
    return state;
}

QString code(std::exception_ptr e) {
    return cloudErrorCode(e);
}

QString action(const Json &request) {
    return QString::fromStdString(request.value("a", ""));
}

// Log lines, for the check that no token reaches them.
QStringList &capturedLog() {
    static QStringList lines;
    return lines;
}
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message) {
    capturedLog().append(message);
}

} // namespace

// The next message the client sent, which must be a request with this action; its "d" part.
#define TAKE_REQUEST(var, actionName)                                                                                  \
    QVERIFY2(waitUntil([&] { return !_peer->unread.isEmpty(); }), "no request " actionName " came");                   \
    const Json var = _peer->take()->at("d");                                                                           \
    QCOMPARE(action(var), QString(actionName))

#define ANSWER(var, ...) _peer->answer((var)["r"].get<qint64>() __VA_OPT__(, ) __VA_ARGS__)

class FirebaseRealtimeDatabaseTest : public PumpedTest {
    Q_OBJECT

public:
    FirebaseRealtimeDatabaseTest() : PumpedTest(5s, 10s) {}

protected:
    void pump() override {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        _clock.flush();
    }

    std::unique_ptr<FirebaseRealtimeDatabase> makeDatabase(const QString &host, bool emulator = true) {
        return std::make_unique<FirebaseRealtimeDatabase>(DatabaseEndpoint{host, false, "dalvira-test", emulator},
                                                          *_tokens, _clock, _random);
    }
    // Moves virtual time in steps, letting the sockets work in between.
    void advance(Duration d) {
        const Duration step = 100ms;
        for (Duration done = Duration::zero(); done < d; done += step) {
            _clock.advance(std::min(step, d - done));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    // A connection signed in (or without a token) and ready, its greeting taken.
    void connectSignedOut() {
        _db = makeDatabase(_peer->host());
        _listen = recordStream(_db->watchValue("warmup"));
        TAKE_REQUEST(q, "q");
        ANSWER(q);
        QVERIFY(waitUntil([&] { return _listen->values.size() == 1; }));
    }

private slots:
    void init() {
        _peer = std::make_unique<ScriptedDatabasePeer>();
        _tokens = std::make_unique<ScriptedIdTokens>();
    }
    void cleanup() {
        _listen.reset();
        _db.reset();
        _peer.reset();
        _tokens.reset();
    }

    // The socket address carries the protocol version, the namespace and, after a first session, its id; a redirect
    // is followed at once; the host a handshake names serves the later connections.
    void connectsFollowsRedirectsAndTheHandshakeHost() {
        ScriptedDatabasePeer redirected, named;
        _peer->autoHandshake = false;
        redirected.autoHandshake = false;
        _db = makeDatabase(_peer->host(), false);
        auto r = recordStream(_db->watchValue("presence/b1"));
        QVERIFY(waitUntil([&] { return _peer->connections() == 1; }));
        const QUrl first = _peer->requestUrls().first();
        QCOMPARE(first.path(), QString("/.ws"));
        QCOMPARE(QUrlQuery(first).queryItemValue("v"), QString("5"));
        QCOMPARE(QUrlQuery(first).queryItemValue("ns"), QString("dalvira-test"));
        QVERIFY(!QUrlQuery(first).hasQueryItem("ls"));

        _peer->redirect(redirected.host());
        QVERIFY2(waitUntil([&] { return redirected.connections() == 1; }), "a redirect is followed without back-off");
        redirected.sendHandshake(named.host(), "session-7");
        QVERIFY(waitUntil([&] { return !redirected.unread.isEmpty(); }));
        QCOMPARE(action(redirected.take()->at("d")), QString("q"));
        QCOMPARE(_db->connectionCount(), 1);

        redirected.cut();
        advance(1s);
        QVERIFY2(waitUntil([&] { return named.connections() == 1; }),
                 "the handshake's host serves the next connection");
        QCOMPARE(QUrlQuery(named.requestUrls().first()).queryItemValue("ls"), QString("session-7"));
        QCOMPARE(redirected.connections(), 1);
    }

    // Sign-in comes first on every connection and nothing else goes before its answer; a refused token is refreshed
    // once; a token refreshed in the background is sent at once. No token reaches a log line.
    void authentication_data() {
        QTest::addColumn<QString>("token");             // empty: nobody signed in
        QTest::addColumn<QStringList>("answers");       // to the auth requests, in order
        QTest::addColumn<QStringList>("expectedCreds"); // what the auth requests carried
        QTest::addColumn<int>("forcedRefreshes");
        QTest::newRow("accepted") << QString("tok-SECRET-1") << QStringList{"ok"} << QStringList{"tok-SECRET-1"} << 0;
        QTest::newRow("refused, then the refreshed token accepted")
            << QString("tok-SECRET-1") << QStringList{"invalid_token", "ok"}
            << QStringList{"tok-SECRET-1", "tok-SECRET-2"} << 1;
        QTest::newRow("refused twice: on without signing in")
            << QString("tok-SECRET-1") << QStringList{"expired_token", "invalid_token"}
            << QStringList{"tok-SECRET-1", "tok-SECRET-2"} << 1;
        QTest::newRow("nobody signed in") << QString() << QStringList{} << QStringList{} << 0;
    }
    void authentication() {
        QFETCH(QString, token);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expectedCreds);
        QFETCH(int, forcedRefreshes);
        QLoggingCategory::setFilterRules("dalvira.*=true");
        capturedLog().clear();
        const auto previous = qInstallMessageHandler(captureLog);

        _tokens = std::make_unique<ScriptedIdTokens>(token.isEmpty() ? std::nullopt : std::optional(token));
        _tokens->refreshed = {"tok-SECRET-2"};
        _db = makeDatabase(_peer->host());
        auto r = recordStream(_db->watchValue("presence/b1"));
        QStringList creds;
        for (const QString &answer : answers) {
            TAKE_REQUEST(auth, "auth");
            creds << QString::fromStdString(auth["b"]["cred"].get<std::string>());
            settle();
            QVERIFY2(_peer->unread.isEmpty(), "nothing may go before the sign-in is answered");
            ANSWER(auth, answer);
        }
        QCOMPARE(creds, expectedCreds);
        TAKE_REQUEST(q, "q");
        QCOMPARE(_tokens->forcedCalls, forcedRefreshes);

        if (!token.isEmpty()) {
            _tokens->announce("tok-SECRET-3");
            TAKE_REQUEST(again, "auth");
            DALVIRA_COMPARE_JSON(again["b"]["cred"], Json("tok-SECRET-3"));
            ANSWER(again);
        }
        settle();
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules("");
        for (const QString &line : capturedLog())
            QVERIFY2(!line.contains("SECRET"), qPrintable("a token in the log: " + line));
    }

    // A listener asks once per path (tag-less, with the hash of what the client holds), is answered with data then
    // "ok", follows changes at, above and below its node, ignores siblings, and is dropped when its last listener goes.
    void listenAnswerAndUnlisten() {
        connectSignedOut();
        auto first = recordStream(_db->watchValue("presence/b1"));
        TAKE_REQUEST(q, "q");
        DALVIRA_COMPARE_JSON(q["b"]["p"], Json("/presence/b1"));
        DALVIRA_COMPARE_JSON(q["b"]["h"], Json(""));
        QVERIFY2(!q["b"].contains("q") && !q["b"].contains("t"), "the default query has no tag");
        _peer->pushData("presence/b1", Json{{"connected", true}, {"deviceId", "d1"}});
        settle();
        QVERIFY2(first->values.isEmpty(), "the value counts once the server has answered the listen");
        ANSWER(q);
        QVERIFY(waitUntil([&] { return first->values.size() == 1; }));
        DALVIRA_COMPARE_JSON(first->values[0], (Json{{"connected", true}, {"deviceId", "d1"}}));

        _peer->pushData("presence/b2", Json{{"connected", true}}); // a sibling
        _peer->pushMerge("presence/b1", Json{{"deviceId", "d2"}});
        QVERIFY(waitUntil([&] { return first->values.size() == 2; }));
        DALVIRA_COMPARE_JSON(first->values[1], (Json{{"connected", true}, {"deviceId", "d2"}}));
        _peer->pushMerge("presence", Json{{"b1/connected", false}}); // from above
        QVERIFY(waitUntil([&] { return first->values.size() == 3; }));
        DALVIRA_COMPARE_JSON(first->values[2], (Json{{"connected", false}, {"deviceId", "d2"}}));

        auto second = recordStream(_db->watchValue("/presence/b1/"));
        QVERIFY2(second->values.isEmpty(), "the first value comes on a later turn");
        QVERIFY(waitUntil([&] { return second->values.size() == 1; }));
        DALVIRA_COMPARE_JSON(second->values[0], first->values[2]);
        settle();
        QVERIFY2(_peer->unread.isEmpty(), "a path already listened to is not asked for again");

        first.reset();
        settle();
        QVERIFY2(_peer->unread.isEmpty(), "the path stays listened while a listener remains");
        second.reset();
        TAKE_REQUEST(n, "n");
        DALVIRA_COMPARE_JSON(n["b"]["p"], Json("/presence/b1"));

        auto third = recordStream(_db->watchValue("presence/b1"));
        TAKE_REQUEST(again, "q");
        DALVIRA_COMPARE_JSON(again["b"]["h"],
                             Json(databaseHash(Json{{"connected", false}, {"deviceId", "d2"}}).toStdString()));
    }

    void refusedListenerGetsThePortsCode() {
        connectSignedOut();
        auto r = recordStream(_db->watchValue("presence/b1"));
        TAKE_REQUEST(q, "q");
        ANSWER(q, "permission_denied", "Permission denied by rule at /presence (debug text)");
        QVERIFY(waitUntil([&] { return !r->errors.isEmpty(); }));
        QCOMPARE(code(r->errors[0]), QString("permission-denied"));
        QVERIFY2(!r->errorTexts()[0].contains("rule"), "the server's text for developers stays out of the error");
        QVERIFY(r->values.isEmpty());
    }

    // A transaction listens to its node, decides on the server's value, writes with that value's hash and, told that
    // the data is stale, decides again on the newer value, whether it came before the refusal or after it.
    void transactionRetriesOnStaleData_data() {
        QTest::addColumn<QString>("newer");
        QTest::addColumn<bool>("newerAfterRefusal");
        QTest::addColumn<bool>("committed");
        QTest::newRow("taken by another device meanwhile")
            << R"({"connected":true,"deviceId":"other"})" << false << false;
        QTest::newRow("released meanwhile") << R"({"connected":false,"deviceId":"other"})" << false << true;
        QTest::newRow("newer value arrives after the refusal")
            << R"({"connected":false,"deviceId":"third"})" << true << true;
    }
    void transactionRetriesOnStaleData() {
        QFETCH(QString, newer);
        QFETCH(bool, newerAfterRefusal);
        QFETCH(bool, committed);
        const Json newerValue = Json::parse(newer.toStdString());
        const Json old{{"connected", false}, {"deviceId", "old"}};
        connectSignedOut();
        QList<Json> seen;
        auto tx = start(_db->runTransaction("presence/b1", [&seen](const Json &current) -> std::optional<Json> {
            seen.append(current);
            if (current.is_object() && current.value("connected", false) == true)
                return std::nullopt;
            return Json{{"connected", true}, {"deviceId", "me"}, {"since", RealtimeDatabase::serverTimestamp()}};
        }));
        TAKE_REQUEST(q, "q");
        DALVIRA_COMPARE_JSON(q["b"]["p"], Json("/presence/b1"));
        _peer->pushData("presence/b1", old);
        ANSWER(q);

        TAKE_REQUEST(put, "p");
        DALVIRA_COMPARE_JSON(put["b"]["h"], Json(databaseHash(old).toStdString()));
        DALVIRA_COMPARE_JSON(put["b"]["d"],
                             (Json{{"connected", true}, {"deviceId", "me"}, {"since", {{".sv", "timestamp"}}}}));
        if (!newerAfterRefusal)
            _peer->pushData("presence/b1", newerValue);
        ANSWER(put, "datastale", "transaction hash does not match");
        if (newerAfterRefusal) {
            settle();
            QCOMPARE(seen.size(), qsizetype(1));
            _peer->pushData("presence/b1", newerValue);
        }
        if (committed) {
            TAKE_REQUEST(retry, "p");
            DALVIRA_COMPARE_JSON(retry["b"]["h"], Json(databaseHash(newerValue).toStdString()));
            _peer->pushData("presence/b1", Json{{"connected", true}, {"deviceId", "me"}, {"since", 1765000000123LL}});
            ANSWER(retry);
        }
        QVERIFY(waitUntil([&] { return tx->done; }));
        QVERIFY(!tx->error);
        QCOMPARE(tx->value->committed, committed);
        const Json mine{{"connected", true}, {"deviceId", "me"}, {"since", 1765000000123LL}};
        DALVIRA_COMPARE_JSON(tx->value->value, committed ? mine : newerValue);
        QCOMPARE(seen.size(), qsizetype(2));
        DALVIRA_COMPARE_JSON(seen[0], old);
        DALVIRA_COMPARE_JSON(seen[1], newerValue);
        TAKE_REQUEST(n, "n");
        DALVIRA_COMPARE_JSON(n["b"]["p"], Json("/presence/b1"));
    }

    void transactionRefusedByTheRules() {
        connectSignedOut();
        auto tx = start(_db->runTransaction("presence/b1", [](const Json &) { return std::optional<Json>(Json(1)); }));
        TAKE_REQUEST(q, "q");
        ANSWER(q);
        TAKE_REQUEST(put, "p");
        ANSWER(put, "permission_denied", "Permission denied");
        QVERIFY(waitUntil([&] { return tx->done; }));
        QCOMPARE(code(tx->error), QString("permission-denied"));
    }

    // After a cut and a reconnect: sign-in first and alone, then the listens (with the hash of what is held), then the
    // writes still waiting, in order. The removal registered for a lost connection has been applied locally (the
    // server applied it to the database) and is not registered again.
    void reconnectRegistersAgainInOrder() {
        _tokens = std::make_unique<ScriptedIdTokens>("tok-1");
        _db = makeDatabase(_peer->host());
        auto presence = recordStream(_db->watchValue("presence/b1"));
        auto logs = recordStream(_db->watchValue("logs"));
        TAKE_REQUEST(auth, "auth");
        ANSWER(auth);
        TAKE_REQUEST(q1, "q");
        TAKE_REQUEST(q2, "q");
        _peer->pushData("presence/b1", Json{{"connected", true}, {"deviceId", "me"}});
        _peer->pushData("logs", Json{{"l1", "kept"}});
        ANSWER(q1);
        ANSWER(q2);
        QVERIFY(waitUntil([&] { return presence->values.size() == 1 && logs->values.size() == 1; }));
        auto registered = start(_db->onDisconnectRemove("presence/b1"));
        TAKE_REQUEST(o, "o");
        DALVIRA_COMPARE_JSON(o["b"]["p"], Json("/presence/b1"));
        QVERIFY(o["b"]["d"].is_null());
        ANSWER(o);
        QVERIFY(waitUntil([&] { return registered->done; }));
        QVERIFY(!registered->error);
        auto first = start(_db->set("logs/l2", Json("one")));
        auto second = start(_db->set("logs/l3", Json("two")));
        TAKE_REQUEST(p1, "p");
        TAKE_REQUEST(p2, "p");
        DALVIRA_COMPARE_JSON(p1["b"]["p"], Json("/logs/l2"));
        DALVIRA_COMPARE_JSON(p2["b"]["p"], Json("/logs/l3"));

        _peer->cut();
        QVERIFY2(waitUntil([&] { return presence->values.size() == 2; }), "the removal applies when the link is lost");
        QVERIFY(presence->values[1].is_null());
        QVERIFY(logs->errors.isEmpty() && presence->errors.isEmpty());
        QVERIFY(!first->done && !second->done);

        advance(1s);
        TAKE_REQUEST(auth2, "auth");
        DALVIRA_COMPARE_JSON(auth2["b"]["cred"], Json("tok-1"));
        settle();
        QVERIFY2(_peer->unread.isEmpty(), "nothing goes before the sign-in is answered");
        ANSWER(auth2);
        QStringList order;
        QList<Json> resent;
        while (waitUntil([&] { return !_peer->unread.isEmpty(); }, 500ms)) {
            const Json d = _peer->take()->at("d");
            order << action(d) + " " + QString::fromStdString(d["b"]["p"].get<std::string>());
            resent << d;
        }
        QCOMPARE(order, QStringList({"q /logs", "q /presence/b1", "p /logs/l2", "p /logs/l3"}));
        DALVIRA_COMPARE_JSON(resent[0]["b"]["h"], Json(databaseHash(Json{{"l1", "kept"}}).toStdString()));
        DALVIRA_COMPARE_JSON(resent[1]["b"]["h"], Json(""));
        for (const Json &d : resent)
            _peer->answer(d["r"].get<qint64>());
        QVERIFY(waitUntil([&] { return first->done && second->done; }));
        QVERIFY(!first->error && !second->error);
        QCOMPARE(_peer->connections(), 2);
    }

    // A cut connection: reads fail after a short wait for it, writes wait; the client comes back after a back-off
    // between half a second and a second, and then sends what waited.
    void cutConnectionThenBack() {
        connectSignedOut();
        _peer->cut();
        QVERIFY(waitUntil([&] { return !_db->isConnected(); }));
        auto read = start(_db->get("a"));
        auto write = start(_db->set("a", Json(5)));
        advance(400ms);
        QCOMPARE(_peer->connections(), 1);
        QVERIFY(!read->done);
        advance(700ms);
        QVERIFY2(waitUntil([&] { return _peer->connections() == 2; }), "the client comes back after its back-off");
        TAKE_REQUEST(q, "q"); // the warm-up listener
        TAKE_REQUEST(g, "g"); // in the order they were made
        TAKE_REQUEST(put, "p");
        DALVIRA_COMPARE_JSON(put["b"]["d"], Json(5));
        DALVIRA_COMPARE_JSON(g["b"]["p"], Json("/a"));
        DALVIRA_COMPARE_JSON(g["b"]["q"], Json::object());
        ANSWER(put);
        ANSWER(g, "ok", Json(5));
        QVERIFY(waitUntil([&] { return read->done && write->done; }));
        QVERIFY(!write->error);
        DALVIRA_COMPARE_JSON(*read->value, Json(5));

        _peer->cut();
        QVERIFY(waitUntil([&] { return !_db->isConnected(); }));
        _peer->autoHandshake = false; // the server does not answer any more
        auto late = start(_db->get("b"));
        advance(3s);
        QVERIFY(waitUntil([&] { return late->done; }));
        QCOMPARE(code(late->error), QString("unavailable"));
    }

    void keepAliveAfterIdle() {
        connectSignedOut();
        const auto keepAlives = [&] { return int(_peer->frames.count("0")); };
        advance(44s);
        QCOMPARE(keepAlives(), 0);
        advance(1s);
        QVERIFY(waitUntil([&] { return keepAlives() == 1; }));
        advance(30s);
        _peer->pushData("warmup", Json(1)); // traffic from the server counts as activity
        QVERIFY(waitUntil([&] { return _listen->values.size() == 2; }));
        advance(44s);
        QCOMPARE(keepAlives(), 1);
        advance(2s);
        QVERIFY(waitUntil([&] { return keepAlives() == 2; }));
    }

    void longMessagesTravelInFrames() {
        connectSignedOut();
        const std::string big(40000, 'x');
        auto write = start(_db->set("big", Json(big)));
        TAKE_REQUEST(put, "p");
        DALVIRA_COMPARE_JSON(put["b"]["d"], Json(big));
        const qsizetype count = _peer->frames.indexOf("3");
        QVERIFY2(count >= 0, "a long message is announced by its frame count");
        QCOMPARE(_peer->frames.size(), count + 4);
        QCOMPARE(_peer->frames[count + 1].size(), qsizetype(16384));
        ANSWER(put);
        QVERIFY(waitUntil([&] { return write->done; }));

        auto r = recordStream(_db->watchValue("big"));
        TAKE_REQUEST(q, "q");
        _peer->pushData("big", Json(big + "y"));
        ANSWER(q);
        QVERIFY(waitUntil([&] { return r->values.size() == 1; }));
        DALVIRA_COMPARE_JSON(r->values[0], Json(big + "y"));
    }

    void refusalsBecomeThePortsCodes_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("permission denied") << "permission_denied"
                                           << "permission-denied";
        QTest::newRow("unknown status") << "too_big"
                                        << "unknown";
    }
    void refusalsBecomeThePortsCodes() {
        QFETCH(QString, status);
        QFETCH(QString, expected);
        connectSignedOut();
        auto write = start(_db->set("a", Json(1)));
        TAKE_REQUEST(put, "p");
        ANSWER(put, status, "text for the developer");
        QVERIFY(waitUntil([&] { return write->done; }));
        QCOMPARE(code(write->error), expected);
        try {
            std::rethrow_exception(write->error);
        } catch (const DatabaseError &e) {
            QVERIFY(!e.message().has_value());
        }
    }

    // The server's order to stop: whatever waits fails, listeners hear it, the client does not come back.
    void serverShutdownEndsTheClient() {
        connectSignedOut();
        auto write = start(_db->set("a", Json(1)));
        TAKE_REQUEST(put, "p");
        _peer->send(Json{{"t", "c"}, {"d", {{"t", "s"}, {"d", "quota exceeded"}}}});
        QVERIFY(waitUntil([&] { return write->done; }));
        QCOMPARE(code(write->error), QString("unavailable"));
        QVERIFY(waitUntil([&] { return !_listen->errors.isEmpty(); }));
        QCOMPARE(code(_listen->errors[0]), QString("unavailable"));
        advance(20s);
        QCOMPARE(_peer->connections(), 1);
        auto later = start(_db->set("a", Json(2)));
        QVERIFY(waitUntil([&] { return later->done; }));
        QCOMPARE(code(later->error), QString("unavailable"));
    }

    void destroyedWhileWaiting() {
        connectSignedOut();
        auto write = start(_db->set("a", Json(1)));
        auto tx = start(_db->runTransaction("b", [](const Json &) { return std::optional<Json>(Json(1)); }));
        TAKE_REQUEST(put, "p");
        _db.reset();
        QVERIFY(waitUntil([&] { return write->done && tx->done; }));
        QCOMPARE(code(write->error), QString("unavailable"));
        QCOMPARE(code(tx->error), QString("unavailable"));
    }

private:
    FakeClock _clock;
    SeededSecureRandom _random{11};
    std::unique_ptr<ScriptedIdTokens> _tokens;
    std::unique_ptr<ScriptedDatabasePeer> _peer;
    std::unique_ptr<FirebaseRealtimeDatabase> _db;
    std::unique_ptr<StreamRecorder<Json>> _listen;
};

QTEST_GUILESS_MAIN(FirebaseRealtimeDatabaseTest)
#include "test_firebase_realtime_database.moc"
