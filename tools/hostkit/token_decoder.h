// Parses delivered chunks back into token records, written from the record
// format alone (never from the module's writer), and rejects bad framing: an
// unknown kind, a length that does not match its kind or payload, a record
// that crosses the end of its chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hl7host {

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
bool NextRecord(const uint8_t* data, size_t size, size_t chunkIndex, size_t& offset,
                RecordView& record, std::string* error);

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
inline void AppendQuoted(std::string& out, const std::string& bytes) {
    AppendQuoted(out, bytes.data(), bytes.size());
}

// Canonical one-line-per-record listing, for comparing two streams:
//   ELEMENT open "MSH" / ELEMENT close "MSH" / MARK 0 / CHARSET 53 / TEXT "..."
// Names and texts are quoted with \\, \" and \xHH for every byte outside
// printable ASCII. Chunk indexes and offsets are left out: two streams compare
// equal when their records do, whichever chunks the records sit in.
std::string DescribeRecords(const std::vector<TokenRecord>& records);

}  // namespace hl7host
