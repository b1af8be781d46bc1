#pragma once
// How long to wait before connecting again: a delay that starts at `initial` and grows by `factor` after every
// failed attempt up to `maximum`; each wait is drawn at random between half the delay and the whole of it, so
// that many players cut off together do not all come back in the same instant.
#include "core/duration.h"
#include "core/ports/secure_random.h"

#include <chrono>

namespace dalvira::cloud::firebase {

struct BackoffPolicy {
    Duration initial = std::chrono::seconds(1);
    Duration maximum = std::chrono::seconds(10);
    double factor = 1.3;
};

class ReconnectBackoff {
public:
    ReconnectBackoff(BackoffPolicy policy, random::SecureRandom &random) : _policy(policy), _random(random) {}

    // The wait before the next attempt; the delay grows for the one after.
    Duration next();
    // After a connection that stayed up: the next wait is drawn from the initial delay again.
    void reset() { _delay = _policy.initial; }
    Duration currentDelay() const { return _delay; }

private:
    BackoffPolicy _policy;
    random::SecureRandom &_random;
    Duration _delay = _policy.initial;
};

} // namespace dalvira::cloud::firebase
