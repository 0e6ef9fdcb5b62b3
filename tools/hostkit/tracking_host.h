// The host side of the allocator, for tests and tools: a HostServices record
// whose allocate and free track every live block, catch a double free or a
// free of a pointer they never gave out, and can be told to fail the N-th
// allocation. One TrackingHost per thread; it takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cstdlib>
#include <functional>

#include "hl7reader/host_abi.h"
#include "hostkit/out_of_memory.h"

namespace hl7host {

// The bookkeeping of the tracking allocator lives on malloc, not on operator
// new: tests that make the ordinary heap fail must not make the host's own
// allocate and free fail (or throw through the module) with it.
template <typename T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <typename U>
    MallocAllocator(const MallocAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
        OutOfMemory();
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <typename U>
    bool operator==(const MallocAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const MallocAllocator<U>&) const noexcept { return false; }
};

class TrackingHost {
public:
    TrackingHost();
    ~TrackingHost();  // frees whatever is still live
    TrackingHost(const TrackingHost&) = delete;
    TrackingHost& operator=(const TrackingHost&) = delete;

    // The record to pass to ReaderCreate.
    HostServices* Services() { return &services_; }

    // Fail the n-th allocation from now on (1 = the next one); 0 = never.
    void FailAt(uint64_t n);
    // Fail every allocation from the n-th one on (1 = the next one); 0 = never.
    void FailFrom(uint64_t n);
    // Refuse any request larger than this many bytes (default 256 MiB; the
    // oversize request 0x80000000 is always refused).
    void SetLimit(uint64_t bytes) { limit_ = bytes; }

    uint64_t Allocations() const { return allocations_; }   // requests seen
    uint64_t Failures() const { return failures_; }         // requests refused
    uint64_t Frees() const { return frees_; }
    size_t LiveBlocks() const { return live_.size(); }
    uint64_t LiveBytes() const { return liveBytes_; }
    uint64_t PeakBytes() const { return peakBytes_; }
    uint64_t LargestRequest() const { return largest_; }
    // Free calls with a null, unknown or already freed pointer; each is also
    // described in Errors(). Errors() also lists every request for 0 bytes,
    // which the module must never make (it is refused and counted in
    // Failures()).
    uint64_t BadFrees() const { return badFrees_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    bool IsLive(const void* block) const { return live_.count(block) != 0; }
    size_t BlockSize(const void* block) const;

private:
    static void* HL7READER_CALL AllocateThunk(void* state, uint32_t size);
    static void HL7READER_CALL FreeThunk(void* state, void* block);
    void* Allocate(uint32_t size);
    void Release(void* block);

    HostServices services_;
    std::unordered_map<const void*, size_t, std::hash<const void*>, std::equal_to<const void*>,
                       MallocAllocator<std::pair<const void* const, size_t>>>
        live_;
    // Blocks freed and not handed out again, to tell a double free from a
    // free of a pointer this host never gave out.
    std::unordered_set<const void*, std::hash<const void*>, std::equal_to<const void*>,
                       MallocAllocator<const void*>>
        freed_;
    uint64_t allocations_ = 0, failures_ = 0, frees_ = 0, badFrees_ = 0;
    uint64_t liveBytes_ = 0, peakBytes_ = 0, largest_ = 0;
    uint64_t failAt_ = 0, failFrom_ = 0;
    uint64_t limit_ = 256u << 20;
    std::vector<std::string> errors_;
};

// A plain malloc allocator with no bookkeeping, for benchmarks.
HostServices MakeMallocServices();

}  // namespace hl7host
