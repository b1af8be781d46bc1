// How close to the plan the real engine lands when it joins the live programme: the position libmpv reports a
// second after it began playing, minus the offset the plan calls for at the instant that report arrived. Joins at
// varied points of the demo's afternoon window, from the backend's file links and over HTTP from a Range-capable
// server on 127.0.0.1. Output null unless DALVIRA_AUDIO_OUTPUT says otherwise.
// Run by hand: join_error_bench [joins per source]

#include "bench/bench_support.h"
#include "platform/clock/system_clock.h"
#include "tests/integration/engine_join_support.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace dalvira;
using namespace dalvira::bench;
using namespace dalvira::test;
using namespace std::chrono_literals;

namespace {

double msOf(Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Series {
    QString name;
    std::vector<double> errors; // signed, ms
    QStringList failures;
};

// Join k of n: item k mod 3 of the window, at an offset that wanders through the track and stays clear of its
// last seconds, with a millisecond part that varies too.
QTime joinPoint(const LiveJoin &engine, int k) {
    const auto &items = engine.segments[1].items;
    const int item = k % int(items.size());
    const auto length =
        std::chrono::duration_cast<std::chrono::seconds>(PlaylistTimeUtils::parseDuration(items[item].duration));
    const int span = std::max<int>(1, int(length.count()) - 8);
    const Duration into = std::chrono::seconds(2 + (k * 17) % span) + std::chrono::milliseconds((k * 137) % 1000);
    return engine.serverTimeAt(1, item, into);
}

Series run(const QString &name, const QString &database, SystemClock &clock, const MediaHttpServer *http, int joins,
           QTextStream &err) {
    Series s{name, {}, {}};
    LiveJoin engine(database, clock, http);
    if (const QString why = engine.loadDay(); !why.isEmpty()) {
        s.failures << why;
        return s;
    }
    for (int k = 0; k < joins; ++k) {
        const JoinMeasurement m = engine.join(joinPoint(engine, k));
        QString failure = m.failure;
        if (failure.isEmpty() && m.playedId != m.planned.itemId)
            failure = QStringLiteral("played %1, plan calls for %2").arg(m.playedId, m.planned.itemId);
        if (!failure.isEmpty()) {
            s.failures << failure;
            err << name << " join " << k << ": " << failure << "\n";
            continue;
        }
        s.errors.push_back(msOf(m.error()));
        err << name << " join " << k << ": " << m.planned.itemId << " plan " << msOf(m.planned.offset) << " ms, error "
            << msOf(m.error()) << " ms\n";
        err.flush();
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DALVIRA_AUDIO_OUTPUT"))
        qputenv("DALVIRA_AUDIO_OUTPUT", "null");
    const int joins = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    QTextStream out(stdout);
    QTextStream err(stderr);

    SystemClock clock;
    DemoDatabase demo;
    if (const QString why = demo.create(clock); !why.isEmpty()) {
        err << "demo data: " << why << "\n";
        return 1;
    }
    MediaHttpServer http(QFileInfo(demo.path).dir().filePath("media"));
    if (!http.listen()) {
        err << "cannot listen on 127.0.0.1\n";
        return 1;
    }

    const std::vector<Series> all = {run("local file", demo.path, clock, nullptr, joins, err),
                                     run("http (Range)", demo.path, clock, &http, joins, err)};

    out << "join error = reported position - planned offset, 1 s after playing began (ms; negative = behind)\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
               .arg("source", -14)
               .arg("joins", 6)
               .arg("failed", 7)
               .arg("median", 9)
               .arg("|median|", 9)
               .arg("p95 |e|", 9)
               .arg("worst |e|", 10);
    bool ok = true;
    for (const auto &s : all) {
        std::vector<double> magnitudes;
        for (double e : s.errors)
            magnitudes.push_back(std::abs(e));
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                   .arg(s.name, -14)
                   .arg(int(s.errors.size()), 6)
                   .arg(int(s.failures.size()), 7)
                   .arg(quantile(s.errors, 0.5), 9, 'f', 1)
                   .arg(quantile(magnitudes, 0.5), 9, 'f', 1)
                   .arg(quantile(magnitudes, 0.95), 9, 'f', 1)
                   .arg(magnitudes.empty() ? 0.0 : *std::max_element(magnitudes.begin(), magnitudes.end()), 10, 'f', 1);
        ok = ok && s.failures.isEmpty();
    }
    const auto &local = all.front();
    std::vector<double> localMagnitudes;
    for (double e : local.errors)
        localMagnitudes.push_back(std::abs(e));
    const double localMedian = quantile(localMagnitudes, 0.5);
    out << "target: median |error| under 50 ms for a local file: " << (localMedian < 50 ? "met" : "MISSED") << "\n";
    return ok ? 0 : 1;
}
