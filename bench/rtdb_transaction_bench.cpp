// Round trip of the branch claim's transaction over the hosted database client and a real WebSocket on 127.0.0.1:
// from the call to the committed result, once with the node not yet listened to (the transaction listens, then
// writes: two round trips, as a first claim) and once while a listener holds the node (one round trip, as a claim
// while the presence record is watched). Under tests/peers/with-peers.js (FIREBASE_DATABASE_EMULATOR_HOST set) the
// server is the local database peer; without it, the scripted server answering at once plays its part, so the
// figures are the client's own cost plus the loopback.
//
//   rtdb_transaction_bench [runs]

#include "bench/bench_support.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/firebase/firebase_realtime_database.h"
#include "platform/random/system_secure_random.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_database_peer.h"
#include "tests/support/scripted_id_tokens.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <memory>

using namespace dalvira;
using namespace std::chrono_literals;

namespace {

Json resolved(const Json &value) {
    if (value.is_object() && value.contains(".sv"))
        return Json(QDateTime::currentMSecsSinceEpoch());
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = resolved(it.value());
    return out;
}

// Answers as the database would: a listen with the node's value, a write with its echo, then "ok".
void serve(test::ScriptedDatabasePeer &peer, std::map<std::string, Json> &nodes) {
    while (auto message = peer.take()) {
        const Json d = message->at("d");
        const std::string action = d.value("a", "");
        const qint64 r = d["r"].get<qint64>();
        const std::string path = d["b"].value("p", "/").substr(1);
        if (action == "q") {
            peer.pushData(QString::fromStdString(path), nodes[path]);
        } else if (action == "p") {
            nodes[path] = resolved(d["b"]["d"]);
            peer.pushData(QString::fromStdString(path), nodes[path]);
        }
        peer.answer(r);
    }
}

std::optional<Json> claim(const Json &current) {
    if (current.is_object() && current.value("connected", false) == true && current.value("deviceId", "") != "bench")
        return std::nullopt;
    return Json{{"connected", true},
                {"deviceId", "bench"},
                {"deviceName", ""},
                {"since", cloud::RealtimeDatabase::serverTimestamp()}};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? QString(argv[1]).toInt() : 200;
    const QString peerHost = qEnvironmentVariable("FIREBASE_DATABASE_EMULATOR_HOST");
    std::unique_ptr<test::ScriptedDatabasePeer> scripted;
    std::map<std::string, Json> nodes;
    if (peerHost.isEmpty()) {
        scripted = std::make_unique<test::ScriptedDatabasePeer>();
        QObject::connect(scripted.get(), &test::ScriptedDatabasePeer::received, [&] { serve(*scripted, nodes); });
    }
    const QString host = peerHost.isEmpty() ? scripted->host() : peerHost;
    const QString ns = qEnvironmentVariable("DALVIRA_TEST_DATABASE_NAMESPACE", QStringLiteral("bench"));
    std::printf("server: %s\n", peerHost.isEmpty() ? "scripted, in this process" : "the local database peer");
    SystemClock clock;
    random::SystemSecureRandom random;
    test::ScriptedIdTokens tokens;
    cloud::firebase::FirebaseRealtimeDatabase db({host, false, ns, true}, tokens, clock, random);

    const auto measure = [&](const char *label, bool watched) {
        bench::Samples samples;
        for (int i = 0; i < runs + 5; ++i) {
            const QString path = QStringLiteral("presence/b%1%2").arg(watched ? "w" : "c").arg(i);
            Subscription watch;
            if (watched) {
                bool seen = false;
                watch = db.watchValue(path).listen([&seen](const Json &) { seen = true; });
                while (!seen)
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
            }
            QElapsedTimer timer;
            timer.start();
            const auto result = test::runTask(db.runTransaction(path, claim), 10s);
            if (!result.committed) {
                std::fprintf(stderr, "a claim did not commit\n");
                std::exit(1);
            }
            if (i >= 5) // the first runs warm the connection up
                samples.add(timer);
        }
        std::printf("%s: median %.3f ms, p95 %.3f ms, min %.3f ms, max %.3f ms (%zu runs)\n", label,
                    samples.quantile(0.5), samples.quantile(0.95), samples.min(), samples.max(), samples.size());
        std::fflush(stdout);
    };
    measure("claim, node not listened to (listen + write)", false);
    measure("claim, node already listened to (write)", true);
    return 0;
}
