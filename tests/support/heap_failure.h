// Makes the ordinary heap of the test binary fail: the binary replaces the
// global operator new, which the module loaded into it uses too.
#pragma once

#include <cstdint>

namespace hl7test {

// Fail the n-th operator new from now on (1 = the next one); 0 disarms.
void FailHeapAt(uint64_t n);
// Fail every operator new from the n-th one on; 0 disarms.
void FailHeapFrom(uint64_t n);
// operator new calls seen since the last arming, and how many were refused.
uint64_t HeapAllocations();
uint64_t HeapFailures();

// Disarms on scope exit.
struct HeapFailureScope {
    ~HeapFailureScope() { FailHeapAt(0); }
};

}  // namespace hl7test
