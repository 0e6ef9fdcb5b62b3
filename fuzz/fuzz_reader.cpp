// libFuzzer target: the whole module through its entry points, linked
// statically, with the chunk size taken from the input's first two bytes
// (DecodeFuzzInput). Invariant failures abort, so libFuzzer saves the input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string failure;
    if (!hl7check::CheckFuzzInput(data, size, &failure)) {
        std::fprintf(stderr, "hl7reader invariant broken: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
