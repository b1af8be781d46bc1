#pragma once

// The fuzz targets: each takes arbitrary bytes, feeds them to one reader of outside input and returns
// normally when the reader accepted the input or refused it with one of its documented, typed errors.
// Anything else (another exception, a crash, a sanitizer report) is a fault; a target aborts on an
// undocumented exception so that both libFuzzer and the replay runner see it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dalvira::fuzz {

using Target = void (*)(const std::uint8_t *data, std::size_t size);

struct NamedTarget {
    std::string_view name;
    Target run;
};

const std::vector<NamedTarget> &targets();
Target findTarget(std::string_view name);

} // namespace dalvira::fuzz
