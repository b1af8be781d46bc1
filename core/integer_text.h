#pragma once

#include <QStringView>

#include <cstdint>
#include <optional>

namespace dalvira::utils {

// The one lenient reading of a whole number from text: surrounding white space is ignored; an optional sign
// is followed by decimal digits or by 0x/0X and hexadecimal digits; the value must fit in a signed 64-bit
// integer. Anything else (empty, 1.5, 3a, "1 2") is not an integer.
std::optional<std::int64_t> parseIntegerText(QStringView text);

} // namespace dalvira::utils
