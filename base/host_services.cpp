/*
 * Reaches into host records by byte offset. Slot values and function pointers are copied out with
 * memcpy, so nothing is assumed about a record's alignment or C++ type, and the calls then go
 * straight to the host.
 */
#include "base/host_services.h"

#include <cstring>

namespace hl7 {

void* LoadSlot(const void* record, size_t offset) {
    void* value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
    return value;
}

void StoreSlot(void* record, size_t offset, void* value) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

void* CHostServices::Allocate(uint32_t size) const {
    HostAllocateFn allocate;
    std::memcpy(&allocate, services_ + HL7_HOSTSERVICES_ALLOCATE_OFFSET, sizeof allocate);
    return allocate(services_ + HL7_HOSTSERVICES_STATE_OFFSET, size);
}

void CHostServices::Free(void* block) const {
    if (block == nullptr) return;
    HostFreeFn release;
    std::memcpy(&release, services_ + HL7_HOSTSERVICES_FREE_OFFSET, sizeof release);
    release(services_ + HL7_HOSTSERVICES_STATE_OFFSET, block);
}

int32_t CHostStream::Read(void* buffer, int32_t count) const {
    HostReadFn read;
    std::memcpy(&read, static_cast<unsigned char*>(stream_) + HL7_HOSTSTREAM_READ_OFFSET, sizeof read);
    int32_t got = read(stream_, buffer, count);
    if (got < 0) return 0;
    // A host that reports more than it was asked for is held to count: 5000 for a 4096-byte
    // request comes back as 4096.
    return got > count ? count : got;
}

}  // namespace hl7
