#pragma once

#include "core/ports/secure_random.h"

namespace dalvira::random {

// The operating system's cryptographically secure source, through QRandomGenerator::system().
class SystemSecureRandom final : public SecureRandom {
public:
    // `count` bytes; none for a count of zero or less.
    QByteArray bytes(int count) override;
};

} // namespace dalvira::random
