#include "tests/support/seeded_secure_random.h"

namespace dalvira::test {

QByteArray SeededSecureRandom::bytes(int count) {
    ++_calls;
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(static_cast<char>(_generator.bounded(256)));
    return out;
}

} // namespace dalvira::test
