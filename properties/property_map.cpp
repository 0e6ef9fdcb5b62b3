#include "properties/property_map.h"

#include <algorithm>
#include <cstring>

namespace hl7 {
namespace {

// A record reference: the block number above the offset in the block.
constexpr uint32_t kOffsetBits = 18;
constexpr uint32_t kLargestBlock = uint32_t{1} << kOffsetBits;
constexpr uint32_t kFirstBlock = 4096;
constexpr size_t kDoublings = 6;
constexpr uint32_t kLibraryHeader = 64;
static_assert(kFirstBlock << kDoublings == kLargestBlock, "blocks double from the first to the largest");
// Block numbers fill the rest of the 32 bits; the last reference is kEmpty.
constexpr size_t kMaxBlocks = (size_t{1} << (32 - kOffsetBits)) - 1;
constexpr uint32_t kHeader = 3;         // key length, value room, value length
constexpr uint8_t kMovedAway = 0x80;    // in the key length
constexpr uint8_t kKeyLength = 0x7F;
// A plain document's few hundred keys fit the first index.
constexpr size_t kFirstSlots = 512;

}  // namespace

PropertyMap::~PropertyMap() {
    for (uint8_t* block : blocks_) HeapFree(block);
}

uint32_t PropertyMap::Hash(std::string_view key) {
    // Eight bytes at a time: keys are a short prefix and a label.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    const char* p = key.data();
    size_t left = key.size();
    for (; left >= 8; p += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t word = 0;
    if (left != 0) std::memcpy(&word, p, left);
    h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

const uint8_t* PropertyMap::Record(uint32_t ref) const {
    return blocks_[ref >> kOffsetBits] + (ref & (kLargestBlock - 1));
}

uint8_t* PropertyMap::Record(uint32_t ref) {
    return blocks_[ref >> kOffsetBits] + (ref & (kLargestBlock - 1));
}

PropertyMap::Entry PropertyMap::EntryAt(uint32_t ref) const {
    const uint8_t* record = Record(ref);
    const char* key = reinterpret_cast<const char*>(record + kHeader);
    const uint8_t keyLength = record[0] & kKeyLength;
    return Entry{std::string_view(key, keyLength), std::string_view(key + keyLength, record[2])};
}

template <typename Visit>
void PropertyMap::ForEachRecord(Visit&& visit) const {
    for (size_t b = 0; b < blocks_.Size(); ++b) {
        const uint8_t* block = blocks_[b];
        const uint32_t used = b + 1 == blocks_.Size() ? lastUsed_ : used_[b];
        for (uint32_t at = 0; at < used;) {
            const uint8_t* record = block + at;
            if ((record[0] & kMovedAway) == 0) visit(static_cast<uint32_t>((b << kOffsetBits) | at));
            at += kHeader + (record[0] & kKeyLength) + record[1];
        }
    }
}

uint8_t* PropertyMap::Append(uint32_t size, uint32_t& ref) {
    if (blocks_.Empty() || lastSize_ - lastUsed_ < size) {
        // Blocks double up to the largest, so a small document holds one
        // block of 4 KiB and a large batch a few hundred of 256 KiB: what
        // the last one leaves unused stays small beside the records (a
        // 1 MiB block left 0.8 more bytes per property of a 100 MB batch
        // file). Each leaves room for the C library's own header, so that
        // a block served from pages of its own fills them.
        const size_t n = blocks_.Size();
        const uint32_t blockSize = (n < kDoublings ? kFirstBlock << n : kLargestBlock) - kLibraryHeader;
        if (n == kMaxBlocks || !blocks_.ReserveOneMore() || !used_.ReserveOneMore()) return nullptr;
        auto* block = static_cast<uint8_t*>(HeapAllocate(blockSize));
        if (block == nullptr) return nullptr;
        if (n != 0) used_.Push(lastUsed_);
        blocks_.Push(block);
        lastSize_ = blockSize;
        lastUsed_ = 0;
        blockBytes_ += blockSize;
    }
    ref = static_cast<uint32_t>(((blocks_.Size() - 1) << kOffsetBits) | lastUsed_);
    uint8_t* record = blocks_[blocks_.Size() - 1] + lastUsed_;
    lastUsed_ += size;
    return record;
}

size_t PropertyMap::Probe(std::string_view key, uint32_t hash) const {
    const size_t mask = index_.Size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = index_[i];
        if (slot.ref == kEmpty) return i;
        if (slot.hash != hash) continue;
        const uint8_t* record = Record(slot.ref);
        if ((record[0] & kKeyLength) == key.size() && std::memcmp(record + kHeader, key.data(), key.size()) == 0) {
            return i;
        }
    }
}

bool PropertyMap::Reindex(size_t slots) {
    HeapArray<Slot> table;
    if (!table.Resize(slots, Slot{kEmpty, 0})) return false;
    const size_t mask = slots - 1;
    auto place = [&](uint32_t ref, uint32_t hash) {
        size_t i = hash & mask;
        while (table[i].ref != kEmpty) i = (i + 1) & mask;
        table[i] = Slot{ref, hash};
    };
    if (!index_.Empty()) {
        for (const Slot& slot : index_) {
            if (slot.ref != kEmpty) place(slot.ref, slot.hash);
        }
    } else {
        ForEachRecord([&](uint32_t ref) { place(ref, Hash(EntryAt(ref).key)); });
    }
    index_.Swap(table);
    return true;
}

bool PropertyMap::IndexRoomForOneMore() {
    // At most three quarters full: a probe for a new key then ends after a
    // few slots, most of them in the same cache line.
    size_t slots = index_.Empty() ? kFirstSlots : index_.Size();
    while ((keys_ + 1) * 4 > slots * 3) slots *= 2;
    return slots == index_.Size() || Reindex(slots);
}

bool PropertyMap::Set(std::string_view key, std::string_view value) {
    if (key.size() > kMaxKeyLength || value.size() > kMaxValueLength) return false;
    if (index_.Empty() && !IndexRoomForOneMore()) return false;
    const uint32_t hash = Hash(key);
    size_t at = Probe(key, hash);
    const auto length = static_cast<uint8_t>(value.size());
    uint32_t room = length;
    const uint32_t before = index_[at].ref;
    if (before != kEmpty) {
        uint8_t* record = Record(before);
        if (length <= record[1]) {
            // The value fits the room of the one before it.
            record[2] = length;
            if (length != 0) std::memcpy(record + kHeader + (record[0] & kKeyLength), value.data(), length);
            return true;
        }
        // A longer value moves the property to a new record with room to
        // spare, so a key whose values keep growing moves only a few times.
        room = std::min<uint32_t>(kMaxValueLength, std::max<uint32_t>(length, record[1] + record[1] / 2u));
    } else if ((keys_ + 1) * 4 > index_.Size() * 3) {
        if (!IndexRoomForOneMore()) return false;
        at = Probe(key, hash);
    }
    uint32_t ref = 0;
    uint8_t* record = Append(kHeader + static_cast<uint32_t>(key.size()) + room, ref);
    if (record == nullptr) return false;
    record[0] = static_cast<uint8_t>(key.size());
    record[1] = static_cast<uint8_t>(room);
    record[2] = length;
    if (!key.empty()) std::memcpy(record + kHeader, key.data(), key.size());
    if (length != 0) std::memcpy(record + kHeader + key.size(), value.data(), length);
    if (before != kEmpty) {
        Record(before)[0] |= kMovedAway;
    } else {
        ++keys_;
    }
    index_[at] = Slot{ref, hash};
    ordered_ = false;
    return true;
}

std::optional<std::string_view> PropertyMap::Find(std::string_view key) {
    if (keys_ == 0) return std::nullopt;
    if (index_.Empty() && !IndexRoomForOneMore()) return std::nullopt;
    const uint32_t ref = index_[Probe(key, Hash(key))].ref;
    if (ref == kEmpty) return std::nullopt;
    return EntryAt(ref).value;
}

void PropertyMap::Seal() {
    HeapArray<Slot> none;
    index_.Swap(none);
}

namespace {

// The first eight bytes of a key from offset `at`, as a big-endian number and
// padded with zeros: comparing these numbers never contradicts byte-wise
// order (a padded zero sorts like the end of a shorter key), and only equal
// numbers need the strings themselves.
uint64_t PrefixWord(std::string_view key, size_t at) {
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) {
        word <<= 8;
        if (at + i < key.size()) word |= static_cast<unsigned char>(key[at + i]);
    }
    return word;
}

}  // namespace

bool PropertyMap::Order() {
    if (ordered_) return true;
    // With message numbering every message adds its own keys, hundreds of
    // thousands in a large batch; most comparisons are decided by the
    // first sixteen bytes ("msg1234:PID(1)--"), kept beside the reference
    // while sorting so that the records are read once each.
    struct Keyed {
        uint64_t first, second;
        uint32_t ref;
    };
    HeapArray<Keyed> keyed;
    if (!keyed.Reserve(keys_) || !order_.Reserve(keys_)) return false;
    ForEachRecord([&](uint32_t ref) {
        const std::string_view key = EntryAt(ref).key;
        keyed.Push(Keyed{PrefixWord(key, 0), PrefixWord(key, 8), ref});
    });
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned values. Keys are unique, so no two records compare equal.
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return EntryAt(a.ref).key < EntryAt(b.ref).key;
    });
    order_.Clear();
    for (const Keyed& k : keyed) order_.Push(k.ref);
    ordered_ = true;
    return true;
}

size_t PropertyMap::HeapBytes() const {
    return blockBytes_ + blocks_.Capacity() * sizeof(uint8_t*) + used_.Capacity() * sizeof(uint32_t) +
           index_.Capacity() * sizeof(Slot) + order_.Capacity() * sizeof(uint32_t);
}

}  // namespace hl7
