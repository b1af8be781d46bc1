#pragma once

#include "core/ports/clock.h"

#include <QByteArray>
#include <QProcessEnvironment>

#include <optional>

namespace dalvira::service_manager {

// Tells the service manager that started the program (systemd, with Type=notify) how it stands, over the
// datagram socket named by NOTIFY_SOCKET: READY=1 once started, STOPPING=1 when shutting down, and, when the
// unit has a watchdog (WATCHDOG_USEC), WATCHDOG=1 every half of that time from a timer of the event loop, so
// that a hung loop stops the pings and the service manager restarts the program. Without NOTIFY_SOCKET
// nothing is sent. A message is never waited for: a service manager that does not read them cannot stall the
// player.
class SystemdNotifier {
public:
    // Reads NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'), WATCHDOG_USEC and
    // WATCHDOG_PID (the watchdog is meant for this process only when it is absent or names this process)
    // from `environment`, and starts the watchdog timer when there is one.
    SystemdNotifier(Clock &clock, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    ~SystemdNotifier();
    SystemdNotifier(const SystemdNotifier &) = delete;
    SystemdNotifier &operator=(const SystemdNotifier &) = delete;

    // Whether a service manager listens.
    bool enabled() const { return _socket >= 0; }
    // Between two WATCHDOG=1, when the watchdog is on.
    std::optional<Duration> watchdogInterval() const { return _watchdogInterval; }

    // Nothing once stopping.
    void ready();
    // Once; later calls send nothing.
    void stopping();
    // Sends one message ("KEY=value" lines); false when nobody listens or the message could not be handed over.
    bool notify(const QByteArray &state);

    // The environment variables a child process must not inherit (it is not the one being supervised).
    static const char *const variables[3];

private:
    Clock &_clock;
    int _socket = -1;
    QByteArray _address;
    std::optional<Duration> _watchdogInterval;
    TimerHandle _watchdog;
    bool _stopping = false;
    bool _failing = false;
};

} // namespace dalvira::service_manager
