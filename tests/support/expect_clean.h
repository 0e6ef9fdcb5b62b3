// The checks every end-to-end run of one document starts with: every chunk
// decoded, every host block given back, nothing freed that was not given.
#pragma once

#include <gtest/gtest.h>

#include "support/reader_harness.h"

namespace hl7test {

inline void ExpectClean(const RunResult& r) {
    EXPECT_TRUE(r.decodeError.empty()) << r.decodeError;
    EXPECT_EQ(r.liveAfterDestroy, 0u);
    EXPECT_EQ(r.badFrees, 0u);
}

}  // namespace hl7test
