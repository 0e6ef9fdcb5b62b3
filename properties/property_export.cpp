// A PropertyList in host memory: the list record, an entry array of count
// PropertyEntry records and a NUL-terminated copy of every key and value,
// each a separate host allocation. After a successful export they belong to
// the host, which gives them back with a free request.
//
// A failed export leaves a list the free request gives back exactly: the
// entry array is cleared when it is allocated, so entries not yet filled
// hold null pointers, and null pointers are never passed to the host's free.
#include "properties/property_export.h"

#include <algorithm>
#include <cstring>

namespace hl7 {
namespace {

constexpr uint64_t kLargestRequest = 0x7FFFFFFF;

uint32_t RequestSize(uint64_t size) {
    return size > kLargestRequest ? HL7_OVERSIZE_REQUEST : static_cast<uint32_t>(size);
}

}  // namespace

void* CPropertyExporter::AllocateCleared(uint64_t size) {
    void* block = services_.Allocate(RequestSize(size));
    if (block == nullptr) return nullptr;
    if (size > kLargestRequest) {
        // The host granted the oversize request it was expected to refuse;
        // the block is still smaller than the need, so it cannot be used.
        services_.Free(block);
        return nullptr;
    }
    std::memset(block, 0, static_cast<size_t>(size));
    return block;
}

char* CPropertyExporter::CopyString(std::string_view text) {
    // Keys and values are at most 255 bytes: the request never overflows.
    auto* copy = static_cast<char*>(services_.Allocate(static_cast<uint32_t>(text.size() + 1)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

int32_t CPropertyExporter::Export(PropertyMap& map, void* record) {
    // Room to remember the list and the key order are made first: after the
    // host allocation nothing may fail on the ordinary heap, or the list
    // could not be freed. Without them the export fails as if the list could
    // not be had.
    if (!exported_.ReserveOneMore() || !map.Order()) {
        StoreSlot(record, HL7_PROPERTIES_LIST_OFFSET, nullptr);
        return READER_ERR_NOMEM;
    }

    auto* list = static_cast<PropertyList*>(AllocateCleared(sizeof(PropertyList)));
    StoreSlot(record, HL7_PROPERTIES_LIST_OFFSET, list);
    if (list == nullptr) return READER_ERR_NOMEM;
    exported_.Push(list);
    if (map.Empty()) return READER_ERR_INVALID;

    const uint64_t count = std::min<uint64_t>(map.Size(), INT32_MAX);
    list->count = static_cast<int32_t>(count);
    list->entries = static_cast<PropertyEntry*>(AllocateCleared(count * sizeof(PropertyEntry)));
    if (list->entries == nullptr) return READER_ERR_NOMEM;

    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < count; ++i) {
        map.Prefetch(i + kAhead);
        const PropertyMap::Entry property = map.At(i);
        const std::string_view key = property.key;
        const std::string_view value = property.value;
        PropertyEntry* entry = &list->entries[i];
        entry->key = CopyString(key);
        if (entry->key == nullptr) return READER_ERR_NOMEM;
        entry->valueFlag = 1;
        entry->entryFlag = 1;
        entry->value = CopyString(value);
        if (entry->value == nullptr) return READER_ERR_NOMEM;
    }
    return READER_OK;
}

void CPropertyExporter::Free(void* record) {
    auto* list = static_cast<PropertyList*>(LoadSlot(record, HL7_PROPERTIES_LIST_OFFSET));
    if (list == nullptr) return;
    // Only a list this context exported and still holds is given back, so
    // the same memory never goes back twice.
    PropertyList** held = std::find(exported_.begin(), exported_.end(), list);
    if (held == exported_.end()) return;
    exported_.Erase(static_cast<size_t>(held - exported_.begin()));

    // The copies go back in the reverse order of their allocation, for the
    // reason the token chunks do (token_writer.cpp, FreeChunks): the last
    // one made lies at the top of the host's heap, and the ones freed right
    // after it stay cached there, so the heap keeps the rest for the next
    // document instead of giving it back to the system.
    if (list->entries != nullptr) {
        for (int32_t i = list->count; i-- > 0;) {
            PropertyEntry& entry = list->entries[i];
            if (entry.valueFlag == 1) services_.Free(entry.value);
            services_.Free(entry.key);
        }
    }
    services_.Free(list->entries);
    services_.Free(list);
}

}  // namespace hl7
