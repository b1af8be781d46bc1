// How long a callable function takes from the call to its answer through the hosted adapters (FirebaseFunctions
// with the id token of FirebaseAuth): median and p95 of many calls, after one warm-up call that also signs in.
//
// Against the local peers (the Auth and Functions emulators that tests/peers/with-peers.js starts, found through
// FIREBASE_AUTH_EMULATOR_HOST and DALVIRA_FUNCTIONS_EMULATOR_HOST): the function's own work, the emulator and
// the loopback network are all in the figure. Without those variables the bench answers itself from a small
// HTTP server in this process, which leaves only the adapters' own cost and the loopback network.
//
// Run by hand: callable_bench [calls] [project id] [function] [request JSON]
//   defaults: 200 calls, project "demo-dalvira", "validateBranchCode", {"code":"BENCH-NONE"}
// A refusal of the function (such as "not-found" for an unknown code) is a complete answer and is timed too.

#include "bench/bench_support.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/firebase/firebase_auth.h"
#include "platform/cloud/firebase/firebase_functions.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

using namespace dalvira;
using namespace dalvira::bench;
using cloud::firebase::EmulatorHost;
using cloud::firebase::FirebaseAuth;
using cloud::firebase::FirebaseConfig;
using cloud::firebase::FirebaseFunctions;

namespace {

// The function's answer or its refusal code: both are answers.
QString callOnce(FirebaseFunctions &functions, const QString &name, const Json &request) {
    try {
        test::runTask(functions.call(name, request), std::chrono::seconds(70));
        return QStringLiteral("ok");
    } catch (const cloud::FunctionsError &e) {
        return e.code();
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    const int calls = std::max(1, args.value(1, QStringLiteral("200")).toInt());
    const QString project = args.value(2, QStringLiteral("demo-dalvira"));
    const QString name = args.value(3, QStringLiteral("validateBranchCode"));
    const Json request = Json::parse(args.value(4, QStringLiteral(R"({"code":"BENCH-NONE"})")).toStdString());

    FirebaseConfig base;
    base.projectId = project;
    base.apiKey = QStringLiteral("bench-key"); // the emulators take any key
    FirebaseConfig config = FirebaseConfig::withEnvironment(base);

    std::unique_ptr<test::HttpTestServer> local;
    QString where;
    if (config.authEmulator && config.functionsEmulator) {
        where = QStringLiteral("the local peers (Auth %1:%2, Functions %3:%4)")
                    .arg(config.authEmulator->host)
                    .arg(config.authEmulator->port)
                    .arg(config.functionsEmulator->host)
                    .arg(config.functionsEmulator->port);
    } else {
        local = std::make_unique<test::HttpTestServer>();
        const EmulatorHost self{QStringLiteral("127.0.0.1"), local->port()};
        config.authEmulator = self;
        config.functionsEmulator = self;
        local->respond(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp"), 200,
                       R"({"idToken":"bench-id-token","refreshToken":"bench-refresh","expiresIn":"3600",)"
                       R"("localId":"bench-user"})");
        local->respond(QStringLiteral("/%1/%2/%3").arg(project, config.functionsRegion, name), 200,
                       R"({"result":{"userId":"owner-1","branchId":"branch-1","branchName":"Bench"}})");
        where = QStringLiteral("an HTTP server in this process (no peers in the environment)");
    }

    QTemporaryDir folder;
    SystemClock clock;
    FirebaseAuth auth(config, folder.path() + QStringLiteral("/hosted-user.json"), clock);
    FirebaseFunctions functions(config, auth, clock);
    try {
        test::runTask(auth.signInAnonymously(), std::chrono::seconds(40));
    } catch (const std::exception &e) {
        out << "sign-in failed: " << e.what() << "\n";
        return 1;
    }
    const QString first = callOnce(functions, name, request);
    out << "callable " << name << " against " << where << "; answer: " << first << "\n";

    Samples samples;
    QStringList outcomes;
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer t;
        t.start();
        const QString outcome = callOnce(functions, name, request);
        samples.add(t);
        if (!outcomes.contains(outcome))
            outcomes << outcome;
    }
    out << "round trip: " << samples.summary() << "; answers: " << outcomes.join(QStringLiteral(", ")) << "\n";
    out << "| calls | median ms | p95 ms | min ms | max ms |\n|---|---|---|---|---|\n| " << samples.cells() << " |\n";
    return 0;
}
