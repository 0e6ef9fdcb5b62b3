// The ordinary heap of the heap-failure test binary: every form of the global
// operator new is replaced (plain, array, nothrow, aligned) so that the N-th
// allocation can be refused while the module runs. Counting and failing
// happen only while armed; Pause() lifts both inside host callbacks, so only
// the module's own allocations are counted.
#pragma once

#include <cstdint>

namespace hl7hard {

// Refuse the n-th armed allocation (1 = the first); 0 refuses none. Resets
// the counters.
void ArmHeap(uint64_t failAt);
void DisarmHeap();
// Arms again without resetting the counters (the next entry point call of
// the same session).
void ResumeHeap();

// Armed allocations seen, refused, and frees of blocks while armed.
uint64_t HeapAllocations();
uint64_t HeapRefusals();
// Allocations minus frees made while armed: 0 when the module gave back
// everything it took from the heap.
int64_t HeapBalance();

// Stops counting (and failing) in this thread for the scope's lifetime.
class HeapPause {
public:
    HeapPause();
    ~HeapPause();
    HeapPause(const HeapPause&) = delete;
    HeapPause& operator=(const HeapPause&) = delete;

private:
    bool wasArmed_;
};

}  // namespace hl7hard
