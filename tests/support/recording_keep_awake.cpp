#include "tests/support/recording_keep_awake.h"

namespace dalvira::test {

QCoro::Task<void> RecordingKeepAwake::enable() {
    _calls << QStringLiteral("enable");
    if (_failing)
        throw keep_awake::KeepAwakeError("keep-awake told to fail");
    _enabled = true;
    co_return;
}

QCoro::Task<void> RecordingKeepAwake::disable() {
    _calls << QStringLiteral("disable");
    if (_failing)
        throw keep_awake::KeepAwakeError("keep-awake told to fail");
    _enabled = false;
    co_return;
}

} // namespace dalvira::test
