/*
 * Sends state messages as datagrams to the service manager's unix socket. The constructor turns
 * NOTIFY_SOCKET into a raw socket address, opens the socket, and, when the watchdog applies to
 * this process, schedules WATCHDOG=1 on the Clock. ready, stopping and the timer all go through
 * notify, which rebuilds the address for each send.
 */
#include "platform/service_manager/systemd_notifier.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcNotify, "dalvira.service_manager", QtWarningMsg)

namespace dalvira::service_manager {

const char *const SystemdNotifier::variables[3] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

namespace {

// The socket address of NOTIFY_SOCKET: an absolute path, or '@' for the abstract namespace; empty when the
// value names nothing a datagram can be sent to.
QByteArray socketAddress(const QByteArray &value) {
    // Fewer than two bytes, such as "/" alone, or the full size of sun_path is refused; the upper
    // bound keeps the copy in notify inside sun_path.
    if (value.size() < 2 || value.size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return {};
    if (value.startsWith('/'))
        return value;
    if (value.startsWith('@')) {
        QByteArray abstract = value;
        // An abstract name goes out with a leading NUL in place of '@': "@sd" becomes three bytes,
        // NUL s d.
        abstract[0] = '\0';
        return abstract;
    }
    return {};
}

std::optional<Duration> watchdogIntervalOf(const QProcessEnvironment &environment) {
    bool ok = false;
    const qulonglong usec = environment.value(QStringLiteral("WATCHDOG_USEC")).toULongLong(&ok);
    if (!ok || usec == 0)
        return std::nullopt;
    const QString pid = environment.value(QStringLiteral("WATCHDOG_PID"));
    // A WATCHDOG_PID naming another process turns the watchdog off; non-numeric text reads as 0
    // and never matches.
    if (!pid.isEmpty() && pid.toLongLong() != qlonglong(::getpid()))
        return std::nullopt;
    // Half the configured value, so two pings fall in each timeout: 30000000 gives 15000000.
    return Duration(qint64(usec / 2));
}

} // namespace

SystemdNotifier::SystemdNotifier(Clock &clock, const QProcessEnvironment &environment) : _clock(clock) {
    const QString value = environment.value(QStringLiteral("NOTIFY_SOCKET"));
    if (value.isEmpty())
        return;
    _address = socketAddress(value.toLocal8Bit());
    if (_address.isEmpty()) {
        qCWarning(lcNotify) << "NOTIFY_SOCKET names no unix socket:" << value;
        return;
    }
    // SOCK_CLOEXEC keeps the socket out of child processes.
    _socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_socket < 0) {
        qCWarning(lcNotify) << "cannot open a socket to the service manager:" << std::strerror(errno);
        return;
    }
    // The watchdog is only set up once the socket is open, so its timer always has a socket to
    // send on.
    _watchdogInterval = watchdogIntervalOf(environment);
    if (_watchdogInterval)
        _watchdog = _clock.periodic(*_watchdogInterval, [this] { notify("WATCHDOG=1"); });
}

SystemdNotifier::~SystemdNotifier() {
    // The timer holds this, so it is cancelled before the socket closes.
    _watchdog.cancel();
    if (_socket >= 0)
        ::close(_socket);
}

void SystemdNotifier::ready() {
    // A start-up that completes while the program already shuts down is no news to the service manager.
    if (!_stopping)
        notify("READY=1");
}

void SystemdNotifier::stopping() {
    if (_stopping)
        return;
    _stopping = true;
    notify("STOPPING=1");
}

bool SystemdNotifier::notify(const QByteArray &state) {
    if (_socket < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, _address.constData(), size_t(_address.size()));
    // The length counts only the address bytes, with no terminator, so an abstract name is matched
    // exactly.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(_address.size()));
    // MSG_DONTWAIT makes a full socket fail at once instead of blocking the event loop;
    // MSG_NOSIGNAL suppresses SIGPIPE.
    const ssize_t sent = ::sendto(_socket, state.constData(), size_t(state.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), length);
    // A partial send counts as a failure.
    if (sent == ssize_t(state.size())) {
        _failing = false;
        return true;
    }
    // Once per run of failures: a service manager that stopped reading would otherwise fill the log.
    if (!_failing)
        qCWarning(lcNotify) << "the service manager did not take" << state << ":" << std::strerror(errno);
    _failing = true;
    return false;
}

} // namespace dalvira::service_manager
