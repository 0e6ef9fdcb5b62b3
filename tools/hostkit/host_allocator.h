// The host allocator of every host piece: the HostServices record whose
// allocate and free the module calls, with the accounting a test host keeps
// (requests, refusals, live blocks and bytes, peak, bad frees) and requests
// refused on demand. One HostAllocator per thread; it takes no locks.
//
// Two ways to hand out the blocks, one accounting:
//   kTracked  every block a malloc block of its own, filled with 0xA5 when
//             handed out and with 0xDD before it goes back, so that code
//             relying on zeroed memory, a use after free and (under a
//             sanitizer or valgrind) a write past a block all show; for tests.
//   kLean     blocks carved in order from 4 MiB slabs, each with a 16-byte
//             header that holds its size and whether it is live; freed room
//             is not reused while other blocks are live, and when the last
//             live block goes back (a reader context destroyed) every slab is
//             reused from its start, so the next document finds its memory
//             already mapped (up to 256 MiB are kept). On Linux the slabs are
//             mapped on huge-page boundaries and asked for on huge pages. For
//             hl7dump and the benchmarks: its cost does not show in a profile.
// In both, a free is checked before the block is touched: a pointer this
// host never gave out, or gave out and took back, is recorded, never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hl7reader/host_abi.h"
#include "hostkit/out_of_memory.h"

namespace hostkit {

// The bookkeeping lives on malloc, not on operator new: tests that make the
// ordinary heap fail must not make the host's own allocate and free fail (or
// throw through the module) with it.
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

class HostAllocator {
public:
    enum class Mode { kTracked, kLean };

    explicit HostAllocator(Mode mode = Mode::kTracked);
    ~HostAllocator();  // gives back whatever is still live
    HostAllocator(const HostAllocator&) = delete;
    HostAllocator& operator=(const HostAllocator&) = delete;

    // The record to pass to ReaderCreate.
    HostServices* Services() { return &services_; }

    // Refuse the n-th request from now on (1 = the next one); 0 = never.
    void FailAt(uint64_t n);
    // Refuse every request from the n-th one on (1 = the next one); 0 = never.
    void FailFrom(uint64_t n);
    // Refuse any request larger than this many bytes (default 256 MiB; the
    // oversize request 0x80000000 is always refused).
    void SetLimit(uint64_t bytes) { limit_ = bytes; }

    uint64_t Allocations() const { return allocations_; }  // requests seen
    uint64_t Failures() const { return failures_; }        // requests refused
    uint64_t Frees() const { return frees_; }
    size_t LiveBlocks() const { return liveBlocks_; }
    uint64_t LiveBytes() const { return liveBytes_; }
    uint64_t PeakBytes() const { return peakBytes_; }
    uint64_t LargestRequest() const { return largest_; }
    // Free calls with a null, unknown or already freed pointer; each is also
    // described in Errors(). Errors() also lists every request for 0 bytes,
    // which the module must never make (it is refused and counted in
    // Failures()). A lean host keeps the first 16 messages.
    uint64_t BadFrees() const { return badFrees_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    bool IsLive(const void* block) const { return BlockSize(block) != 0; }
    size_t BlockSize(const void* block) const;  // 0 when not live
    // Starts the accounting of the next document afresh (requests, errors,
    // peak); the blocks and slabs stay.
    void ResetCounts();

private:
    struct Slab {
        unsigned char* base = nullptr;
        size_t size = 0;
        size_t used = 0;
        bool mapped = false;  // mapped, else malloc'd
    };
    static void* HL7READER_CALL AllocateThunk(void* state, uint32_t size);
    static void HL7READER_CALL FreeThunk(void* state, void* block);
    void* Allocate(uint32_t size);
    void* Carve(uint32_t size);  // kLean
    void Release(void* block);
    bool AddSlab(size_t size);
    static void FreeSlab(const Slab& slab);  // back to the system, as it was obtained
    const Slab* Owner(const unsigned char* p) const;
    void BadFree(const char* what, const void* block);
    void Error(std::string what);

    HostServices services_;
    const Mode mode_;
    // kTracked: the live blocks and their sizes; the blocks freed and not
    // handed out again, to tell a double free from a free of a pointer this
    // host never gave out.
    std::unordered_map<const void*, size_t, std::hash<const void*>, std::equal_to<const void*>,
                       MallocAllocator<std::pair<const void* const, size_t>>>
        live_;
    std::unordered_set<const void*, std::hash<const void*>, std::equal_to<const void*>,
                       MallocAllocator<const void*>>
        freed_;
    // kLean: the slabs in allocation order, their indexes by base address,
    // and the slab blocks are carved from.
    std::vector<Slab> slabs_;
    std::vector<size_t> byBase_;
    size_t current_ = 0;

    uint64_t allocations_ = 0, failures_ = 0, frees_ = 0, badFrees_ = 0;
    size_t liveBlocks_ = 0;
    uint64_t liveBytes_ = 0, peakBytes_ = 0, largest_ = 0;
    uint64_t failAt_ = 0, failFrom_ = 0;
    uint64_t limit_ = 256u << 20;
    std::vector<std::string> errors_;
};

}  // namespace hostkit
