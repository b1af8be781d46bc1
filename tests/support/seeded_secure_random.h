#pragma once

#include "core/ports/secure_random.h"

#include <QRandomGenerator>

namespace dalvira::test {

// Deterministic bytes: the same seed gives the same sequence, so generated ids are known in advance.
class SeededSecureRandom final : public random::SecureRandom {
public:
    explicit SeededSecureRandom(quint32 seed = 1) : _generator(seed) {}
    QByteArray bytes(int count) override;

    int calls() const { return _calls; }

private:
    QRandomGenerator _generator;
    int _calls = 0;
};

} // namespace dalvira::test
