#include "tests/support/fake_ntp_client.h"

namespace dalvira::test {

QCoro::Task<QDateTime> FakeNtpClient::now() {
    ++_calls;
    // Read the script when the call is made, as a real exchange is decided by what the server is then.
    const QString failure = _failure;
    const Duration offset = _offset;
    if (_delay > Duration::zero()) {
        auto alive = _liveness.guard();
        co_await _clock.sleep(_delay);
        if (!alive)
            throw ntp::NtpError("time service gone (test)");
    }
    if (!failure.isEmpty())
        throw ntp::NtpError(failure.toStdString());
    co_return _clock.now().toUTC().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(offset).count());
}

} // namespace dalvira::test
