// Export of the PropertyMap to the host as a PropertyList in host memory, and
// the free request that gives such a list back.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/heap.h"
#include "hl7reader/host_abi.h"
#include "properties/property_map.h"
#include "base/host_services.h"

namespace hl7 {

class CPropertyExporter {
public:
    explicit CPropertyExporter(CHostServices services) : services_(services) {}

    // Builds a new list from the whole map and stores it in the record's list
    // field (also when the allocation fails, as null).
    int32_t Export(PropertyMap& map, void* record);

    // Gives back the list in the record's list field, when this exporter made
    // it and has not given it back yet. The list field keeps its value.
    void Free(void* record);

private:
    void* AllocateCleared(uint64_t size);
    // A NUL-terminated copy in host memory; null when the host refuses.
    char* CopyString(std::string_view text);

    CHostServices services_;
    HeapArray<PropertyList*> exported_;  // lists handed over, not yet given back
};

}  // namespace hl7
