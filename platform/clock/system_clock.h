#pragma once

#include "core/ports/clock.h"

namespace dalvira {

// Clock of the real computer: QDateTime::currentDateTime and precise QTimers.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration interval, std::function<void()> callback) override;
};

} // namespace dalvira
