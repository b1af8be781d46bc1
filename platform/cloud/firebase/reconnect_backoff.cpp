#include "platform/cloud/firebase/reconnect_backoff.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dalvira::cloud::firebase {

Duration ReconnectBackoff::next() {
    const QByteArray bytes = _random.bytes(4);
    std::uint32_t r = 0;
    std::memcpy(&r, bytes.constData(), std::min<std::size_t>(sizeof r, std::size_t(bytes.size())));
    const double fraction = double(r) / 4294967295.0; // 0..1 inclusive
    const Duration delay = _delay;
    const auto half = delay.count() / 2;
    const Duration wait(half + static_cast<Duration::rep>(fraction * double(delay.count() - half)));
    const auto grown = static_cast<Duration::rep>(double(_delay.count()) * _policy.factor);
    _delay = std::min(_policy.maximum, Duration(grown));
    return wait;
}

} // namespace dalvira::cloud::firebase
