#pragma once
// What the tests of the hosted services' HTTP clients share: a task started now and looked at later (to hold a
// request at the server while virtual time moves), an address where nothing listens, and a watch over every
// log line and error text for the secrets the tests hand out (all of them contain "SECRET").

#include "tests/support/run_task.h"

#include <QLoggingCategory>
#include <QStringList>
#include <QTcpServer>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace dalvira::test {

inline const QString secretMark = QStringLiteral("SECRET");

// A task under way: it runs from construction; done() tells whether it has finished.
template <typename T> class Started {
public:
    explicit Started(QCoro::Task<T> task) : _state(std::make_shared<detail::TaskState<T>>()) {
        detail::capture(std::move(task), _state);
    }
    bool done() const { return _state->done; }
    // Waits (real time, at most `watchdog`) for the end; the value, or the failure rethrown.
    T result(std::chrono::milliseconds watchdog = std::chrono::seconds(10)) {
        QDeadlineTimer deadline(watchdog);
        while (!_state->done) {
            if (deadline.hasExpired())
                throw TaskTimeout("task did not finish before the watchdog");
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        if (_state->error)
            std::rethrow_exception(_state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*_state->value);
    }

private:
    std::shared_ptr<detail::TaskState<T>> _state;
};

// A port of 127.0.0.1 on which nothing listens any more: connecting to it is refused.
inline quint16 closedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on 127.0.0.1");
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Every message logged while it lives, with the hosted adapters' categories all switched on.
class LogWatch {
public:
    LogWatch() {
        instance() = this;
        QLoggingCategory::setFilterRules(QStringLiteral("dalvira.cloud.firebase.*=true"));
        _previous = qInstallMessageHandler(&LogWatch::handle);
    }
    ~LogWatch() {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
        instance() = nullptr;
    }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    const QStringList &lines() const { return _lines; }
    // The lines that hold a secret of the tests.
    QStringList leaks() const { return _lines.filter(secretMark); }

    // Ends the watch of a test function: every line on standard error when it failed, the leaks returned.
    static QStringList finish(std::unique_ptr<LogWatch> &watch) {
        const QStringList found = watch->leaks();
        if (QTest::currentTestFailed())
            for (const QString &line : watch->lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        watch.reset();
        return found;
    }

private:
    static LogWatch *&instance() {
        static LogWatch *watch = nullptr;
        return watch;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (LogWatch *w = instance())
            w->_lines << QStringLiteral("%1: %2").arg(QLatin1String(context.category ? context.category : ""), message);
        if (type == QtFatalMsg)
            abort();
    }

    QStringList _lines;
    QtMessageHandler _previous = nullptr;
};

} // namespace dalvira::test
