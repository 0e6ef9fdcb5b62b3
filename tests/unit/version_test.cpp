// The version is stated once, in the public header; the build takes the
// project version from it. These fail when the two disagree, or when the
// string form of the version is not its three numbers.
#include <gtest/gtest.h>

#include <string>

#include "hl7reader/host_abi.h"

namespace {

TEST(Version, StringIsTheThreeNumbers) {
    const std::string numbers = std::to_string(HL7READER_VERSION_MAJOR) + "." +
                                std::to_string(HL7READER_VERSION_MINOR) + "." +
                                std::to_string(HL7READER_VERSION_PATCH);
    EXPECT_EQ(std::string(HL7READER_VERSION), numbers);
}

TEST(Version, HeaderAgreesWithTheProjectVersion) {
    EXPECT_EQ(std::string(HL7READER_VERSION), HL7_PROJECT_VERSION);
}

}  // namespace
