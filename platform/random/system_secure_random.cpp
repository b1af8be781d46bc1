/*
 * Fills a byte array of the requested length from the system's secure generator.
 */
#include "platform/random/system_secure_random.h"

#include <QRandomGenerator>

#include <cstring>
#include <vector>

namespace dalvira::random {

QByteArray SystemSecureRandom::bytes(int count) {
    if (count <= 0)
        return {};
    // Whole words are drawn and rounded up: 5 bytes need (5+3)/4 = 2 words, and only the first 5
    // of their 8 bytes are copied.
    std::vector<quint32> words((static_cast<std::size_t>(count) + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    QByteArray out(count, Qt::Uninitialized);
    std::memcpy(out.data(), words.data(), static_cast<std::size_t>(count));
    return out;
}

} // namespace dalvira::random
