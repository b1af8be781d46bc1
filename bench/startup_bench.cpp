// Cold start to first frame: starts each given command line in turn (alternating, so that both see the same
// load), times from QProcess::start to the "[Dalvira] first frame" line on its standard output, then ends the
// process with SIGTERM (a process that quits by itself is left to quit). Prints one row per command: median,
// p95, min, max in milliseconds.
//   startup_bench RUNS 'label=program arg...' ['label=program arg...' ...]
// The environment (QT_QPA_PLATFORM, XDG_*) is inherited. Arguments are split on spaces.

#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

struct Command {
    QString label;
    QString program;
    QStringList arguments;
    dalvira::bench::Samples ms;
    int failures = 0;
};

// Milliseconds to the first-frame line, or a negative number when it did not come within the time-out.
double timeOnce(const Command &command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    QEventLoop loop;
    QByteArray buffer;
    bool seen = false;
    QElapsedTimer timer;
    double elapsed = -1;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [&] {
        buffer += process.readAllStandardOutput();
        if (!seen && buffer.contains("[Dalvira] first frame")) {
            seen = true;
            elapsed = double(timer.nsecsElapsed()) / 1e6;
            loop.quit();
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    timer.start();
    process.start(command.program, command.arguments);
    loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    return elapsed;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    if (argc < 3) {
        out << "usage: startup_bench RUNS 'label=program arg...' ...\n";
        return 2;
    }
    const int runs = std::max(1, QByteArray(argv[1]).toInt());
    std::vector<Command> commands;
    for (int i = 2; i < argc; ++i) {
        const QString spec = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = spec.indexOf(QLatin1Char('='));
        QStringList words = spec.mid(eq + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Command c;
        c.label = spec.left(eq);
        c.program = words.takeFirst();
        c.arguments = words;
        commands.push_back(std::move(c));
    }
    for (int n = 0; n < runs; ++n) {
        for (auto &c : commands) {
            const double ms = timeOnce(c);
            if (ms < 0)
                ++c.failures;
            else
                c.ms.add(ms);
        }
    }
    out << "| command | runs | median ms | p95 ms | min ms | max ms | failed |\n|---|---|---|---|---|---|---|\n";
    for (const auto &c : commands) {
        if (c.ms.empty()) {
            out << "| " << c.label << " | 0 | - | - | - | - | " << c.failures << " |\n";
            continue;
        }
        out << "| " << c.label << " | " << c.ms.cells() << " | " << c.failures << " |\n";
    }
    return 0;
}
