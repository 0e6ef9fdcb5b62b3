// The module's only view of the host's records. CHostServices reads the
// allocator slots of a HostServices record and CHostStream the read slot of a
// HostStream; nothing else in the module does pointer arithmetic on host
// records. Both are small value types that hold the raw host pointer.
#pragma once

#include <cstdint>

#include "hl7reader/host_abi.h"

namespace hl7 {

class CHostServices {
public:
    explicit CHostServices(void* services) : services_(static_cast<unsigned char*>(services)) {}

    // allocate(address of the state slot, size); null when the host refuses.
    void* Allocate(uint32_t size) const;
    // Gives a block back; a null block is never passed on to the host.
    void Free(void* block) const;

private:
    unsigned char* services_;
};

class CHostStream {
public:
    explicit CHostStream(void* stream) : stream_(stream) {}

    // read(stream, buffer, count); a negative count from the host reads as 0.
    int32_t Read(void* buffer, int32_t count) const;

private:
    void* stream_;
};

// Reads and writes a pointer-sized slot of a host record.
void* LoadSlot(const void* record, size_t offset);
void StoreSlot(void* record, size_t offset, void* value);

}  // namespace hl7
