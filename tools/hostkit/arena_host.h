// A lean host allocator for tools and benchmarks: the filter host's way of
// giving a reader context its memory, with the accounting a test host keeps
// (live blocks and bytes, peak, bad frees) at a cost that does not show in a
// profile. One ArenaHost per thread; it takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"

namespace hl7host {

// Blocks are carved in order from large slabs, each with a 16-byte header
// that holds its size and whether it is live. A free is checked against the
// slabs first, so a pointer this host never gave out is never read. Freed
// room is not reused while other blocks are live; when the last live block
// goes back (a reader context destroyed), every slab is reused from its
// start, so the next document finds its memory already mapped. On Linux the
// slabs are mapped on huge-page boundaries and asked for on huge pages.
class ArenaHost {
public:
    ArenaHost();
    ~ArenaHost();
    ArenaHost(const ArenaHost&) = delete;
    ArenaHost& operator=(const ArenaHost&) = delete;

    // The record to pass to ReaderCreate.
    HostServices* Services() { return &services_; }

    uint64_t Allocations() const { return allocations_; }
    size_t LiveBlocks() const { return liveBlocks_; }
    uint64_t LiveBytes() const { return liveBytes_; }
    uint64_t PeakBytes() const { return peakBytes_; }
    // Free calls with a null, unknown or already freed pointer, and requests
    // for 0 bytes; each is described in Errors().
    uint64_t BadFrees() const { return badFrees_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    // Starts the accounting of the next document afresh (errors, peak); the
    // slabs stay.
    void ResetCounts();

private:
    struct Slab {
        unsigned char* base = nullptr;
        size_t size = 0;
        size_t used = 0;
        bool mapped = false;  // MapSlab'd, else malloc'd
    };
    static void* HL7READER_CALL AllocateThunk(void* state, uint32_t size);
    static void HL7READER_CALL FreeThunk(void* state, void* block);
    void* Allocate(uint32_t size);
    void Release(void* block);
    bool AddSlab(size_t size);
    static void FreeSlab(const Slab& slab);  // back to the system, as it was obtained
    const Slab* Owner(const unsigned char* p) const;
    void Error(const std::string& what);

    HostServices services_;
    std::vector<Slab> slabs_;      // in allocation order
    std::vector<size_t> byBase_;   // indexes of slabs_ sorted by base address
    size_t current_ = 0;           // the slab blocks are carved from
    uint64_t allocations_ = 0, badFrees_ = 0;
    size_t liveBlocks_ = 0;
    uint64_t liveBytes_ = 0, peakBytes_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace hl7host
