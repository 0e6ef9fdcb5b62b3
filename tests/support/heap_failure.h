// Makes the module's ordinary heap fail. The test binary defines malloc,
// calloc, realloc and free itself (passing every call on to the C library),
// and counts, and can refuse, only the calls made from the code of one
// loaded module, so the host's own bookkeeping and the test are never hit.
// Not available under the sanitizers (they bring their own malloc) or on
// Windows (a DLL's imports cannot be interposed).
#pragma once

#include <cstdint>

namespace hl7test {

// True when the calls can be failed in this build.
bool HeapFailureSupported();

// Counts the calls of the module holding this code address (any function
// of it, e.g. an entry point from its table).
void WatchModule(const void* code);

// Fail the module's n-th allocation from now on (1 = the next one); 0 disarms.
void FailHeapAt(uint64_t n);
// Fail every allocation of the module from the n-th one on; 0 disarms.
void FailHeapFrom(uint64_t n);
// Module allocations seen since the last arming, and how many were refused.
uint64_t HeapAllocations();
uint64_t HeapFailures();
// Blocks the module allocated and nobody has freed yet (all time); -1 when
// there were too many to follow.
int64_t ModuleLiveBlocks();

// Disarms on scope exit.
struct HeapFailureScope {
    ~HeapFailureScope() { FailHeapAt(0); }
};

}  // namespace hl7test
