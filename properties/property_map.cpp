#include "properties/property_map.h"

#include <algorithm>
#include <cstring>

namespace hl7 {
namespace {

// A record reference: the block number above the offset in the block.
constexpr uint32_t kOffsetBits = 20;
constexpr uint32_t kLargestBlock = uint32_t{1} << kOffsetBits;
constexpr uint32_t kFirstBlock = 4096;
// Block numbers fill the rest of the 32 bits; the last reference is kEmpty.
constexpr size_t kMaxBlocks = (size_t{1} << (32 - kOffsetBits)) - 1;
constexpr uint32_t kHeader = 3;  // key length, value room, value length
constexpr uint8_t kMoved = 0x80;  // in the key length: the property moved on
constexpr uint8_t kKeyLength = 0x7F;

}  // namespace

PropertyMap::~PropertyMap() {
    for (uint8_t* block : blocks_) HeapFree(block);
}

uint64_t PropertyMap::Hash(std::string_view key) {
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
    return h ^ (h >> 29);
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

uint32_t PropertyMap::RefAt(size_t i) const {
    uint32_t ref;
    std::memcpy(&ref, slots_.Data() + i * kSlotBytes, sizeof ref);
    return ref;
}

void PropertyMap::PutSlot(size_t i, uint32_t ref, uint8_t tag) {
    std::memcpy(slots_.Data() + i * kSlotBytes, &ref, sizeof ref);
    slots_[i * kSlotBytes + 4] = tag;
}

size_t PropertyMap::Probe(std::string_view key, uint64_t hash) const {
    const size_t mask = slotCount_ - 1;
    const auto tag = static_cast<uint8_t>(hash >> 56);
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        const uint32_t ref = RefAt(i);
        if (ref == kEmpty) return i;
        if (slots_[i * kSlotBytes + 4] != tag) continue;
        const uint8_t* record = Record(ref);
        if (record[0] == key.size() && std::memcmp(record + kHeader, key.data(), key.size()) == 0) return i;
        // A moved record is never in the index, so its flag never matches.
    }
}

template <typename Visit>
void PropertyMap::ForEachRecord(Visit&& visit) const {
    for (size_t b = 0; b < blocks_.Size(); ++b) {
        const uint8_t* block = blocks_[b];
        const uint32_t used = b + 1 == blocks_.Size() ? lastUsed_ : used_[b];
        for (uint32_t at = 0; at < used;) {
            const uint8_t* record = block + at;
            if ((record[0] & kMoved) == 0) visit(static_cast<uint32_t>((b << kOffsetBits) | at));
            at += kHeader + (record[0] & kKeyLength) + record[1];
        }
    }
}

bool PropertyMap::Grow() {
    size_t size = slotCount_ == 0 ? 64 : slotCount_ * 2;
    while ((count_ + 1) * 4 > size * 3) size *= 2;
    HeapArray<uint8_t> grown;
    if (size > UINT32_MAX || !grown.Resize(size * kSlotBytes, 0xFF)) return false;
    // Every reference reads as kEmpty now; the records are placed anew.
    slots_.Swap(grown);
    slotCount_ = size;
    const size_t mask = size - 1;
    ForEachRecord([&](uint32_t ref) {
        const uint64_t hash = Hash(EntryAt(ref).key);
        size_t i = static_cast<size_t>(hash) & mask;
        while (RefAt(i) != kEmpty) i = (i + 1) & mask;
        PutSlot(i, ref, static_cast<uint8_t>(hash >> 56));
    });
    return true;
}

uint8_t* PropertyMap::Append(uint32_t size, uint32_t& ref) {
    if (blocks_.Empty() || lastSize_ - lastUsed_ < size) {
        // Blocks double up to the largest, so a small document holds one
        // block of 4 KiB and a large batch a few dozen of 1 MiB.
        const uint32_t blockSize = blocks_.Empty() ? kFirstBlock : std::min(lastSize_ * 2, kLargestBlock);
        if (blocks_.Size() == kMaxBlocks || !blocks_.ReserveOneMore() || !used_.ReserveOneMore()) return nullptr;
        auto* block = static_cast<uint8_t*>(HeapAllocate(blockSize));
        if (block == nullptr) return nullptr;
        if (!blocks_.Empty()) used_.Push(lastUsed_);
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

bool PropertyMap::Set(std::string_view key, std::string_view value) {
    if (key.size() > kMaxKeyLength || value.size() > kMaxValueLength) return false;
    // Kept at most three quarters full, so probing always meets a free slot.
    if ((count_ + 1) * 4 > slotCount_ * 3 && !Grow()) return false;
    const uint64_t hash = Hash(key);
    const size_t i = Probe(key, hash);
    const auto length = static_cast<uint8_t>(value.size());
    uint32_t room = length;
    const uint32_t present = RefAt(i);
    if (present != kEmpty) {
        uint8_t* record = Record(present);
        if (length <= record[1]) {
            // The value fits the room of the one before it.
            record[2] = length;
            if (length != 0) std::memcpy(record + kHeader + record[0], value.data(), length);
            return true;
        }
        // A longer value moves the property to a new record with room to
        // spare, so a key whose values keep growing moves only a few times.
        room = std::min<uint32_t>(kMaxValueLength, std::max<uint32_t>(length, record[1] + record[1] / 2u));
    }
    uint32_t ref = 0;
    uint8_t* record = Append(kHeader + static_cast<uint32_t>(key.size()) + room, ref);
    if (record == nullptr) return false;
    record[0] = static_cast<uint8_t>(key.size());
    record[1] = static_cast<uint8_t>(room);
    record[2] = length;
    if (!key.empty()) std::memcpy(record + kHeader, key.data(), key.size());
    if (length != 0) std::memcpy(record + kHeader + key.size(), value.data(), length);
    if (present == kEmpty) {
        ++count_;
    } else {
        Record(present)[0] |= kMoved;
    }
    PutSlot(i, ref, static_cast<uint8_t>(hash >> 56));
    ordered_ = false;
    return true;
}

std::optional<std::string_view> PropertyMap::Find(std::string_view key) const {
    if (count_ == 0) return std::nullopt;
    if (slotCount_ == 0) {
        // The index was given back when the order was made: search that.
        const uint32_t* at = std::lower_bound(order_.begin(), order_.end(), key,
                                              [this](uint32_t ref, std::string_view k) { return EntryAt(ref).key < k; });
        if (at == order_.end() || EntryAt(*at).key != key) return std::nullopt;
        return EntryAt(*at).value;
    }
    const uint32_t ref = RefAt(Probe(key, Hash(key)));
    if (ref == kEmpty) return std::nullopt;
    return EntryAt(ref).value;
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
    if (ordered_ && order_.Size() == count_) return true;
    // With message numbering every message adds its own keys, hundreds of
    // thousands in a large batch; most comparisons are decided by the
    // first sixteen bytes ("msg1234:PID(1)--"), kept beside the reference
    // while sorting so that the records are read once each.
    struct Keyed {
        uint64_t first, second;
        uint32_t ref;
    };
    HeapArray<Keyed> keyed;
    if (!keyed.Reserve(count_) || !order_.Reserve(count_)) return false;
    ForEachRecord([&](uint32_t ref) {
        const std::string_view key = EntryAt(ref).key;
        keyed.Push(Keyed{PrefixWord(key, 0), PrefixWord(key, 8), ref});
    });
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned values.
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        return EntryAt(a.ref).key < EntryAt(b.ref).key;
    });
    order_.Clear();
    for (const Keyed& entry : keyed) order_.Push(entry.ref);
    ordered_ = true;
    // Nothing is stored after the parse: the index goes back to the heap
    // (a later store rebuilds it from the arena).
    slots_.Release();
    slotCount_ = 0;
    return true;
}

size_t PropertyMap::HeapBytes() const {
    return blockBytes_ + blocks_.Capacity() * sizeof(uint8_t*) + used_.Capacity() * sizeof(uint32_t) +
           slots_.Capacity() +
           order_.Capacity() * sizeof(uint32_t);
}

}  // namespace hl7
