#pragma once

#include <QDateTime>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace dalvira::ntp {

class NtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The current time corrected by one SNTP exchange with the configured server.
class NtpClient {
public:
    virtual ~NtpClient() = default;
    // The corrected current instant (UTC). Throws NtpError on a time-out or an invalid reply.
    virtual QCoro::Task<QDateTime> now() = 0;
};

} // namespace dalvira::ntp
