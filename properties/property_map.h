// PropertyMap: the document properties recorded while parsing. Keys are
// unique; storing under a present key replaces its value; nothing is removed
// while the document is open. Walking the map visits the keys in plain
// byte-wise order (bytes compared as unsigned values, a prefix first), so
// "PID(1)--" comes before "PID--".
//
// With message numbering a large batch file stores hundreds of thousands of
// properties, each under a key of its own message; without it, the same few
// hundred keys come back in every message. The store is laid out for both:
//   - every store appends one record to an arena of a few large blocks:
//     key length (its top bit marks a record whose value was stored again
//     later), value room, value length (one byte each), the key bytes, the
//     value bytes;
//   - a small table of the recently stored keys (4-way, 1024 sets, one
//     record reference and one hash byte per way) finds a key stored again:
//     its value is replaced in place when it fits the room, otherwise the
//     property moves to a new record. The table stays in the processor's
//     cache, so storing touches no memory but the arena's end;
//   - a key that comes back after it left the table gets a second record;
//     making the order, once after the last store, sorts the records and
//     keeps the last record of each key.
// Keys are at most 127 bytes and values at most 255 (the renderers' keys
// are a short prefix and a label, their values at most a 250-byte field).
// The heap held is the records plus a fixed 20 KiB; a document whose stores
// keep missing the table (more than four recurring keys in one set) holds
// a record per store instead of per key.
//
// Every operation that allocates reports failure by its result, and a
// failed operation leaves the map as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/heap.h"

namespace hl7 {

class PropertyMap {
public:
    static constexpr size_t kMaxKeyLength = 127;
    static constexpr size_t kMaxValueLength = 255;

    struct Entry {
        std::string_view key;
        std::string_view value;
    };

    class Iterator {
    public:
        Iterator(const PropertyMap* map, size_t at) : map_(map), at_(at) {}
        Entry operator*() const { return map_->At(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        const PropertyMap* map_;
        size_t at_;
    };

    PropertyMap() = default;
    ~PropertyMap();
    PropertyMap(const PropertyMap&) = delete;
    PropertyMap& operator=(const PropertyMap&) = delete;

    // False when the memory for it cannot be had, or key or value is longer
    // than its limit; the map is then unchanged.
    bool Set(std::string_view key, std::string_view value);

    bool Empty() const { return records_ == 0; }
    // The number of keys; makes the order when a store came since the last
    // time (an upper bound when that fails).
    size_t Size();
    // The value stored under key, if any (makes the order when the key has
    // left the table of recent keys).
    std::optional<std::string_view> Find(std::string_view key);

    // Makes the byte order of the keys, when a store came since the last
    // time; false when the memory for it cannot be had.
    bool Order();
    // The i-th entry in key order; REQUIRES: Order() succeeded since the last
    // store, i < Size().
    Entry At(size_t i) const { return EntryAt(order_[i]); }
    // Asks the processor to fetch the i-th entry's record early: the export
    // reads the records in key order, all over the arena.
    void Prefetch(size_t i) const {
#if defined(__GNUC__)
        if (i < order_.Size()) __builtin_prefetch(Record(order_[i]));
#else
        (void)i;
#endif
    }

    // In byte-wise key order; an empty walk when the order cannot be made.
    Iterator begin() { return Iterator(this, Order() ? 0 : order_.Size()); }
    Iterator end() const { return Iterator(this, order_.Size()); }

    // Bytes this map holds on the ordinary heap.
    size_t HeapBytes() const;

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr size_t kSets = 1024;
    static constexpr size_t kWays = 4;

    static uint64_t Hash(std::string_view key);
    const uint8_t* Record(uint32_t ref) const;
    uint8_t* Record(uint32_t ref);
    Entry EntryAt(uint32_t ref) const;
    // Room for a record of size bytes at the arena's end; its reference
    // goes to ref. Null when out of memory.
    uint8_t* Append(uint32_t size, uint32_t& ref);
    // Calls visit(ref) for every record not stored again, in arena order.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) const;
    // The way of the recent-keys table holding key, or kWays.
    size_t FindRecent(std::string_view key, uint64_t hash) const;
    // Puts ref first in the set starting at first; way is where the key was
    // (kWays: not in the table).
    void Promote(size_t first, size_t way, uint32_t ref, uint8_t tag);

    HeapArray<uint8_t*> blocks_;  // the arena; the last block is filled
    HeapArray<uint32_t> used_;    // bytes used in each earlier block
    uint32_t lastUsed_ = 0;       // bytes used in the last block
    uint32_t lastSize_ = 0;       // size of the last block
    size_t blockBytes_ = 0;       // sum of the block sizes
    size_t records_ = 0;          // records not stored again
    // The recent keys: set s holds ways s * kWays to s * kWays + 3, the most
    // recently stored first.
    HeapArray<uint32_t> recentRefs_;
    HeapArray<uint8_t> recentTags_;
    HeapArray<uint32_t> order_;  // record references in key order, one per key
    bool ordered_ = true;
};

}  // namespace hl7
