#pragma once

#include <QByteArray>

namespace dalvira::random {

// Bytes from the operating system's cryptographically secure source.
class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    virtual QByteArray bytes(int count) = 0;
};

} // namespace dalvira::random
