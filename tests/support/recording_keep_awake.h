#pragma once

#include "core/ports/keep_awake.h"

#include <QStringList>

namespace dalvira::test {

// Records "enable" and "disable" calls in order and follows the state they leave. Told to fail, every call
// is still recorded, throws KeepAwakeError and leaves the state as it was.
class RecordingKeepAwake final : public keep_awake::KeepAwake {
public:
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;

    void setFailing(bool failing) { _failing = failing; }

    const QStringList &calls() const { return _calls; }
    void clearCalls() { _calls.clear(); }
    bool isEnabled() const { return _enabled; }

private:
    QStringList _calls;
    bool _failing = false;
    bool _enabled = false;
};

} // namespace dalvira::test
