// hl7dump's exit statuses, all in one place (the conversion in python/ gives
// them the same meaning; docs/hl7dump.md, EXIT STATUS).
#pragma once

#include "hostkit/out_of_memory.h"

namespace hl7dump {

constexpr int kExitOk = 0;           // every input was read (no-HL7 ones too)
constexpr int kExitFailures = 1;     // finished; some inputs failed, each named
constexpr int kExitUsage = 2;        // a usage or setup error: nothing was read
constexpr int kExitNotFinished = 3;  // the output could not be written, or interrupted
// hl7dump itself ran out of memory (the host kit ends the process with it).
constexpr int kExitOutOfMemory = hostkit::kExitOutOfMemory;

}  // namespace hl7dump
