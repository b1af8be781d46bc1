// Start to first sound of the headless player on the local stand-ins of a hosted project: from starting
// `Dalvira-peers --headless --autostart` to its "playback started successfully" line (libmpv's null output), in
// three cases:
//   cold          a computer never registered: sign-in, registration with the code, claim, plan, media link
//   warm          the same computer started again: its snapshots of the plan and its media are on disk
//   warm, offline started again with the network cut: the plan and the media from disk alone
// Run inside the peers:
//   node tests/peers/with-peers.js --peers auth,functions,database,firestore \
//        --media-base-url 'http://127.0.0.1:{port}/media' -- build/bin/hosted_start_bench [runs, default 5]
#include "bench/bench_support.h"
#include "tests/e2e/hosted_demo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <csignal>
#include <cstdio>

using namespace dalvira::e2e;

namespace {

const QString firstSound = QStringLiteral("[Player] playback started successfully at offset=");

// Starts the player and waits for its first sound; the milliseconds it took, or -1.
double timeToFirstSound(const Computer &computer, const QStringList &arguments, const QProcessEnvironment &network,
                        std::unique_ptr<Program> &running) {
    QElapsedTimer clock;
    clock.start();
    running = std::make_unique<Program>(computer, player, arguments, network);
    const int line = running->waitForLine(firstSound, 120000);
    if (line < 0) {
        std::fprintf(stderr, "no sound:\n%s\n", qPrintable(running->output()));
        return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

bool stop(std::unique_ptr<Program> &running) {
    running->signal(SIGTERM);
    const bool ok = running->waitForExit(20000) == 0;
    running.reset();
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    HostedDemo demo;
    if (const QString failed = demo.setUp(); !failed.isEmpty()) {
        std::fprintf(stderr, "hosted_start_bench: %s\n", qPrintable(failed));
        return 1;
    }
    dalvira::bench::Samples cold, warm, offline;
    for (int i = 0; i < runs; ++i) {
        if (!demo.resetBackend())
            return 1;
        Computer shop;
        Network network = demo.network();
        std::unique_ptr<Program> running;
        const double c =
            timeToFirstSound(shop, {"--headless", "--code", "DEMO-1", "--autostart"}, network.environment(), running);
        if (c < 0)
            return 1;
        cold.add(c);
        // Everything of the day saved before the next start.
        QTest::qWaitFor([&] { return demo.mediaRequested(demo.demoFiles()); }, 60000);
        QTest::qWait(2000);
        if (!stop(running))
            return 1;
        const double w = timeToFirstSound(shop, {"--headless", "--autostart"}, network.environment(), running);
        if (w < 0 || !stop(running))
            return 1;
        warm.add(w);
        network.cut();
        const double o = timeToFirstSound(shop, {"--headless", "--autostart"}, network.environment(), running);
        if (o < 0 || !stop(running))
            return 1;
        offline.add(o);
        std::fprintf(stderr, "run %d: cold %.0f ms, warm %.0f ms, warm offline %.0f ms\n", i + 1, c, w, o);
    }
    QTextStream out(stdout);
    out << "| start | runs | median ms | p95 ms | min ms | max ms |\n|---|---|---|---|---|---|\n";
    out << "| cold | " << cold.cells() << " |\n";
    out << "| warm | " << warm.cells() << " |\n";
    out << "| warm, offline | " << offline.cells() << " |\n";
    return 0;
}
