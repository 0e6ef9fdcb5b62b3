// TrackingHost: the allocator a test host gives the module.
//
// The module calls allocate(&services.allocatorState, size) and
// free(&services.allocatorState, block): the first argument is the address of
// the state slot, and the slot holds the TrackingHost, so each thunk loads the
// object from that slot. Every block handed out is filled with kFreshByte so
// that code relying on zeroed memory shows up in tests, and is overwritten with
// kFreedByte before it goes back to malloc so that a use after free reads
// garbage rather than the old contents.
#include "hostkit/tracking_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hl7host {

namespace {

constexpr unsigned char kFreshByte = 0xA5;
constexpr unsigned char kFreedByte = 0xDD;

std::string Describe(const char* what, const void* block) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %p", what, block);
    return text;
}

void* HL7READER_CALL MallocThunk(void*, uint32_t size) {
    if (size == 0 || size >= HL7_OVERSIZE_REQUEST) return nullptr;
    return std::malloc(size);
}

void HL7READER_CALL FreeMallocThunk(void*, void* block) { std::free(block); }

}  // namespace

TrackingHost::TrackingHost() {
    std::memset(&services_, 0, sizeof services_);
    services_.allocatorState = this;
    services_.allocate = &TrackingHost::AllocateThunk;
    services_.release = &TrackingHost::FreeThunk;
}

TrackingHost::~TrackingHost() {
    for (auto& entry : live_) std::free(const_cast<void*>(entry.first));
    live_.clear();
}

void TrackingHost::FailAt(uint64_t n) { failAt_ = n == 0 ? 0 : allocations_ + n; }

void TrackingHost::FailFrom(uint64_t n) { failFrom_ = n == 0 ? 0 : allocations_ + n; }

size_t TrackingHost::BlockSize(const void* block) const {
    auto found = live_.find(block);
    return found == live_.end() ? 0 : found->second;
}

void* HL7READER_CALL TrackingHost::AllocateThunk(void* state, uint32_t size) {
    // state is &services_.allocatorState; the slot holds the TrackingHost.
    return static_cast<TrackingHost*>(*static_cast<void**>(state))->Allocate(size);
}

void HL7READER_CALL TrackingHost::FreeThunk(void* state, void* block) {
    static_cast<TrackingHost*>(*static_cast<void**>(state))->Release(block);
}

void* TrackingHost::Allocate(uint32_t size) {
    const uint64_t number = ++allocations_;  // 1-based request number
    if (size > largest_) largest_ = size;

    if (size == 0) {
        // The module never needs an empty block; refusing it makes the
        // request show up as a failure as well as an error.
        errors_.push_back("allocation of 0 bytes (request " + std::to_string(number) + ")");
        ++failures_;
        return nullptr;
    }
    if (size == HL7_OVERSIZE_REQUEST || size > limit_ ||
        (failAt_ != 0 && number == failAt_) || (failFrom_ != 0 && number >= failFrom_)) {
        ++failures_;
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        ++failures_;
        return nullptr;
    }
    std::memset(block, kFreshByte, size);
    freed_.erase(block);  // malloc may hand an address out again
    live_.emplace(block, size);
    liveBytes_ += size;
    if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
    return block;
}

void TrackingHost::Release(void* block) {
    if (block == nullptr) {
        ++badFrees_;
        errors_.push_back("free of a null pointer");
        return;
    }
    auto found = live_.find(block);
    if (found == live_.end()) {
        // Never touch the block: it is either back in malloc or not ours.
        ++badFrees_;
        errors_.push_back(freed_.count(block) != 0 ? Describe("double free of", block)
                                                   : Describe("free of an unknown pointer", block));
        return;
    }
    ++frees_;
    liveBytes_ -= found->second;
    std::memset(block, kFreedByte, found->second);
    live_.erase(found);
    freed_.insert(block);
    std::free(block);
}

HostServices MakeMallocServices() {
    HostServices services;
    std::memset(&services, 0, sizeof services);
    services.allocate = &MallocThunk;
    services.release = &FreeMallocThunk;
    return services;
}

}  // namespace hl7host
