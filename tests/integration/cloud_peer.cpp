// A second player process for the multi-process tests of the embedded backend.
//
//   cloud_peer DB write-doc PATH JSON       writes one document and exits
//   cloud_peer DB claim NODE DEVICE N       waits for a second claimer (stats/ready), then makes N claim attempts
//                                          on NODE, each released again; prints the count
//                                          of successful claims; an overlap with another holder is counted under
//                                          stats/overlaps
//   cloud_peer DB hold NODE DEVICE          claims NODE with a removal on disconnect, prints "held" and runs on
//   cloud_peer DB hold-and-exit NODE DEVICE claims NODE with a removal on disconnect, prints the node and exits

#include "platform/clock/system_clock.h"
#include "platform/cloud/local/local_cloud.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace dalvira;
using namespace dalvira::cloud;

namespace {

// The presence claim: take the node when it is absent, not connected or already ours.
RealtimeDatabase::TransactionUpdate claimStep(const QString &device) {
    return [device](const Json &current) -> std::optional<Json> {
        if (current.is_object() && current.value("connected", Json(false)) == Json(true) &&
            current.value("deviceId", Json("")) != Json(device.toStdString()))
            return std::nullopt;
        return Json{{"connected", true},
                    {"deviceId", device.toStdString()},
                    {"deviceName", ""},
                    {"since", RealtimeDatabase::serverTimestamp()}};
    };
}

RealtimeDatabase::TransactionUpdate releaseStep(const QString &device) {
    return [device](const Json &current) -> std::optional<Json> {
        if (current.is_object() && current.value("deviceId", Json("")) == Json(device.toStdString()))
            return Json();
        return std::nullopt;
    };
}

RealtimeDatabase::TransactionUpdate addStep(int delta) {
    return [delta](const Json &current) -> std::optional<Json> {
        const int now = (current.is_number_integer() ? current.get<int>() : 0) + delta;
        return now == 0 ? Json() : Json(now);
    };
}

QCoro::Task<int> claimLoop(LocalCloudApp *app, Clock *clock, QString node, QString device, int attempts) {
    auto &db = app->database();
    // Start together with the other claimer, so that the attempts really compete.
    co_await db.runTransaction(QStringLiteral("stats/ready"), addStep(1));
    while (true) {
        const Json ready = co_await db.get(QStringLiteral("stats/ready"));
        if (ready.is_number_integer() && ready.get<int>() >= 2)
            break;
        co_await clock->sleep(std::chrono::milliseconds(5));
    }
    int held = 0;
    for (int i = 0; i < attempts; ++i) {
        const auto claim = co_await db.runTransaction(node, claimStep(device));
        if (!claim.committed) {
            co_await clock->sleep(std::chrono::milliseconds(1 + i % 3)); // back off as a refused player would
            continue;
        }
        ++held;
        const auto holders = co_await db.runTransaction(QStringLiteral("stats/holders"), addStep(1));
        if (holders.value.get<int>() > 1)
            co_await db.runTransaction(QStringLiteral("stats/overlaps"), addStep(1));
        co_await clock->sleep(std::chrono::milliseconds(1)); // let the other process try meanwhile
        co_await db.runTransaction(QStringLiteral("stats/holders"), addStep(-1));
        co_await db.runTransaction(node, releaseStep(device));
        co_await clock->sleep(std::chrono::milliseconds(2)); // and give the other process a chance to take it
    }
    co_return held;
}

QCoro::Task<bool> hold(LocalCloudApp *app, QString node, QString device) {
    const auto claim = co_await app->database().runTransaction(node, claimStep(device));
    if (!claim.committed)
        co_return false;
    co_await app->database().onDisconnectRemove(node);
    co_return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: cloud_peer DB MODE ...\n");
        return 2;
    }
    SystemClock clock;
    LocalCloudApp app(args[1], clock);
    const QString mode = args[2];
    QTextStream out(stdout);
    try {
        if (mode == QLatin1String("write-doc") && args.size() == 5) {
            app.setDocument(args[3], Json::parse(args[4].toStdString()));
            return 0;
        }
        if (mode == QLatin1String("claim") && args.size() == 6) {
            const int held =
                test::runTask(claimLoop(&app, &clock, args[3], args[4], args[5].toInt()), std::chrono::minutes(2));
            out << held << Qt::endl;
            return 0;
        }
        if ((mode == QLatin1String("hold") || mode == QLatin1String("hold-and-exit")) && args.size() == 5) {
            if (!test::runTask(hold(&app, args[3], args[4])))
                return 3;
            if (mode == QLatin1String("hold-and-exit")) {
                out << QString::fromStdString(app.getNode(args[3]).dump()) << Qt::endl;
                app.close();
                return 0;
            }
            out << "held" << Qt::endl;
            return qapp.exec();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cloud_peer: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "cloud_peer: unknown mode or wrong arguments\n");
    return 2;
}
