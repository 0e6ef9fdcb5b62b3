// Replays every input kept in fuzz/regressions through the fuzz target's
// invariant checker, so a finding once fixed stays fixed in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hardening/documents.h"
#include "reader_invariants.h"

namespace {

TEST(FuzzRegressions, EveryKeptInputHoldsTheInvariants) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(HL7_FUZZ_REGRESSION_DIR)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind('.', 0) != 0 &&
            entry.path().extension() != ".md")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no inputs in " << HL7_FUZZ_REGRESSION_DIR;
    for (const fs::path& file : files) {
        const std::string bytes = hl7hard::ReadFileBytes(file.string());
        std::string failure;
        EXPECT_TRUE(hl7check::CheckFuzzInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &failure))
            << file.filename().string() << ": " << failure;
    }
    std::printf("%zu fuzz regression inputs replayed\n", files.size());
}

}  // namespace
