// The libFuzzer entry of one target, chosen at build time by DALVIRA_FUZZ_TARGET.
#include "tests/fuzz/fuzz_targets.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {
dalvira::fuzz::Target target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    target = dalvira::fuzz::findTarget(DALVIRA_FUZZ_TARGET);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", DALVIRA_FUZZ_TARGET);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    target(data, size);
    return 0;
}
