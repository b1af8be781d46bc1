// A player's claim over the hosted database, and nothing else: claims the branch through the gateway (transaction,
// then the removal registered for a lost connection), writes "claimed" or "refused: <message>" on standard
// output and waits to be killed. Run inside the local peers' environment: rtdb_claim_holder BRANCH DEVICE.

#include "app/services/firebase_audio_source.h"
#include "core/async.h"
#include "platform/clock/system_clock.h"
#include "platform/random/system_secure_random.h"
#include "tests/integration/rtdb_peer_support.h"
#include "tests/support/database_only_cloud.h"
#include "tests/support/fake_ntp_client.h"

#include <QCoreApplication>

#include <cstdio>

using namespace dalvira;

namespace {

QCoro::Task<void> claim(FirebaseAudioSource &gateway, QString branch, QString device) {
    const ClaimResult result = co_await gateway.claimBranch(branch, device);
    const QString line =
        result.ok ? QStringLiteral("claimed") : QStringLiteral("refused: ") + result.message.value_or("");
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    const auto endpoint = test::peerDatabaseEndpoint();
    if (args.size() != 3 || !endpoint) {
        std::fprintf(stderr, "usage: rtdb_claim_holder BRANCH DEVICE (inside the local peers' environment)\n");
        return 2;
    }
    SystemClock clock;
    random::SystemSecureRandom random;
    test::EmulatorSignIn tokens;
    cloud::firebase::FirebaseRealtimeDatabase database(*endpoint, tokens, clock, random);
    test::DatabaseOnlyCloudApp app(database);
    test::FakeNtpClient ntp(clock);
    FirebaseAudioSource gateway(app, ntp, clock);
    utils::startDetached(claim(gateway, args[1], args[2]), QStringLiteral("claim"));
    return application.exec();
}
