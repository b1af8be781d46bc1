#pragma once

#include "core/ports/clock.h"
#include "core/ports/ntp_client.h"

#include <QString>

#include <chrono>

namespace dalvira::ntp {

// One SNTP (version 4, client mode) exchange over UDP per call. The local clock supplies the send and receive
// instants and bounds the whole exchange, name resolution included, with a time-out; any failure throws
// NtpError so that callers can fall back on the local clock.
class SntpClient final : public NtpClient {
public:
    static constexpr quint16 standardPort = 123;
    static constexpr Duration defaultTimeout = std::chrono::seconds(3);

    // The time server chosen at build time (the DALVIRA_NTP_SERVER cache variable).
    static QString configuredServer();

    SntpClient(QString host, quint16 port, Clock &clock, Duration timeout = defaultTimeout);

    QCoro::Task<QDateTime> now() override;

private:
    QString _host;
    quint16 _port;
    Clock &_clock;
    Duration _timeout;
};

} // namespace dalvira::ntp
