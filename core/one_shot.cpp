#include "core/one_shot.h"

#include "core/ports/clock.h"

namespace dalvira::detail {

TimerHandle armTimeout(Clock &clock, Duration timeout, std::function<void()> onTimeout) {
    return clock.singleShot(timeout, std::move(onTimeout));
}

} // namespace dalvira::detail
