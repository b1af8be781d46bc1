// Cold start to first frame: starts each given command line in turn (alternating, so that both see the same
// load), times from QProcess::start to the "[Dalvira] first frame" line on its standard output, then ends the
// process with SIGTERM (a process that quits by itself is left to quit). Prints one row per command: median,
// p95, min, max in milliseconds.
//   startup_bench RUNS 'label=program arg...' ['label=program arg...' ...]
// The environment (QT_QPA_PLATFORM, XDG_*) is inherited. Arguments are split on spaces.
// Each process is also given DALVIRA_STARTUP_MARKS (core/startup_marks.h): the marks it writes on standard error
// before its first frame are gathered, and a second table gives, per command and mark, the median milliseconds
// since the start and the median CPU time of the process by then.

#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace {

struct Command {
    QString label;
    QString program;
    QStringList arguments;
    dalvira::bench::Samples ms;
    int failures = 0;
    // The marks in the order first seen, each with its wall and CPU times.
    QStringList markNames;
    std::map<QString, std::pair<dalvira::bench::Samples, dalvira::bench::Samples>> marks;
};

// Adds the "[startup] NAME WALL_MS CPU_MS" lines of `text` to `command`'s marks.
void addMarks(Command &command, const QByteArray &text) {
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith("[startup] "))
            continue;
        const QList<QByteArray> words = line.mid(10).trimmed().split(' ');
        bool wallOk = false;
        bool cpuOk = false;
        const double wall = words.size() == 3 ? words[1].toDouble(&wallOk) : 0;
        const double cpu = words.size() == 3 ? words[2].toDouble(&cpuOk) : 0;
        if (!wallOk || !cpuOk)
            continue;
        const QString name = QString::fromUtf8(words[0]);
        if (!command.markNames.contains(name))
            command.markNames << name;
        command.marks[name].first.add(wall);
        command.marks[name].second.add(cpu);
    }
}

// Milliseconds to the first-frame line, or a negative number when it did not come within the time-out.
double timeOnce(Command &command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    environment.insert(QStringLiteral("DALVIRA_STARTUP_MARKS"),
                       QString::number(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    process.setProcessEnvironment(environment);
    timer.start();
    process.start(command.program, command.arguments);
    loop.exec();
    // The marks up to the first frame; those written after it (or by a start that failed) are left out.
    QByteArray errors = process.readAllStandardError();
    if (seen) {
        const qsizetype frame = errors.indexOf("[startup] first-frame ");
        const qsizetype end = frame < 0 ? -1 : errors.indexOf('\n', frame);
        addMarks(command, end < 0 ? errors : errors.left(end + 1));
    }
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
    bool anyMarks = false;
    for (const auto &c : commands)
        anyMarks = anyMarks || !c.markNames.isEmpty();
    if (!anyMarks)
        return 0;
    out << "\n| command | mark | runs | median ms since start | median CPU ms by then |\n|---|---|---|---|---|\n";
    for (const auto &c : commands) {
        for (const QString &name : c.markNames) {
            const auto &[wall, cpu] = c.marks.at(name);
            out << "| " << c.label << " | " << name << " | " << wall.size() << " | "
                << QString::number(wall.quantile(0.5), 'f', 1) << " | " << QString::number(cpu.quantile(0.5), 'f', 1)
                << " |\n";
        }
    }
    return 0;
}
