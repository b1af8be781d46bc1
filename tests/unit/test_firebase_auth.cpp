// Anonymous sign-in and id tokens of the hosted Authentication service, against a real HTTP server on 127.0.0.1
// standing in for the service: what is sent, how answers and failures become the port's codes, the user file
// that carries the same user across restarts, and when the id token is refreshed on the virtual clock.

#include "platform/cloud/firebase/firebase_auth.h"
#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/stream_recorder.h"
#include "tests/unit/hosted_http_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <sys/stat.h>

using namespace dalvira;
using namespace dalvira::test;
using cloud::AuthError;
using cloud::User;
using cloud::firebase::FirebaseAuth;
using cloud::firebase::FirebaseConfig;

namespace {

const QString signUpPath = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp");
const QString tokenPath = QStringLiteral("/securetoken.googleapis.com/v1/token");
const QString apiKey = QStringLiteral("key-SECRET-0");

QByteArray signUpAnswer(const QString &uid, const QString &idToken, const QString &refreshToken,
                        const QString &expiresIn = QStringLiteral("3600")) {
    return QByteArray::fromStdString(Json{
        {"kind", "identitytoolkit#SignupNewUserResponse"},
        {"idToken", idToken.toStdString()},
        {"refreshToken", refreshToken.toStdString()},
        {"expiresIn", expiresIn.toStdString()},
        {"localId", uid.toStdString()}}.dump());
}

QByteArray refreshAnswer(const QString &idToken, const QString &refreshToken, const QString &uid = "user-1") {
    return QByteArray::fromStdString(Json{
        {"access_token", idToken.toStdString()},
        {"expires_in", "3600"},
        {"token_type", "Bearer"},
        {"refresh_token", refreshToken.toStdString()},
        {"id_token", idToken.toStdString()},
        {"user_id", uid.toStdString()},
        {"project_id", "demo-dalvira"}}.dump());
}

QByteArray serviceError(int code, const QString &message, const QString &status) {
    return QByteArray::fromStdString(
        Json{{"error", {{"code", code}, {"message", message.toStdString()}, {"status", status.toStdString()}}}}.dump());
}

// How a request goes wrong at the server.
enum class Fault { none, refused, cut, silent };

QString codeOf(const std::function<void()> &call, QString *what = nullptr) {
    try {
        call();
    } catch (const AuthError &e) {
        if (what)
            *what = QString::fromUtf8(e.what());
        return e.code() + (e.message() ? QStringLiteral(" with a message") : QString());
    }
    return QStringLiteral("(no error)");
}

int modeOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestFirebaseAuth : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<LogWatch> logs;

    FirebaseConfig config(std::optional<quint16> port = std::nullopt) const {
        FirebaseConfig c;
        c.projectId = QStringLiteral("demo-dalvira");
        c.apiKey = apiKey;
        c.authEmulator = cloud::firebase::EmulatorHost{QStringLiteral("127.0.0.1"), port.value_or(server->port())};
        return c;
    }
    QString userFile() const { return folder->path() + QStringLiteral("/config/hosted-user.json"); }
    std::unique_ptr<FirebaseAuth> makeAuth(std::optional<quint16> port = std::nullopt) {
        return std::make_unique<FirebaseAuth>(config(port), userFile(), *clock);
    }
    User signIn(FirebaseAuth &auth) { return runTask(auth.signInAnonymously()); }
    // Signs in as user-1 with id token id-1 and refresh token refresh-1.
    std::unique_ptr<FirebaseAuth> signedIn() {
        server->respond(signUpPath, 200, signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET"));
        auto auth = makeAuth();
        signIn(*auth);
        return auth;
    }
    // Where a request of `path` goes wrong as `fault` says, or is answered with `status` and `body`.
    void arrange(const QString &path, Fault fault, int status, const QByteArray &body) {
        server->respond(path, status, body);
        if (fault == Fault::cut)
            server->truncateAt(path, 3);
        if (fault == Fault::silent)
            server->hang(path);
    }
    // Runs `task` to its end; a request held by a silent server is left to time out on the virtual clock.
    template <typename T> T finish(QCoro::Task<T> task, const QString &path, Fault fault) {
        Started<T> started(std::move(task));
        if (fault == Fault::silent) {
            if (!QTest::qWaitFor([&] { return server->heldCount(path) == 1; }, 5000))
                throw std::runtime_error("the request never reached the server");
            clock->advance(FirebaseAuth::requestTimeout - std::chrono::milliseconds(1));
            QCoreApplication::processEvents();
            if (started.done())
                throw std::runtime_error("the request ended before its time-out");
            clock->advance(std::chrono::milliseconds(1));
        }
        return started.result();
    }

private slots:
    void init() {
        server = std::make_unique<HttpTestServer>();
        clock = std::make_unique<FakeClock>();
        folder = std::make_unique<QTemporaryDir>();
        logs = std::make_unique<LogWatch>();
    }
    void cleanup() {
        const QStringList leaks = LogWatch::finish(logs);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join('\n')));
        server.reset();
    }

    // The first sign-in asks the service for a new anonymous user and keeps it in a file only this user can
    // read, created so even with a permissive umask; a restart reads the same user back without asking.
    void signUpKeepsTheUserPrivatelyAcrossRestarts() {
        const mode_t previousMask = ::umask(0);
        server->respond(signUpPath, 200, signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET"));
        auto auth = makeAuth();
        QVERIFY(!auth->currentUser());
        const User user = signIn(*auth);
        ::umask(previousMask);
        QCOMPARE(user.uid, QString("user-1"));
        QVERIFY(user.isAnonymous);
        QCOMPARE(auth->currentUser()->uid, QString("user-1"));

        const auto request = server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(QUrlQuery(QUrl(QString::fromUtf8(request.target)).query()).queryItemValue("key"), apiKey);
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        DALVIRA_COMPARE_JSON(Json::parse(request.body.toStdString()), (Json{{"returnSecureToken", true}}));

        QCOMPARE(modeOf(userFile()), 0600);
        QCOMPARE(QDir(QFileInfo(userFile()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"hosted-user.json"});
        QFile file(userFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QVERIFY2(!stored.contains("id-1-SECRET"), "the short-lived id token stays in memory");
        QVERIFY(stored.contains("refresh-1-SECRET"));

        QCOMPARE(signIn(*auth).uid, QString("user-1"));
        auth.reset();
        auto restarted = makeAuth();
        QCOMPARE(restarted->currentUser().value_or(User{}).uid, QString("user-1"));
        QCOMPARE(signIn(*restarted).uid, QString("user-1"));
        QCOMPARE(server->requestCount(signUpPath), 1);

        // Its first id token comes from the stored refresh token.
        server->respond(tokenPath, 200, refreshAnswer("id-2-SECRET", "refresh-1-SECRET"));
        QCOMPARE(runTask(restarted->idToken()).value_or("none"), QString("id-2-SECRET"));
        const auto refresh = server->requests().last();
        QCOMPARE(refresh.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
        const QUrlQuery form(QString::fromUtf8(refresh.body));
        QCOMPARE(form.queryItemValue("grant_type"), QString("refresh_token"));
        QCOMPARE(form.queryItemValue("refresh_token"), QString("refresh-1-SECRET"));
    }

    void unusableUserFileMeansANewUser_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("folderInItsPlace");
        const auto stored = [](Json j) { return QByteArray::fromStdString(j.dump()); };
        QTest::newRow("not JSON") << QByteArray("\x01\x02 not json {") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("a list") << QByteArray(R"(["user-0"])") << false;
        QTest::newRow("no refresh token")
            << stored({{"service", "demo-dalvira@127.0.0.1:1"}, {"uid", "user-0"}}) << false;
        QTest::newRow("refresh token a number")
            << stored({{"service", "demo-dalvira"}, {"uid", "user-0"}, {"refreshToken", 7}}) << false;
        QTest::newRow("another project's user")
            << stored({{"service", "other-project"}, {"uid", "user-0"}, {"refreshToken", "r0-SECRET"}}) << false;
        QTest::newRow("a folder in its place") << QByteArray() << true;
    }
    // Whatever is wrong with the file, the program starts without a user and signs up anew; the new user is
    // then kept (except where a folder blocks the file, where it lives in memory only).
    void unusableUserFileMeansANewUser() {
        QFETCH(QByteArray, content);
        QFETCH(bool, folderInItsPlace);
        QDir().mkpath(QFileInfo(userFile()).absolutePath());
        if (folderInItsPlace) {
            QVERIFY(QDir().mkpath(userFile()));
        } else {
            QFile file(userFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        server->respond(signUpPath, 200, signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET"));
        auto auth = makeAuth();
        QVERIFY(!auth->currentUser());
        QCOMPARE(signIn(*auth).uid, QString("user-1"));
        QCOMPARE(server->requestCount(signUpPath), 1);
        auto restarted = makeAuth();
        QCOMPARE(restarted->currentUser().has_value(), !folderInItsPlace);
    }

    void signUpFailures_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::newRow("anonymous sign-in switched off")
            << Fault::none << 400
            << serviceError(400, "OPERATION_NOT_ALLOWED : The identity provider configuration is disabled.",
                            "INVALID_ARGUMENT")
            << "operation-not-allowed";
        QTest::newRow("key refused") << Fault::none << 400
                                     << serviceError(400, "API key not valid. Please pass a valid API key.",
                                                     "INVALID_ARGUMENT")
                                     << "invalid-argument";
        QTest::newRow("too many sign-ups") << Fault::none << 400 << serviceError(400, "TOO_MANY_ATTEMPTS_TRY_LATER", "")
                                           << "too-many-attempts-try-later";
        QTest::newRow("gateway error page")
            << Fault::none << 502 << QByteArray("<html>Bad Gateway</html>") << "unavailable";
        QTest::newRow("service down, no body") << Fault::none << 503 << QByteArray() << "unavailable";
        QTest::newRow("success without tokens")
            << Fault::none << 200 << QByteArray(R"({"localId":"user-1","expiresIn":"3600"})") << "internal";
        QTest::newRow("success not JSON") << Fault::none << 200 << QByteArray("ok") << "internal";
        QTest::newRow("connection refused") << Fault::refused << 200 << QByteArray() << "unavailable";
        QTest::newRow("connection cut mid-answer")
            << Fault::cut << 200 << signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET") << "unavailable";
        QTest::newRow("no answer in time") << Fault::silent << 200 << QByteArray() << "deadline-exceeded";
    }
    // A failed sign-up is an AuthError with the port's code and never a text staff could see; nobody is signed
    // in afterwards and nothing is stored.
    void signUpFailures() {
        QFETCH(Fault, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        arrange(signUpPath, fault, status, body);
        auto auth = makeAuth(fault == Fault::refused ? std::optional<quint16>(closedPort()) : std::nullopt);
        QString what;
        QCOMPARE(codeOf([&] { finish(auth->signInAnonymously(), signUpPath, fault); }, &what), code);
        QVERIFY2(!what.contains(secretMark) && !what.contains("provider") && !what.contains("API key"),
                 qPrintable(what));
        QVERIFY(!auth->currentUser());
        QVERIFY(!QFile::exists(userFile()));
    }

    // Two callers while nobody is signed in get the one user of one request.
    void concurrentSignInsShareOneRequest() {
        server->respond(signUpPath, 200, signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET"));
        server->hang(signUpPath);
        auto auth = makeAuth();
        Started<User> first(auth->signInAnonymously());
        Started<User> second(auth->signInAnonymously());
        QVERIFY(QTest::qWaitFor([&] { return server->heldCount(signUpPath) == 1; }, 5000));
        server->release(signUpPath);
        QCOMPARE(first.result().uid, QString("user-1"));
        QCOMPARE(second.result().uid, QString("user-1"));
        QCOMPARE(server->requestCount(signUpPath), 1);
    }

    // The id token is used as long as it has more than five minutes to live, refreshed ahead of that even when
    // nobody asks (the realtime database needs it), and refreshed at once when a caller forces it; each new
    // token is announced, and a new refresh token is kept for the next start.
    void idTokenIsRefreshedFiveMinutesBeforeItExpires() {
        server->respond(signUpPath, 200, signUpAnswer("user-1", "id-1-SECRET", "refresh-1-SECRET"));
        auto auth = makeAuth();
        StreamRecorder<QString> changes(auth->tokenChanges());
        signIn(*auth);
        QCOMPARE(changes.values, QStringList{"id-1-SECRET"});

        clock->advance(std::chrono::minutes(54) + std::chrono::seconds(59));
        QCOMPARE(runTask(auth->idToken()).value_or("none"), QString("id-1-SECRET"));
        QCOMPARE(server->requestCount(tokenPath), 0);

        server->respond(tokenPath, 200, refreshAnswer("id-2-SECRET", "refresh-2-SECRET"));
        clock->advance(std::chrono::seconds(1));
        QVERIFY(QTest::qWaitFor([&] { return changes.values.size() == 2; }, 5000));
        QCOMPARE(changes.values.last(), QString("id-2-SECRET"));
        QCOMPARE(server->requestCount(tokenPath), 1);
        QCOMPARE(runTask(auth->idToken()).value_or("none"), QString("id-2-SECRET"));
        QCOMPARE(server->requestCount(tokenPath), 1);

        server->respond(tokenPath, 200, refreshAnswer("id-3-SECRET", "refresh-2-SECRET"));
        QCOMPARE(runTask(auth->idToken(true)).value_or("none"), QString("id-3-SECRET"));
        QCOMPARE(QUrlQuery(QString::fromUtf8(server->requests().last().body)).queryItemValue("refresh_token"),
                 QString("refresh-2-SECRET"));
        QCOMPARE(changes.values.last(), QString("id-3-SECRET"));

        auth.reset();
        auto restarted = makeAuth();
        QCOMPARE(runTask(restarted->idToken()).value_or("none"), QString("id-3-SECRET"));
        QCOMPARE(QUrlQuery(QString::fromUtf8(server->requests().last().body)).queryItemValue("refresh_token"),
                 QString("refresh-2-SECRET"));
    }

    // Nobody signed in: no token, and no request for one.
    void noTokenWithoutAUser() {
        auto auth = makeAuth();
        QVERIFY(!runTask(auth->idToken()).has_value());
        QVERIFY(!runTask(auth->idToken(true)).has_value());
        QVERIFY(server->requests().isEmpty());
    }

    void refreshFailures_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("userKept");
        QTest::newRow("refresh token refused")
            << Fault::none << 400 << serviceError(400, "INVALID_REFRESH_TOKEN", "INVALID_ARGUMENT") << false;
        QTest::newRow("user disabled") << Fault::none << 400 << serviceError(400, "USER_DISABLED", "INVALID_ARGUMENT")
                                       << false;
        QTest::newRow("user deleted") << Fault::none << 400 << serviceError(400, "USER_NOT_FOUND", "INVALID_ARGUMENT")
                                      << false;
        QTest::newRow("too many refreshes")
            << Fault::none << 400 << serviceError(400, "TOO_MANY_ATTEMPTS_TRY_LATER", "INVALID_ARGUMENT") << true;
        QTest::newRow("service down") << Fault::none << 503 << QByteArray() << true;
        QTest::newRow("success not JSON") << Fault::none << 200 << QByteArray("{") << true;
        QTest::newRow("connection cut") << Fault::cut << 200 << refreshAnswer("id-2-SECRET", "refresh-1-SECRET")
                                        << true;
        QTest::newRow("no answer in time") << Fault::silent << 200 << QByteArray() << true;
    }
    // A refresh that fails gives no token. A refusal of the refresh token for good forgets the user and its
    // file, so that the next sign-in makes a new one; any other failure keeps both for the next try.
    void refreshFailures() {
        QFETCH(Fault, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, userKept);
        auto auth = signedIn();
        arrange(tokenPath, fault, status, body);
        QVERIFY(!finish(auth->idToken(true), tokenPath, fault).has_value());
        QCOMPARE(auth->currentUser().has_value(), userKept);
        QCOMPARE(QFile::exists(userFile()), userKept);
        server->clearFault(tokenPath);
        if (userKept) {
            // The earlier token is still good for most of an hour; a caller refused with it asks again.
            QCOMPARE(runTask(auth->idToken()).value_or("none"), QString("id-1-SECRET"));
            server->respond(tokenPath, 200, refreshAnswer("id-2-SECRET", "refresh-1-SECRET"));
            QCOMPARE(runTask(auth->idToken(true)).value_or("none"), QString("id-2-SECRET"));
        } else {
            QVERIFY(!runTask(auth->idToken()).has_value());
            server->respond(signUpPath, 200, signUpAnswer("user-2", "id-9-SECRET", "refresh-9-SECRET"));
            QCOMPARE(signIn(*auth).uid, QString("user-2"));
            QCOMPARE(server->requestCount(signUpPath), 2);
        }
    }

    // A refresh ahead of time that fails is tried again a minute later, until one succeeds.
    void refreshAheadIsRetried() {
        auto auth = signedIn();
        StreamRecorder<QString> changes(auth->tokenChanges());
        server->respond(tokenPath, 503);
        clock->advance(std::chrono::minutes(55));
        // The failure is known once the retry is armed (the only timer left).
        QVERIFY(
            QTest::qWaitFor([&] { return clock->nextDue() == clock->elapsed() + FirebaseAuth::retryInterval; }, 5000));
        QCOMPARE(server->requestCount(tokenPath), 1);
        server->respond(tokenPath, 200, refreshAnswer("id-2-SECRET", "refresh-1-SECRET"));
        clock->advance(FirebaseAuth::retryInterval - std::chrono::milliseconds(1));
        QCOMPARE(server->requestCount(tokenPath), 1);
        clock->advance(std::chrono::milliseconds(1));
        QVERIFY(QTest::qWaitFor([&] { return changes.values == QStringList{"id-2-SECRET"}; }, 5000));
        QCOMPARE(server->requestCount(tokenPath), 2);
    }

    // Callers asking while a refresh is under way share it.
    void concurrentRefreshesShareOneRequest() {
        auto auth = signedIn();
        server->respond(tokenPath, 200, refreshAnswer("id-2-SECRET", "refresh-1-SECRET"));
        server->hang(tokenPath);
        Started<std::optional<QString>> first(auth->idToken(true));
        Started<std::optional<QString>> second(auth->idToken(true));
        QVERIFY(QTest::qWaitFor([&] { return server->heldCount(tokenPath) == 1; }, 5000));
        server->release(tokenPath);
        QCOMPARE(first.result().value_or("none"), QString("id-2-SECRET"));
        QCOMPARE(second.result().value_or("none"), QString("id-2-SECRET"));
        QCOMPARE(server->requestCount(tokenPath), 1);
    }

    // Going away with a request under way ends its callers' waits instead of leaving them hanging.
    void destroyedWhileSigningUp() {
        server->hang(signUpPath);
        auto auth = makeAuth();
        Started<User> pending(auth->signInAnonymously());
        QVERIFY(QTest::qWaitFor([&] { return server->heldCount(signUpPath) == 1; }, 5000));
        auth.reset();
        QCOMPARE(codeOf([&] { pending.result(); }), QString("unavailable"));
    }
};

QTEST_GUILESS_MAIN(TestFirebaseAuth)
#include "test_firebase_auth.moc"
