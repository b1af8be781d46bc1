#pragma once

#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/ntp_client.h"

#include <QString>

namespace dalvira::test {

// Scripted NTP: answers the clock's now shifted by a set offset, optionally after a (virtual) delay, or throws
// NtpError. Counts the exchanges asked for.
class FakeNtpClient final : public ntp::NtpClient {
public:
    explicit FakeNtpClient(Clock &clock) : _clock(clock) {}

    QCoro::Task<QDateTime> now() override;

    void setOffset(Duration offset) { _offset = offset; }
    // A delay on the clock before the answer or the failure, as a slow server.
    void setDelay(Duration delay) { _delay = delay; }
    // Every following exchange fails with `reason` until failWith() is called with an empty text.
    void failWith(QString reason) { _failure = std::move(reason); }

    int calls() const { return _calls; }

private:
    Clock &_clock;
    Duration _offset{0};
    Duration _delay{0};
    QString _failure;
    int _calls = 0;
    Liveness _liveness; // declared last
};

} // namespace dalvira::test
