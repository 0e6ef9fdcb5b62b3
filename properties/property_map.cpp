#include "properties/property_map.h"

#include <algorithm>
#include <cstring>

namespace hl7 {
namespace {

// A record reference: the block number above the offset in the block.
// References grow with every record, so a later record of a key has the
// larger one.
constexpr uint32_t kOffsetBits = 20;
constexpr uint32_t kLargestBlock = uint32_t{1} << kOffsetBits;
constexpr uint32_t kFirstBlock = 4096;
// Block numbers fill the rest of the 32 bits; the last reference is kEmpty.
constexpr size_t kMaxBlocks = (size_t{1} << (32 - kOffsetBits)) - 1;
constexpr uint32_t kHeader = 3;   // key length, value room, value length
constexpr uint8_t kStoredAgain = 0x80;  // in the key length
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

template <typename Visit>
void PropertyMap::ForEachRecord(Visit&& visit) const {
    for (size_t b = 0; b < blocks_.Size(); ++b) {
        const uint8_t* block = blocks_[b];
        const uint32_t used = b + 1 == blocks_.Size() ? lastUsed_ : used_[b];
        for (uint32_t at = 0; at < used;) {
            const uint8_t* record = block + at;
            if ((record[0] & kStoredAgain) == 0) visit(static_cast<uint32_t>((b << kOffsetBits) | at));
            at += kHeader + (record[0] & kKeyLength) + record[1];
        }
    }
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

size_t PropertyMap::FindRecent(std::string_view key, uint64_t hash) const {
    const size_t first = (static_cast<size_t>(hash) & (kSets - 1)) * kWays;
    const auto tag = static_cast<uint8_t>(hash >> 56);
    for (size_t way = 0; way < kWays; ++way) {
        const uint32_t ref = recentRefs_[first + way];
        if (ref == kEmpty) return kWays;
        if (recentTags_[first + way] != tag) continue;
        const uint8_t* record = Record(ref);
        if ((record[0] & kKeyLength) == key.size() && std::memcmp(record + kHeader, key.data(), key.size()) == 0) {
            return way;
        }
    }
    return kWays;
}

bool PropertyMap::Set(std::string_view key, std::string_view value) {
    if (key.size() > kMaxKeyLength || value.size() > kMaxValueLength) return false;
    if (recentRefs_.Empty()) {
        HeapArray<uint32_t> refs;
        HeapArray<uint8_t> tags;
        if (!refs.Resize(kSets * kWays, kEmpty) || !tags.Resize(kSets * kWays, 0)) return false;
        recentRefs_.Swap(refs);
        recentTags_.Swap(tags);
    }
    const uint64_t hash = Hash(key);
    const size_t first = (static_cast<size_t>(hash) & (kSets - 1)) * kWays;
    const size_t way = FindRecent(key, hash);
    const auto length = static_cast<uint8_t>(value.size());
    uint32_t room = length;
    uint32_t before = kEmpty;
    if (way != kWays) {
        before = recentRefs_[first + way];
        uint8_t* record = Record(before);
        if (length <= record[1]) {
            // The value fits the room of the one before it.
            record[2] = length;
            if (length != 0) std::memcpy(record + kHeader + (record[0] & kKeyLength), value.data(), length);
            Promote(first, way, before, static_cast<uint8_t>(hash >> 56));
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
    if (before != kEmpty) {
        Record(before)[0] |= kStoredAgain;
    } else {
        ++records_;
    }
    Promote(first, way, ref, static_cast<uint8_t>(hash >> 56));
    ordered_ = false;
    return true;
}

void PropertyMap::Promote(size_t first, size_t way, uint32_t ref, uint8_t tag) {
    // A key that was in the set moves up from its way; a new one pushes the
    // least recent key out of the table.
    for (size_t w = (way != kWays ? way : kWays - 1); w > 0; --w) {
        recentRefs_[first + w] = recentRefs_[first + w - 1];
        recentTags_[first + w] = recentTags_[first + w - 1];
    }
    recentRefs_[first] = ref;
    recentTags_[first] = tag;
}

size_t PropertyMap::Size() { return Order() ? order_.Size() : records_; }

std::optional<std::string_view> PropertyMap::Find(std::string_view key) {
    if (records_ == 0) return std::nullopt;
    const size_t way = recentRefs_.Empty() ? kWays : FindRecent(key, Hash(key));
    if (way != kWays) {
        return EntryAt(recentRefs_[(static_cast<size_t>(Hash(key)) & (kSets - 1)) * kWays + way]).value;
    }
    if (!Order()) return std::nullopt;
    const uint32_t* at = std::lower_bound(order_.begin(), order_.end(), key,
                                          [this](uint32_t ref, std::string_view k) { return EntryAt(ref).key < k; });
    if (at == order_.end() || EntryAt(*at).key != key) return std::nullopt;
    return EntryAt(*at).value;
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
    // while sorting so that the records are read once each. Records of one
    // key sort by their reference, the last stored last.
    struct Keyed {
        uint64_t first, second;
        uint32_t ref;
    };
    HeapArray<Keyed> keyed;
    if (!keyed.Reserve(records_) || !order_.Reserve(records_)) return false;
    ForEachRecord([&](uint32_t ref) {
        const std::string_view key = EntryAt(ref).key;
        keyed.Push(Keyed{PrefixWord(key, 0), PrefixWord(key, 8), ref});
    });
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned values.
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second != b.second) return a.second < b.second;
        const int c = EntryAt(a.ref).key.compare(EntryAt(b.ref).key);
        return c != 0 ? c < 0 : a.ref < b.ref;
    });
    order_.Clear();
    for (size_t i = 0; i < keyed.Size(); ++i) {
        // Of the records of one key, the last one holds its value.
        const bool last = i + 1 == keyed.Size() || keyed[i].first != keyed[i + 1].first ||
                          keyed[i].second != keyed[i + 1].second ||
                          EntryAt(keyed[i].ref).key != EntryAt(keyed[i + 1].ref).key;
        if (last) order_.Push(keyed[i].ref);
    }
    ordered_ = true;
    return true;
}

size_t PropertyMap::HeapBytes() const {
    return blockBytes_ + blocks_.Capacity() * sizeof(uint8_t*) + used_.Capacity() * sizeof(uint32_t) +
           recentRefs_.Capacity() * sizeof(uint32_t) + recentTags_.Capacity() +
           order_.Capacity() * sizeof(uint32_t);
}

}  // namespace hl7
