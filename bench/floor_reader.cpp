// The floor reader; see floor_reader.h for what it does and leaves out.
//
// Records are the reader's token records, little-endian and packed:
//   element  kind 31, u32 length n + 10, u8 flag (1 open, 0 close), u32 n, name
//   mark     kind 3,  u32 length 6, u8 value
//   text     kind 0,  u32 length n + 9, u32 n, text
// The four records of one field are placed together: when they do not fit
// into the room left in the current chunk, they all go into a fresh one.
#include "bench/floor_reader.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "hostkit/plain_run.h"

namespace hl7bench {

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint32_t kLabelLength = 18;
constexpr int kMaxField = 57;  // GT1, the longest table

inline uint8_t* PutU32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
    return at + 4;
}

inline uint32_t PackId(const char* id) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 | static_cast<uint8_t>(id[2]);
}

using Label = std::array<char, kLabelLength + 1>;
using LabelTable = std::array<Label, kMaxField + 1>;

}  // namespace

struct FloorReader::Kind {
    char id[4];
    uint32_t key;
    int firstField;  // field number of the first piece read
    int lastField;   // highest labelled field; 0 for a kind that renders nothing
    LabelTable labels;
};

namespace {

using Kind = FloorReader::Kind;

Kind MakeKind(const char* id, int firstField, int lastField) {
    Kind kind{};
    std::memcpy(kind.id, id, 4);
    kind.key = PackId(id);
    kind.firstField = firstField;
    kind.lastField = lastField;
    for (int n = 1; n <= kMaxField; ++n) {
        std::snprintf(kind.labels[static_cast<size_t>(n)].data(), kLabelLength + 1, "%s-%02d Field Label", id, n);
    }
    return kind;
}

const std::array<Kind, 11>& Kinds() {
    static const std::array<Kind, 11> kinds = {
        MakeKind("MSH", 2, 21), MakeKind("PID", 0, 39), MakeKind("OBX", 0, 19), MakeKind("NTE", 0, 4),
        MakeKind("NK1", 0, 39), MakeKind("DG1", 0, 21), MakeKind("IN1", 0, 53), MakeKind("FT1", 0, 31),
        MakeKind("ORC", 0, 30), MakeKind("GT1", 0, 57), MakeKind("FHS", 0, 0)};
    return kinds;
}

const Kind* FindKind(const char* id) {
    const uint32_t key = PackId(id);
    for (const Kind& kind : Kinds()) {
        if (kind.key == key) return &kind;
    }
    return nullptr;
}

}  // namespace

void FloorReader::PrepareLabels() { Kinds(); }

FloorReader::FloorReader(HostServices* services, HostStream* stream, int32_t chunkSize)
    : services_(services), stream_(stream), chunkSize_(chunkSize) {
    PrepareLabels();
}

FloorReader::~FloorReader() {
    while (first_ != nullptr) {
        TokenChunk* chunk = first_;
        first_ = chunk->next;
        services_->release(&services_->allocatorState, chunk->data);
        services_->release(&services_->allocatorState, chunk);
    }
}

bool FloorReader::Refill() {
    if (lastRead_ != kWindowSize) return false;
    int32_t count = stream_->read(stream_, window_, kWindowSize);
    if (count < 0) count = 0;
    lastRead_ = count;
    cursor_ = window_;
    end_ = window_ + count;
    return count > 0;
}

bool FloorReader::SkipBlank() {
    for (;;) {
        while (cursor_ < end_) {
            const uint8_t byte = *cursor_;
            if (byte != kCr && byte != kLf && byte != ' ' && byte != '\t') return true;
            ++cursor_;
        }
        if (!Refill()) return false;
    }
}

void FloorReader::SkipLine() {
    for (;;) {
        cursor_ = hostkit::FindAnyOf(cursor_, end_, kCr, kLf, kLf);
        if (cursor_ != end_ || !Refill()) return;
    }
}

bool FloorReader::ReadField(const uint8_t** text, uint32_t* length) {
    if (cursor_ == end_ && !Refill()) {
        *length = 0;
        return false;
    }
    const uint8_t* stop = hostkit::FindAnyOf(cursor_, end_, separator_, kCr, kLf);
    if (stop != end_) {
        // The common case: the whole field lies in the window.
        const uint32_t size = static_cast<uint32_t>(stop - cursor_);
        *text = cursor_;
        *length = size < kFieldCapacity ? size : kFieldCapacity;
        cursor_ = stop;
        if (*stop != separator_) return false;
        ++cursor_;
        return true;
    }
    // The field runs past the window: keep its first 250 bytes aside.
    uint32_t have = 0;
    for (;;) {
        const uint32_t size = static_cast<uint32_t>(stop - cursor_);
        const uint32_t take = size < kFieldCapacity - have ? size : kFieldCapacity - have;
        std::memcpy(field_ + have, cursor_, take);
        have += take;
        cursor_ = stop;
        *text = field_;
        *length = have;
        if (stop != end_) {
            if (*stop != separator_) return false;
            ++cursor_;
            return true;
        }
        if (!Refill()) return false;
        stop = hostkit::FindAnyOf(cursor_, end_, separator_, kCr, kLf);
    }
}

bool FloorReader::Parse() {
    lastRead_ = kWindowSize;
    if (!Refill()) return false;
    char id[3];
    while (SkipBlank()) {
        // The segment ID: three bytes of the line.
        int n = 0;
        while (n < 3) {
            if (cursor_ == end_ && !Refill()) break;
            const uint8_t byte = *cursor_;
            if (byte == kCr || byte == kLf) break;
            id[n++] = static_cast<char>(byte);
            ++cursor_;
        }
        if (n < 3) continue;  // the line ended first; SkipBlank passes its end
        if (cursor_ == end_ && !Refill()) break;
        if (*cursor_ == kCr || *cursor_ == kLf) continue;  // the ID alone on its line
        const Kind* kind = FindKind(id);
        if (kind == nullptr || kind->lastField == 0) {
            SkipLine();
            continue;
        }
        RenderSegment(*kind);
    }
    return true;
}

void FloorReader::RenderSegment(const Kind& kind) {
    int field = kind.firstField;
    if (field == 2) {
        // MSH: MSH-1 is the separator itself (Parse has seen that a byte
        // other than a line end follows the ID).
        separator_ = *cursor_++;
    }
    WriteElement(HL7_ELEMENT_OPEN, kind.id, 3);
    ++segmentElements_;
    for (;;) {
        const uint8_t* text = nullptr;
        uint32_t length = 0;
        const bool more = ReadField(&text, &length);
        const bool encoding = field == 2 && length == 4;  // MSH-2 sets the delimiters only
        if (length != 0 && field >= 1 && field <= kind.lastField && !encoding) {
            WriteField(kind.labels[static_cast<size_t>(field)].data(), text, length);
        }
        if (!more) break;
        ++field;
    }
    WriteElement(HL7_ELEMENT_CLOSE, kind.id, 3);
}

bool FloorReader::NewChunk() {
    auto* chunk = static_cast<TokenChunk*>(services_->allocate(&services_->allocatorState, sizeof(TokenChunk)));
    if (chunk == nullptr) return false;
    auto* data = static_cast<uint8_t*>(services_->allocate(&services_->allocatorState,
                                                           static_cast<uint32_t>(chunkSize_)));
    if (data == nullptr) {
        services_->release(&services_->allocatorState, chunk);
        return false;
    }
    chunk->index = chunkCount_++;
    chunk->data = data;
    chunk->writePos = data;
    chunk->end = data + chunkSize_;
    chunk->next = nullptr;
    if (first_ == nullptr) {
        first_ = chunk;
        deliver_ = chunk;
    }
    if (current_ != nullptr) current_->next = chunk;
    current_ = chunk;
    return true;
}

uint8_t* FloorReader::Reserve(uint32_t size) {
    if (current_ == nullptr || static_cast<uint32_t>(current_->end - current_->writePos) < size) {
        if (size > static_cast<uint32_t>(chunkSize_) || !NewChunk()) {
            lost_ = true;
            return nullptr;
        }
    }
    uint8_t* at = current_->writePos;
    current_->writePos += size;
    return at;
}

uint8_t* FloorReader::PutElement(uint8_t* at, uint8_t flag, const char* name, uint32_t n) {
    at[0] = TOKEN_ELEMENT;
    at = PutU32(at + 1, n + HL7_ELEMENT_RECORD_OVERHEAD);
    *at++ = flag;
    at = PutU32(at, n);
    std::memcpy(at, name, n);
    return at + n;
}

void FloorReader::WriteElement(uint8_t flag, const char* name, uint32_t n) {
    uint8_t* at = Reserve(n + HL7_ELEMENT_RECORD_OVERHEAD);
    if (at != nullptr) PutElement(at, flag, name, n);
}

void FloorReader::WriteField(const char* label, const uint8_t* text, uint32_t n) {
    const uint32_t element = kLabelLength + HL7_ELEMENT_RECORD_OVERHEAD;
    uint8_t* at = Reserve(2 * element + HL7_MARK_RECORD_SIZE + HL7_TEXT_RECORD_OVERHEAD + n);
    if (at == nullptr) return;
    at = PutElement(at, HL7_ELEMENT_OPEN, label, kLabelLength);
    at[0] = TOKEN_MARK;
    at = PutU32(at + 1, HL7_MARK_RECORD_SIZE);
    *at++ = 0;
    at[0] = TOKEN_TEXT;
    at = PutU32(at + 1, n + HL7_TEXT_RECORD_OVERHEAD);
    at = PutU32(at, n);
    std::memcpy(at, text, n);
    PutElement(at + n, HL7_ELEMENT_CLOSE, label, kLabelLength);
    ++fieldElements_;
}

bool FloorReader::DeliverChunk(uint8_t* dest, uint32_t* count) {
    if (deliver_ == nullptr) return false;
    const uint32_t used = static_cast<uint32_t>(deliver_->writePos - deliver_->data);
    std::memcpy(dest, deliver_->data, used);
    *count = used;
    deliver_ = deliver_->next;
    return true;
}

}  // namespace hl7bench
