#pragma once

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace dalvira::keep_awake {

class KeepAwakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keeps the display from sleeping while music plays. Failures throw KeepAwakeError; callers ignore them.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    virtual QCoro::Task<void> enable() = 0;
    virtual QCoro::Task<void> disable() = 0;
};

} // namespace dalvira::keep_awake
