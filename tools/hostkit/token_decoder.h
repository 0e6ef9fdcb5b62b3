// Parses delivered chunks back into token records, written from the record
// format alone (never from the module's writer), and rejects bad framing: an
// unknown kind, a length that does not match its kind or payload, a record
// that crosses the end of its chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hl7reader/host_abi.h"

namespace hostkit {

struct TokenRecord {
    uint8_t kind = 0;
    uint32_t length = 0;       // the record's own length field
    size_t offset = 0;         // within its chunk
    size_t chunk = 0;          // index of the chunk it came from
    uint8_t flag = 0;          // element: 1 open, 0 close; mark: the value
    uint32_t charset = 0;      // TOKEN_CHARSET
    std::string bytes;         // element name or text
};

// One record read in place from a chunk: name and text point into the chunk,
// so walking a stream this way copies nothing.
struct RecordView {
    uint8_t kind = 0;
    uint32_t length = 0;           // the record's own length field
    size_t offset = 0;             // within its chunk
    uint8_t flag = 0;              // element: 1 open, 0 close; mark: the value
    uint32_t charset = 0;          // TOKEN_CHARSET
    const char* bytes = nullptr;   // element name or text
    uint32_t size = 0;             // their byte count
    bool known = true;             // false for a kind the record format does not define
};

// Reads the record at offset in a chunk of size bytes and moves offset past
// it; false with a message on bad framing (a header or record cut by the
// chunk end, a length below the header or wrong for its kind, a bad element
// flag). A record of a kind the format does not define is read by its length
// alone and comes back with known false, so that a host can skip it.
bool NextRecordChecked(const uint8_t* data, size_t size, size_t chunkIndex, size_t& offset,
                       RecordView& record, std::string* error);

namespace detail {
inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace detail

// The well-formed records of the four kinds are read here, inline, the
// kinds tried in the order of how often a document has them; anything else
// (another kind, a broken record) goes through NextRecordChecked, by way of
// copies, so that a caller's record and offset need not live in memory.
// What this buys is in docs/benchmarks.md (section 7).
inline bool NextRecord(const uint8_t* data, size_t size, size_t chunkIndex, size_t& offset,
                       RecordView& record, std::string* error) {
    const size_t left = size - offset;
    if (left >= 10) {
        const uint8_t* p = data + offset;
        const uint32_t length = detail::LoadU32(p + 1);
        if (length <= left) {
            const uint8_t kind = p[0];
            bool ok = false;
            if (kind == TOKEN_ELEMENT) {
                record.flag = p[5];
                record.size = detail::LoadU32(p + 6);
                record.bytes = reinterpret_cast<const char*>(p + 10);
                ok = p[5] <= HL7_ELEMENT_OPEN &&
                     static_cast<uint64_t>(record.size) + HL7_ELEMENT_RECORD_OVERHEAD == length;
            } else if (kind == TOKEN_TEXT) {
                record.size = detail::LoadU32(p + 5);
                record.bytes = reinterpret_cast<const char*>(p + 9);
                ok = static_cast<uint64_t>(record.size) + HL7_TEXT_RECORD_OVERHEAD == length;
            } else if (kind == TOKEN_MARK) {
                record.flag = p[5];
                record.size = 0;
                record.bytes = nullptr;
                ok = length == HL7_MARK_RECORD_SIZE;
            } else if (kind == TOKEN_CHARSET) {
                record.charset = detail::LoadU32(p + 5);
                record.size = 0;
                record.bytes = nullptr;
                ok = length == HL7_CHARSET_RECORD_SIZE;
            }
            if (ok) {
                record.kind = kind;
                record.length = length;
                record.offset = offset;
                record.known = true;
                offset += length;
                return true;
            }
        }
    }
    RecordView checked;
    size_t next = offset;
    const bool ok = NextRecordChecked(data, size, chunkIndex, next, checked, error);
    record = checked;
    offset = next;
    return ok;
}

// Appends the records of one chunk; false with a message on bad framing or
// on a record of unknown kind, which the module never writes (the records
// before the bad one stay appended). An empty chunk holds no records and is
// valid.
bool DecodeChunk(const uint8_t* data, size_t size, size_t chunkIndex,
                 std::vector<TokenRecord>& out, std::string* error);

// One element of the document tree rebuilt from the records: consecutive text
// records inside an element are joined into its text (a text split across
// chunks comes back whole). Marks written directly inside the element are
// kept in order in marks.
struct Element {
    std::string name;
    std::string text;
    bool hasText = false;
    std::vector<uint8_t> marks;
    std::vector<Element> children;
};

struct Document {
    std::vector<Element> elements;   // top level, in order
    std::vector<uint32_t> charsets;  // TOKEN_CHARSET codes, in order
    // Number of top-level elements completed before each charset record; an
    // element still open (the MSH that holds the record) is not counted.
    std::vector<size_t> charsetPositions;
};

// Builds the tree; false on unbalanced open/close, mismatched names, or a
// text or mark record outside every element.
bool BuildDocument(const std::vector<TokenRecord>& records, Document& doc, std::string* error);

// Appends bytes in double quotes with \\, \" and \xHH escapes, so that any
// byte is visible and the result is plain ASCII.
void AppendQuoted(std::string& out, const char* bytes, size_t size);
// The same into room of at least QuotedRoom(size) bytes at out; returns the
// end of what was written.
inline size_t QuotedRoom(size_t size) { return 4 * size + 2; }
char* WriteQuoted(char* out, const char* bytes, size_t size);
inline void AppendQuoted(std::string& out, const std::string& bytes) {
    AppendQuoted(out, bytes.data(), bytes.size());
}

// Canonical one-line-per-record listing, for comparing two streams:
//   ELEMENT open "MSH" / ELEMENT close "MSH" / MARK 0 / CHARSET 53 / TEXT "..."
// Names and texts are quoted with \\, \" and \xHH for every byte outside
// printable ASCII. Chunk indexes and offsets are left out: two streams compare
// equal when their records do, whichever chunks the records sit in.
std::string DescribeRecords(const std::vector<TokenRecord>& records);

}  // namespace hostkit
