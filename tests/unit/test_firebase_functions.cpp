// Callable functions of the hosted backend against a real HTTP server on 127.0.0.1 standing in for them: the
// request on the wire, how answers, errors and missing answers become results and FunctionsError codes, and the
// one retry with a fresh id token after the server refused the first.

#include "platform/cloud/firebase/firebase_functions.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/unit/hosted_http_support.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::test;
using cloud::FunctionsError;
using cloud::firebase::EmulatorHost;
using cloud::firebase::FirebaseConfig;
using cloud::firebase::FirebaseFunctions;

namespace {

const QString songPath = QStringLiteral("/demo-dalvira/europe-west1/getSignedSongUrl");

// Id tokens as a test scripts them: tokens[0] at first, the next one after each forced refresh, none once the
// list runs out (nobody signed in when it is empty).
class ScriptedTokens final : public cloud::firebase::IdTokens {
public:
    // Takes the whole script up front: position 0 is the token before any refresh, and each later
    // position is the token after one more forced refresh.
    explicit ScriptedTokens(QStringList tokens) : _tokens(std::move(tokens)) {}
    // A forced refresh moves on to the next token before answering. With {"a","b"}: a plain call
    // gives "a", the first forced call gives "b", and the second forced call gives nullopt.
    // `forced` counts these refreshes for the retry test.
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh) override {
        if (forceRefresh) {
            ++forced;
            ++_current;
        }
        // Past the end of the list, or at once for an empty list, there is no token, which the
        // code under test treats as nobody signed in.
        co_return _current < _tokens.size() ? std::optional<QString>(_tokens[_current]) : std::nullopt;
    }
    // Nothing in this class publishes to `_changes`, so this stream stays silent in these tests.
    Stream<QString> tokenChanges() override { return _changes.stream(); }
    int forced = 0;

private:
    QStringList _tokens;
    qsizetype _current = 0;
    Broadcaster<QString> _changes;
};

// Serialises JSON to the raw bytes that HttpTestServer sends as a response body.
QByteArray bodyOf(const Json &j) {
    return QByteArray::fromStdString(j.dump());
}

// Builds the callable protocol's error body {"error":{"status":…,"message":…}}. The message key is
// left out only for nullopt, so an empty string still sends "message":"" (the "empty message"
// row).
QByteArray callableError(const QString &status, const std::optional<QString> &message) {
    Json error{{"status", status.toStdString()}};
    if (message)
        error["message"] = message->toStdString();
    return bodyOf(Json{{"error", error}});
}

// How a call goes wrong at the server.
enum class Fault { refused, cut, dropped, silent };

// "code" or "code: message" of the FunctionsError that `call` throws.
QString failureOf(const std::function<void()> &call, QString *what = nullptr) {
    // Only FunctionsError is caught; any other exception escapes to QtTest and fails the row on
    // its own.
    try {
        call();
    } catch (const FunctionsError &e) {
        if (what)
            *what = QString::fromUtf8(e.what());
        // The code/message split is flattened into one comparable string, e.g. "not-found: Bu
        // şarkı…" or just "internal". A call that returns normally yields "(no error)".
        return e.message() ? e.code() + QStringLiteral(": ") + *e.message() : e.code();
    }
    return QStringLiteral("(no error)");
}

} // namespace

// Registers Fault with the meta-type system, which QTest::addColumn<Fault> and QFETCH need.
Q_DECLARE_METATYPE(Fault)

class TestFirebaseFunctions : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;
    // A fake clock, so that the 60 s call time-out can be stepped through without waiting in real
    // time.
    std::unique_ptr<FakeClock> clock;
    // Collects log output during a test; cleanup() fails the test if LogWatch::finish reports
    // anything.
    std::unique_ptr<LogWatch> logs;

    // Builds a config that sends every call to the local test server over the emulator route,
    // because the emulator host is set. By default the port is the server's own; noAnswer passes
    // closedPort() instead so that the connection is refused.
    FirebaseConfig config(std::optional<quint16> port = std::nullopt) const {
        FirebaseConfig c;
        c.projectId = QStringLiteral("demo-dalvira");
        c.apiKey = QStringLiteral("key-SECRET-0");
        c.functionsRegion = QStringLiteral("europe-west1");
        c.functionsEmulator = EmulatorHost{QStringLiteral("127.0.0.1"), port.value_or(server->port())};
        return c;
    }
    // runTask drives the coroutine to completion, so callers get the result or the thrown
    // FunctionsError synchronously.
    Json callSong(FirebaseFunctions &functions) {
        return runTask(functions.call(QStringLiteral("getSignedSongUrl"), Json{{"songId", "s1"}}));
    }

private slots:
    // A fresh server per test, so scripted responses and recorded requests never carry over
    // between rows.
    void init() {
        server = std::make_unique<HttpTestServer>();
        clock = std::make_unique<FakeClock>();
        logs = std::make_unique<LogWatch>();
    }
    // The log check comes before the server is torn down, so a leak is reported against the test
    // that caused it.
    void cleanup() {
        const QStringList leaks = LogWatch::finish(logs);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
        server.reset();
    }

    void endpoints_data() {
        QTest::addColumn<bool>("emulator");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::newRow("hosted") << false << ""
                                << "getSignedSongUrl"
                                << "https://europe-west1-demo-dalvira.cloudfunctions.net/getSignedSongUrl";
        QTest::newRow("emulator") << true << "127.0.0.1"
                                  << "validateBranchCode"
                                  << "http://127.0.0.1:5001/demo-dalvira/europe-west1/validateBranchCode";
        QTest::newRow("emulator on IPv6") << true << "::1"
                                          << "validateBranchCode"
                                          << "http://[::1]:5001/demo-dalvira/europe-west1/validateBranchCode";
        QTest::newRow("a name stays one segment")
            << false << ""
            << "../a/b?c#d"
            << "https://europe-west1-demo-dalvira.cloudfunctions.net/..%2Fa%2Fb%3Fc%23d";
    }
    void endpoints() {
        QFETCH(bool, emulator);
        QFETCH(QString, host);
        QFETCH(QString, name);
        QFETCH(QString, url);
        FirebaseConfig c = config();
        // The emulator port is fixed at 5001 here; only the URL is built and no request is sent.
        c.functionsEmulator = emulator ? std::optional<EmulatorHost>(EmulatorHost{host, 5001}) : std::nullopt;
        ScriptedTokens tokens({});
        FirebaseFunctions functions(c, tokens, *clock);
        // FullyEncoded keeps the percent escapes, so the encoded name is compared exactly.
        QCOMPARE(functions.endpoint(name).toString(QUrl::FullyEncoded), url);
    }

    void callSendsTheRequestAndReturnsTheResult_data() {
        QTest::addColumn<QStringList>("tokens");
        QTest::addColumn<QByteArray>("authorization");
        // A token becomes "Bearer <token>"; with no token the header must be absent, not sent
        // empty.
        QTest::newRow("signed in") << QStringList{"id-1-SECRET"} << QByteArray("Bearer id-1-SECRET");
        QTest::newRow("nobody signed in") << QStringList{} << QByteArray();
    }
    // {"data": request} with the id token of whoever is signed in; the answer's result comes back, with the
    // protocol's wrapped 64-bit integers read as numbers.
    void callSendsTheRequestAndReturnsTheResult() {
        QFETCH(QStringList, tokens);
        QFETCH(QByteArray, authorization);
        // The size comes wrapped as an Int64Value with a string value, and 9007199254740993 is
        // above 2^53, so reading it through a double would round it. Comparing against
        // std::int64_t proves it is parsed as an integer.
        server->respond(
            songPath, 200,
            bodyOf(
                Json{{"result",
                      {{"url", "https://media.example/s1.mp3?sig=x"},
                       {"size",
                        {{"@type", "type.googleapis.com/google.protobuf.Int64Value"}, {"value", "9007199254740993"}}},
                       {"parts", Json::array({1, "two", nullptr})}}}}));
        ScriptedTokens scripted(tokens);
        FirebaseFunctions functions(config(), scripted, *clock);
        const Json answer = callSong(functions);
        DALVIRA_COMPARE_JSON(answer["url"], Json("https://media.example/s1.mp3?sig=x"));
        DALVIRA_COMPARE_JSON(answer["size"], Json(std::int64_t(9007199254740993)));
        DALVIRA_COMPARE_JSON(answer["parts"], Json::array({1, "two", nullptr}));

        // A successful answer takes exactly one request; there is no retry.
        QCOMPARE(server->requests().size(), 1);
        const auto request = server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(request.headers.value("authorization"), authorization);
        // value() returns empty both for a missing header and for an empty one, so contains() is
        // what tells them apart.
        QCOMPARE(request.headers.contains("authorization"), !authorization.isEmpty());
        // The request body wraps the caller's argument under "data".
        DALVIRA_COMPARE_JSON(Json::parse(request.body.toStdString()), (Json{{"data", {{"songId", "s1"}}}}));
    }

    // These rows show that a protocol "status" in the body wins over the HTTP status, even on a
    // 200. A status outside the protocol becomes internal, and a message equal to "INTERNAL" is
    // not kept. Without a usable body the HTTP status decides: 404→not-found, 503→unavailable,
    // 500→internal, 418→unknown. A 200 that is not an object with a "result" key is internal.
    void answersMapped_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        QTest::newRow("not found, with the function's words")
            << 404 << callableError("NOT_FOUND", "Bu şarkı artık bulunamıyor.")
            << "not-found: Bu şarkı artık bulunamıyor.";
        QTest::newRow("bad request, with the function's words")
            << 400 << callableError("INVALID_ARGUMENT", "İstek geçersiz.") << "invalid-argument: İstek geçersiz.";
        QTest::newRow("function crashed") << 500 << callableError("INTERNAL", "INTERNAL") << "internal";
        QTest::newRow("error inside a success")
            << 200 << callableError("PERMISSION_DENIED", "Yetkiniz yok.") << "permission-denied: Yetkiniz yok.";
        QTest::newRow("status only") << 403 << callableError("PERMISSION_DENIED", std::nullopt) << "permission-denied";
        QTest::newRow("empty message") << 404 << callableError("NOT_FOUND", "") << "not-found";
        QTest::newRow("status unknown to the protocol")
            << 400 << callableError("TEAPOT", "short and stout") << "internal";
        QTest::newRow("error page of an unknown function")
            << 404 << QByteArray("<html>Not Found</html>") << "not-found";
        QTest::newRow("service down, no body") << 503 << QByteArray() << "unavailable";
        QTest::newRow("server error, no body") << 500 << QByteArray() << "internal";
        QTest::newRow("odd status, no body") << 418 << QByteArray() << "unknown";
        QTest::newRow("success not JSON") << 200 << QByteArray("<html>ok</html>") << "internal";
        QTest::newRow("success without a result") << 200 << QByteArray(R"({"answer":{"url":"x"}})") << "internal";
        QTest::newRow("success of another kind") << 200 << QByteArray(R"(["result"])") << "internal";
    }
    // An answer that is not a result is a FunctionsError with the protocol's code, and the function's own words
    // when it has any that are meant for people.
    void answersMapped() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        server->respond(songPath, status, body);
        ScriptedTokens tokens({"id-1-SECRET"});
        FirebaseFunctions functions(config(), tokens, *clock);
        QString what;
        // The full what() text is kept as well, so it can be checked against secretMark.
        QCOMPARE(failureOf([&] { callSong(functions); }, &what), failure);
        QVERIFY2(!what.contains(secretMark), qPrintable(what));
        // None of these answers is unauthenticated, so each row must stop after a single request.
        QCOMPARE(server->requestCount(songPath), 1);
    }

    void noAnswer_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("failure");
        QTest::newRow("connection refused") << Fault::refused << "unavailable";
        QTest::newRow("connection cut mid-answer") << Fault::cut << "unavailable";
        QTest::newRow("connection dropped before the answer") << Fault::dropped << "unavailable";
        QTest::newRow("no answer in 60 s") << Fault::silent << "deadline-exceeded";
    }
    // Without an answer the error carries no words at all, so that the caller shows its own.
    void noAnswer() {
        QFETCH(Fault, fault);
        QFETCH(QString, failure);
        // A valid answer is staged, so any failure comes from the injected fault alone.
        server->respond(songPath, 200, bodyOf(Json{{"result", {{"url", "https://media.example/s1.mp3"}}}}));
        if (fault == Fault::cut)
            server->truncateAt(songPath, 10);
        if (fault == Fault::dropped || fault == Fault::silent)
            server->hang(songPath);
        ScriptedTokens tokens({"id-1-SECRET"});
        FirebaseFunctions functions(
            config(fault == Fault::refused ? std::optional<quint16>(closedPort()) : std::nullopt), tokens, *clock);
        // Started begins the call without waiting for it, leaving the test free to drop
        // connections or move the clock while the call is in flight.
        Started<Json> call(functions.call(QStringLiteral("getSignedSongUrl"), Json{{"songId", "s1"}}));
        if (fault == Fault::dropped || fault == Fault::silent)
            QVERIFY(QTest::qWaitFor([&] { return server->heldCount(songPath) == 1; }, 5000));
        // Qt sends a request again on a new connection when one closes before any answer: the server drops them
        // all, as one that crashes after accepting would.
        for (int i = 0; fault == Fault::dropped && i < 5 && !call.done(); ++i)
            if (QTest::qWaitFor([&] { return call.done() || server->heldCount(songPath) == 1; }, 5000))
                server->closeAllConnections();
        if (fault == Fault::silent) {
            // One millisecond short of callTimeout the call must still be pending; processing
            // events lets any early time-out fire. The final millisecond then has to end the call
            // with deadline-exceeded.
            clock->advance(FirebaseFunctions::callTimeout - std::chrono::milliseconds(1));
            QCoreApplication::processEvents();
            QVERIFY2(!call.done(), "the call gave up before its time-out");
            clock->advance(std::chrono::milliseconds(1));
        }
        // result() rethrows the call's FunctionsError, so failureOf maps it the same way as the
        // synchronous calls.
        QCOMPARE(failureOf([&] { call.result(); }), failure);
    }

    // Each refusal is queued once, ahead of the standing 200. With three tokens and two refusals
    // only two requests and one refresh happen: the fresh token's refusal is final. With one token
    // the refresh yields nothing, so no second request is sent. With no token at all no refresh is
    // even attempted (forced 0).
    void refusedTokenIsRefreshedOnce_data() {
        QTest::addColumn<QStringList>("tokens");
        QTest::addColumn<int>("refusals");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("forced");
        QTest::newRow("the fresh token is accepted")
            << QStringList{"id-1-SECRET", "id-2-SECRET"} << 1 << "ok" << 2 << 1;
        QTest::newRow("the fresh token is refused too")
            << QStringList{"id-1-SECRET", "id-2-SECRET", "id-3-SECRET"} << 2 << "unauthenticated" << 2 << 1;
        QTest::newRow("no fresh token to be had") << QStringList{"id-1-SECRET"} << 1 << "unauthenticated" << 1 << 1;
        QTest::newRow("nobody signed in") << QStringList{} << 1 << "unauthenticated" << 1 << 0;
    }
    // A call refused as unauthenticated is made once more when a freshly refreshed token can be had, and never
    // more than once.
    void refusedTokenIsRefreshedOnce() {
        QFETCH(QStringList, tokens);
        QFETCH(int, refusals);
        QFETCH(QString, outcome);
        QFETCH(int, requests);
        QFETCH(int, forced);
        // respondOnce answers are used up first, in order, and the standing 200 answers every
        // request after them.
        for (int i = 0; i < refusals; ++i)
            server->respondOnce(songPath, 401, callableError("UNAUTHENTICATED", "Unauthenticated"));
        server->respond(songPath, 200, bodyOf(Json{{"result", {{"url", "https://media.example/s1.mp3"}}}}));
        ScriptedTokens scripted(tokens);
        FirebaseFunctions functions(config(), scripted, *clock);
        // Success is turned into a thrown "ok", so one string comparison covers both success rows
        // and failure rows.
        QCOMPARE(failureOf([&] {
                     DALVIRA_COMPARE_JSON(callSong(functions)["url"], Json("https://media.example/s1.mp3"));
                     throw FunctionsError("ok", std::nullopt);
                 }),
                 outcome);
        QCOMPARE(server->requestCount(songPath), requests);
        QCOMPARE(scripted.forced, forced);
        // The retried request must carry the refreshed token, not the one that was refused.
        if (requests == 2)
            QCOMPARE(server->requests().last().headers.value("authorization"), QByteArray("Bearer id-2-SECRET"));
    }
};

// Runs without a GUI application object; the event processing used above needs only the core event
// loop.
QTEST_GUILESS_MAIN(TestFirebaseFunctions)
#include "test_firebase_functions.moc"
