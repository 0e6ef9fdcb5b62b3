// hl7dump's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formatter.h"

namespace hl7dump {

enum class OutputFormat { Text, Json, Xml, Records };

struct Options {
    OutputFormat format = OutputFormat::Text;
    Sections sections;             // all three unless --properties or --charset
    std::string modulePath;        // empty: the module beside hl7dump
    int32_t chunkSize = 4096;
    int jobs = 1;
    bool stats = false;
    bool quiet = false;            // no notes on skipped directory entries
    std::string filesFrom;         // --files0-from: NUL-separated names ("-": standard input); empty: none
    bool listFiles = false;        // --list-files0: print the inputs' names, read nothing
    std::string outputPath;        // -o: written atomically; empty: standard output
    std::string reportPath;        // --report: one JSON line per input
    int timeoutMs = 0;             // --timeout, in milliseconds; 0: none
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
};

// Accepted ranges. The smallest chunk must hold the longest element record
// the module writes (a 48-byte field label plus 10 header bytes) and a split
// text record; the largest stays well inside what a host allocator grants.
constexpr int32_t kMinChunkSize = 64;
constexpr int32_t kMaxChunkSize = 64 << 20;
constexpr int kMaxJobs = 256;
constexpr int kMaxTimeoutSeconds = 86400 * 24;  // poll() counts milliseconds in an int

// False with a message (without the program name) on a usage error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// The --help text.
std::string UsageText();

}  // namespace hl7dump
