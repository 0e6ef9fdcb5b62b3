// Token record decoding, written from the record format alone:
//
//   offset 0  kind (u8)
//   offset 1  record length (u32 little-endian), counting the whole record
//   offset 5  payload
//     TOKEN_TEXT     u32 n, n text bytes              length n + 9
//     TOKEN_MARK     u8 mark value                    length 6
//     TOKEN_CHARSET  u32 character-set code           length 9
//     TOKEN_ELEMENT  u8 flag (1 open, 0 close), u32 n, n name bytes
//                                                     length n + 10
//
// Records are packed with no padding and never cross from one chunk into the
// next. Integers are read byte by byte so that neither the host's byte order
// nor its alignment rules matter.
#include "hostkit/token_decoder.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "hl7reader/host_abi.h"

namespace hostkit {

namespace {

// Each byte is widened to uint32_t before its shift, since a plain int could overflow when a top
// byte of 0x80 or more moves up by 24. Bytes 09 01 00 00 give 9 + 256 = 265.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns false in every case, so a caller can report and leave in one statement. A null error
// drops the message but not the failure.
bool Fail(std::string* error, size_t chunk, size_t offset, const std::string& what) {
    if (error != nullptr) {
        char where[64];
        // With two 20-digit numbers the prefix takes 56 characters and its terminator, so 64 bytes
        // hold it.
        std::snprintf(where, sizeof where, "chunk %zu offset %zu: ", chunk, offset);
        *error = where + what;
    }
    return false;
}

std::string Number(uint64_t value) { return std::to_string(value); }


}  // namespace

// Writes without a bound and adds no terminating zero: out must have room for four characters per
// input byte plus the two quotes. The end of the written text is returned so the caller can work
// out its length.
char* WriteQuoted(char* out, const char* bytes, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    *out++ = '"';
    size_t i = 0;
    while (i < size) {
        // Bytes from 0x80 up end a run whether char is signed or not: as negative values they fail
        // the lower test, as large ones the upper. They go out as hex, so a line feed becomes
        // \x0A.
        size_t run = i;  // printable ASCII other than \\ and " goes over in one copy
        while (run < size && bytes[run] >= 0x20 && bytes[run] < 0x7F && bytes[run] != '\\' &&
               bytes[run] != '"')
            ++run;
        std::memcpy(out, bytes + i, run - i);
        out += run - i;
        if (run == size) break;
        const unsigned char c = static_cast<unsigned char>(bytes[run]);
        *out++ = '\\';
        if (c == '\\' || c == '"') {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        }
        i = run + 1;
    }
    *out++ = '"';
    return out;
}

// Grows the string to the worst case first, lets WriteQuoted fill it in place, then cuts it back
// to what was written. What out already held stays in front.
void AppendQuoted(std::string& out, const char* bytes, size_t size) {
    const size_t start = out.size();
    out.resize(start + QuotedRoom(size));
    char* end = WriteQuoted(&out[start], bytes, size);
    out.resize(static_cast<size_t>(end - out.data()));
}

// Decodes the one record at offset and moves offset past it only on success, so after a failure it
// still points at the bad record. The caller must keep offset no greater than size, or the
// subtraction below wraps.
bool NextRecordChecked(const uint8_t* data, size_t size, size_t chunkIndex, size_t& offset,
                       RecordView& record, std::string* error) {
    const size_t left = size - offset;
    if (left < HL7_RECORD_HEADER_SIZE)
        return Fail(error, chunkIndex, offset,
                    "record header cut by the chunk end (" + Number(left) + " bytes left)");
    const uint8_t* p = data + offset;
    record = RecordView();
    record.kind = p[0];
    record.length = ReadU32(p + 1);
    record.offset = offset;

    // The smallest length each kind allows; fixed-size kinds must match it.
    uint32_t minimum = HL7_RECORD_HEADER_SIZE;
    bool fixed = false;
    switch (record.kind) {
        case TOKEN_TEXT: minimum = HL7_TEXT_RECORD_OVERHEAD; break;
        case TOKEN_MARK: minimum = HL7_MARK_RECORD_SIZE; fixed = true; break;
        case TOKEN_CHARSET: minimum = HL7_CHARSET_RECORD_SIZE; fixed = true; break;
        case TOKEN_ELEMENT: minimum = HL7_ELEMENT_RECORD_OVERHEAD; break;
        // An unknown kind is not an error here: its length is still checked against the header
        // size and the chunk, so it can be stepped over, and the caller decides what to do with
        // it.
        default: record.known = false; break;
    }
    if (fixed ? record.length != minimum : record.length < minimum)
        return Fail(error, chunkIndex, offset,
                    "kind " + Number(record.kind) + " with record length " +
                        Number(record.length));
    // Compared with the bytes left rather than by adding length to offset, so no sum can overflow.
    if (record.length > left)
        return Fail(error, chunkIndex, offset,
                    "record of " + Number(record.length) + " bytes crosses the chunk end (" +
                        Number(left) + " bytes left)");

    // The record lies wholly inside the chunk from here on.
    switch (record.kind) {
        case TOKEN_TEXT: {
            const uint32_t n = ReadU32(p + 5);
            // The inner count must agree exactly with the record length: 3 text bytes need a
            // length of 12. The sum is made in 64 bits, so a huge n cannot wrap round to a small
            // number.
            if (static_cast<uint64_t>(n) + HL7_TEXT_RECORD_OVERHEAD != record.length)
                return Fail(error, chunkIndex, offset,
                            "text of " + Number(n) + " bytes in a record of length " +
                                Number(record.length));
            // Points into the chunk, with no copy and no terminating zero, so the view is good
            // only while the chunk's memory is.
            record.bytes = reinterpret_cast<const char*>(p + 9);
            record.size = n;
            break;
        }
        case TOKEN_MARK:
            // Marks share the flag field with elements; the value is passed on unchecked.
            record.flag = p[5];
            break;
        case TOKEN_CHARSET:
            record.charset = ReadU32(p + 5);
            break;
        case TOKEN_ELEMENT: {
            record.flag = p[5];
            if (record.flag != HL7_ELEMENT_OPEN && record.flag != HL7_ELEMENT_CLOSE)
                return Fail(error, chunkIndex, offset, "element flag " + Number(record.flag));
            const uint32_t n = ReadU32(p + 6);
            if (static_cast<uint64_t>(n) + HL7_ELEMENT_RECORD_OVERHEAD != record.length)
                return Fail(error, chunkIndex, offset,
                            "element name of " + Number(n) + " bytes in a record of length " +
                                Number(record.length));
            // The name follows the 5 header bytes, the flag byte and the 4 bytes of n.
            record.bytes = reinterpret_cast<const char*>(p + 10);
            record.size = n;
            break;
        }
        default:
            break;
    }
    offset += record.length;
    return true;
}

// Appends to out without clearing it, so chunks can be decoded one after another into one list. On
// failure the records decoded before the bad one stay in out. An empty chunk succeeds and adds
// nothing.
bool DecodeChunk(const uint8_t* data, size_t size, size_t chunkIndex,
                 std::vector<TokenRecord>& out, std::string* error) {
    size_t offset = 0;
    RecordView view;
    while (offset < size) {
        if (!NextRecord(data, size, chunkIndex, offset, view, error)) return false;
        // Stricter than NextRecordChecked, which lets unknown kinds pass. The message uses
        // view.offset because offset has already moved past the record.
        if (!view.known)
            return Fail(error, chunkIndex, view.offset, "unknown record kind " + Number(view.kind));
        TokenRecord record;
        record.kind = view.kind;
        record.length = view.length;
        record.offset = view.offset;
        record.chunk = chunkIndex;
        record.flag = view.flag;
        record.charset = view.charset;
        // Copied, so the record outlives the chunk. Marks and character sets carry no bytes and
        // leave the string empty.
        if (view.bytes != nullptr) record.bytes.assign(view.bytes, view.size);
        out.push_back(std::move(record));
    }
    return true;
}

// Rebuilds the element tree with a stack of open elements. For open a, open b, text, close b,
// close a, the text goes to b, b moves into a's children, and a moves into doc.elements. On
// failure doc keeps whatever was finished by then.
bool BuildDocument(const std::vector<TokenRecord>& records, Document& doc, std::string* error) {
    doc = Document();
    std::vector<Element> open;  // the elements not yet closed, outermost first
    auto fail = [&](const TokenRecord& r, const std::string& what) {
        return Fail(error, r.chunk, r.offset, what);
    };
    for (const TokenRecord& r : records) {
        switch (r.kind) {
            case TOKEN_ELEMENT:
                if (r.flag == HL7_ELEMENT_OPEN) {
                    Element element;
                    element.name = r.bytes;
                    open.push_back(std::move(element));
                    break;
                }
                if (open.empty()) return fail(r, "close of \"" + r.bytes + "\" with no element open");
                // Only the innermost open element may be closed, which rules out overlapping
                // elements.
                if (open.back().name != r.bytes)
                    return fail(r, "close of \"" + r.bytes + "\" while \"" + open.back().name +
                                       "\" is open");
                {
                    // Taken off the stack before it is stored, because the new top, if there is
                    // one, is its parent.
                    Element done = std::move(open.back());
                    open.pop_back();
                    (open.empty() ? doc.elements : open.back().children).push_back(std::move(done));
                }
                break;
            case TOKEN_TEXT:
                if (open.empty()) return fail(r, "text outside every element");
                // Text records of one element are joined into one string, so where the text stood
                // relative to child elements is not kept.
                open.back().text += r.bytes;
                // Set even for a text record of zero bytes, which the string alone could not tell
                // from no text at all.
                open.back().hasText = true;
                break;
            case TOKEN_MARK:
                if (open.empty()) return fail(r, "mark outside every element");
                open.back().marks.push_back(r.flag);
                break;
            case TOKEN_CHARSET:
                doc.charsets.push_back(r.charset);
                // Counts the outermost elements finished so far: after two of them the position is
                // 2, also when a third is still open.
                doc.charsetPositions.push_back(doc.elements.size());
                break;
            default:
                return fail(r, "unknown record kind " + Number(r.kind));
        }
    }
    // No single record is at fault here, so the message names the innermost open element instead
    // of a chunk and offset.
    if (!open.empty()) {
        if (error != nullptr) *error = "element \"" + open.back().name + "\" never closed";
        return false;
    }
    return true;
}

// Gives one line per record and checks no nesting, so it can also show a list that BuildDocument
// rejects. Quoting escapes line feeds, which keeps each record on its own line.
std::string DescribeRecords(const std::vector<TokenRecord>& records) {
    std::string out;
    for (const TokenRecord& r : records) {
        switch (r.kind) {
            case TOKEN_ELEMENT:
                out += r.flag == HL7_ELEMENT_OPEN ? "ELEMENT open " : "ELEMENT close ";
                AppendQuoted(out, r.bytes);
                break;
            case TOKEN_TEXT:
                out += "TEXT ";
                AppendQuoted(out, r.bytes);
                break;
            case TOKEN_MARK:
                out += "MARK " + Number(r.flag);
                break;
            case TOKEN_CHARSET:
                out += "CHARSET " + Number(r.charset);
                break;
            default:
                out += "KIND " + Number(r.kind) + " length " + Number(r.length);
                break;
        }
        out += '\n';
    }
    return out;
}

}  // namespace hostkit
