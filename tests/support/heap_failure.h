// The C++ face of the interposed heap (heap_interposer.h): makes the
// module's ordinary heap fail. Only the calls made from the code of one
// loaded module are counted and refused, so the host's own bookkeeping and
// the test are never hit. Not available under the sanitizers or on Windows.
#pragma once

#include <cstdint>

#include "support/heap_interposer.h"

namespace hl7test {

// True when the calls can be failed in this build.
inline bool HeapFailureSupported() { return hl7_heap_supported() != 0; }

// Counts the calls of the module holding this code address (any function
// of it, e.g. an entry point from its table).
inline void WatchModule(const void* code) { hl7_heap_watch_module(code); }

// Fail the module's n-th allocation from now on (1 = the next one); 0 disarms.
inline void FailHeapAt(uint64_t n) { hl7_heap_fail_at(n); }
// Fail every allocation of the module from the n-th one on; 0 disarms.
inline void FailHeapFrom(uint64_t n) { hl7_heap_fail_from(n); }
// Module allocations seen since the last arming, and how many were refused.
inline uint64_t HeapAllocations() { return hl7_heap_requests(); }
inline uint64_t HeapFailures() { return hl7_heap_refusals(); }
// Blocks the module allocated and nobody has freed yet (all time); -1 when
// there were too many to follow.
inline int64_t ModuleLiveBlocks() { return hl7_heap_live_blocks(); }

// Disarms on scope exit.
struct HeapFailureScope {
    ~HeapFailureScope() { FailHeapAt(0); }
};

}  // namespace hl7test
