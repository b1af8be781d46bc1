#pragma once

// The real programs as a shop runs them: where the built programs are, computers with their own folders and time
// zone, a player process whose standard output is read line by line, and the admin tool on a database file.
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace dalvira::e2e {

inline QString bin(const QString &name) {
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("DALVIRA_BIN")) + QLatin1Char('/') + name;
}

inline bool copyTree(const QString &from, const QString &to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir()) {
            QDir().mkpath(target);
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

// One computer: its own home, preferences, data and cache folders, and its own time zone; never under a service
// manager unless a test says so.
struct Computer {
    QTemporaryDir home;
    QString zone = QStringLiteral("Europe/Istanbul");

    QString configFolder() const { return home.path() + QStringLiteral("/config/Dalvira"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_CACHE_HOME", home.path() + "/cache");
        env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
        env.insert("DALVIRA_AUDIO_OUTPUT", "null");
        env.insert("TZ", zone);
        // No session bus: keep-awake is reported missing and the player goes on without it.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "DALVIRA_LOCAL_CLOUD"})
            env.remove(QString::fromLatin1(name));
        return env;
    }
};

// A running program whose standard output is read line by line as it comes.
class Program {
public:
    Program(const Computer &computer, const QString &executable, const QStringList &arguments,
            const QProcessEnvironment &extra = {}) {
        QDir().mkpath(computer.home.path() + "/run");
        QProcessEnvironment env = computer.environment();
        for (const QString &name : extra.keys())
            env.insert(name, extra.value(name));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _read(); });
        _process.start(bin(executable), arguments);
    }
    ~Program() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // The first line from index `from` on that starts with `prefix`, waiting up to `timeoutMs`; -1 if none.
    int waitForLine(const QString &prefix, int timeoutMs, int from = 0) {
        int found = -1;
        // Whether the wait ended early does not matter: the lines are searched again below.
        (void)QTest::qWaitFor(
            [&] {
                for (int i = from; i < _lines.size(); ++i)
                    if (_lines[i].startsWith(prefix)) {
                        found = i;
                        return true;
                    }
                return _process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        _read();
        for (int i = from; found < 0 && i < _lines.size(); ++i)
            if (_lines[i].startsWith(prefix))
                found = i;
        return found;
    }
    const QString &line(int i) const { return _lines[i]; }
    int lineCount() const { return int(_lines.size()); }
    QStringList lines() const { return _lines; }
    // Reads what comes for `ms` and returns the lines from index `from` on that start with any of `prefixes`.
    QStringList linesDuring(int ms, int from, const QStringList &prefixes) {
        QTest::qWait(ms);
        _read();
        QStringList found;
        for (int i = from; i < _lines.size(); ++i)
            for (const QString &p : prefixes)
                if (_lines[i].startsWith(p))
                    found << _lines[i];
        return found;
    }
    // When each line was read, in UTC.
    const QDateTime &readAt(int i) const { return _times[i]; }
    QString output() const { return _lines.join('\n') + "\n--- stderr ---\n" + _stderr; }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }

    void signal(int number) { ::kill(pid_t(_process.processId()), number); }
    // Waits for the end; the exit code, or -1 after a crash or a time-out.
    int waitForExit(int timeoutMs) {
        if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(timeoutMs))
            return -1;
        _read();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
    void killHard() {
        _process.kill(); // SIGKILL: no clean-exit operation runs
        _process.waitForFinished(5000);
    }

private:
    void _read() {
        _partial += _process.readAllStandardOutput();
        _stderr += QString::fromUtf8(_process.readAllStandardError());
        int end;
        while ((end = _partial.indexOf('\n')) >= 0) {
            _lines << QString::fromUtf8(_partial.left(end));
            _times << QDateTime::currentDateTimeUtc();
            _partial.remove(0, end + 1);
        }
    }

    QProcess _process;
    QByteArray _partial;
    QStringList _lines;
    QList<QDateTime> _times;
    QString _stderr;
};

struct ToolResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// The admin tool on the database `db`.
inline ToolResult tool(const QString &db, const QStringList &args) {
    QProcess p;
    p.start(bin("dalvira-cloud"), QStringList{"--db", db} + args);
    ToolResult r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace dalvira::e2e
