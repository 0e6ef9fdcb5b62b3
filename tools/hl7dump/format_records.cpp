// --format records: the token stream exactly as the module handed it over,
// for host integrators. Chunk by chunk, with the byte count and progress that
// ReaderNextChunk stored, then every record at its offset within the chunk:
//
//   File: obx.hl7 (17 bytes read, chunk size 64)
//   chunk 0: 51 bytes, progress 33
//     @0 TOKEN_ELEMENT len=13 open "OBX"
//     @13 TOKEN_ELEMENT len=22 open "Set ID - OBX"
//     @35 TOKEN_MARK len=6 value=0
//     @41 TOKEN_TEXT len=10 n=1 "1"
//   ...
//   properties: READER_OK, 4 entries
//     "MSH--Message Type" = "ORU R01"
//   charset: 7 CHARSET_ASCII
//
// Names, texts, keys and values are shown as raw bytes, not decoded: printable
// ASCII as it is, backslash and double quote escaped, every other byte as
// \xHH.
#include <cstring>
#include <string>

#include "hl7reader/host_abi.h"
#include "hostkit/module_loader.h"
#include "hostkit/plain_run.h"
#include "formatter.h"

namespace hl7dump {

namespace {

// Pieces written into room reserved at the end of the output, so that a
// record costs one size check rather than one per piece.
char* Put(char* p, const char* text, size_t size) { return hostkit::CopyBytes(p, text, size); }
template <size_t N>
char* Put(char* p, const char (&text)[N]) {
    return Put(p, text, N - 1);
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of a number of five digits or more, from the last pair back.
char* PutLongNumber(char* p, uint64_t value) {
    size_t digits = 5;
    for (uint64_t rest = value / 100000; rest != 0; rest /= 10) ++digits;
    char* end = p + digits;
    char* q = end;
    while (value >= 100) {
        const size_t pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        q -= 2;
        q[0] = kPairs[pair];
        q[1] = kPairs[pair + 1];
    }
    if (value >= 10) {
        q -= 2;
        q[0] = kPairs[value * 2];
        q[1] = kPairs[value * 2 + 1];
    } else {
        *--q = static_cast<char>('0' + value);
    }
    return end;
}

// Decimal digits. The numbers of a record line (an offset in a chunk of the
// usual size, a length, a mark) have at most four digits: those are written
// in place, in pairs.
inline char* PutNumber(char* p, uint64_t value) {
    if (value < 10) {
        *p = static_cast<char>('0' + value);
        return p + 1;
    }
    if (value < 100) {
        std::memcpy(p, kPairs + value * 2, 2);
        return p + 2;
    }
    if (value < 10000) {
        const auto v = static_cast<uint32_t>(value);
        const uint32_t high = v * 5243 >> 19;  // v / 100 for every v below 43699
        const uint32_t low = v - high * 100;
        if (v < 1000) {
            *p = kPairs[high * 2 + 1];
            std::memcpy(p + 1, kPairs + low * 2, 2);
            return p + 3;
        }
        std::memcpy(p, kPairs + high * 2, 2);
        std::memcpy(p + 2, kPairs + low * 2, 2);
        return p + 4;
    }
    return PutLongNumber(p, value);
}

void AppendNumber(uint64_t value, std::string& out) {
    char digits[20];
    out.append(digits, static_cast<size_t>(PutNumber(digits, value) - digits));
}

// PutQuoted from byte i on, where the first run ended at a byte that needs
// an escape.
char* PutQuotedRest(char* p, const char* bytes, size_t size, size_t i) {
    static const char kHex[] = "0123456789ABCDEF";
    for (;;) {
        const size_t run = hostkit::PlainRunPadded<'\\', '"'>(bytes + i, size - i);
        p = hostkit::CopyPadded(p, bytes + i, run);
        i += run;
        if (i == size) break;
        const unsigned char c = static_cast<unsigned char>(bytes[i++]);
        *p++ = '\\';
        if (c == '\\' || c == '"') {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = 'x';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xF];
        }
    }
    *p++ = '"';
    return p;
}

// The bytes in double quotes, as the host kit's quoting writes them
// (hostkit::WriteQuoted), into room of hostkit::QuotedRoom(size) and 16
// bytes more: the runs of printable ASCII other than \ and " found a block
// at a time and copied as whole blocks. The usual name or text needs no
// escape and goes over in one run, in place.
inline char* PutQuoted(char* p, const char* bytes, size_t size) {
    *p++ = '"';
    const size_t run = hostkit::PlainRunPadded<'\\', '"'>(bytes, size);
    p = hostkit::CopyPadded(p, bytes, run);
    if (run != size) return PutQuotedRest(p, bytes, size, run);
    *p++ = '"';
    return p;
}

// One record's line. The longest fixed part (an unknown kind's line) is
// under 128 bytes.
void PutRecord(const hostkit::RecordView& record, SpoolWriter& out) {
    out.Ensure(128 + hostkit::QuotedRoom(record.size));
    char*& p = out.Cursor();
    p = Put(p, "  @");
    p = PutNumber(p, record.offset);
    *p++ = ' ';
    auto length = [&]() {
        p = Put(p, " len=");
        p = PutNumber(p, record.length);
    };
    if (!record.known) {
        // A kind the record format does not define, passed over by its length.
        p = Put(p, "kind ");
        p = PutNumber(p, record.kind);
        length();
        p = Put(p, " (unknown kind, skipped)\n");
        return;
    }
    switch (record.kind) {
        case TOKEN_ELEMENT:
            p = Put(p, "TOKEN_ELEMENT");
            length();
            if (record.flag == HL7_ELEMENT_OPEN) {
                p = Put(p, " open ");
            } else {
                p = Put(p, " close ");
            }
            p = PutQuoted(p, record.bytes, record.size);
            break;
        case TOKEN_TEXT:
            p = Put(p, "TOKEN_TEXT");
            length();
            p = Put(p, " n=");
            p = PutNumber(p, record.size);
            *p++ = ' ';
            p = PutQuoted(p, record.bytes, record.size);
            break;
        case TOKEN_MARK:
            p = Put(p, "TOKEN_MARK");
            length();
            p = Put(p, " value=");
            p = PutNumber(p, record.flag);
            break;
        default:  // TOKEN_CHARSET
            p = Put(p, "TOKEN_CHARSET");
            length();
            p = Put(p, " code=");
            p = PutNumber(p, record.charset);
            *p++ = ' ';
            {
                const char* name = hostkit::CharsetName(static_cast<int>(record.charset));
                const size_t size = std::strlen(name);
                out.Ensure(size + 1);
                p = Put(p, name, size);
            }
            break;
    }
    *p++ = '\n';
}

class RecordsDocument : public DocumentFormatter {
public:
    explicit RecordsDocument(Sections sections) : sections_(sections) {}

    void Begin(const DocumentInfo& info, Spool&) override {
        display_ = info.display;
        chunkSize_ = info.chunkSize;
        chunks_ = 0;
    }

    void Chunk(size_t index, uint32_t bytes, int32_t progress, Spool& body) override {
        ++chunks_;
        if (!sections_.elements) return;
        SpoolWriter out(body);
        out.Ensure(96);
        char*& p = out.Cursor();
        p = Put(p, "chunk ");
        p = PutNumber(p, index);
        p = Put(p, ": ");
        p = PutNumber(p, bytes);
        p = Put(p, " bytes, progress ");
        if (progress < 0) *p++ = '-';
        p = PutNumber(p, progress < 0 ? 0u - static_cast<uint64_t>(progress) : static_cast<uint64_t>(progress));
        *p++ = '\n';
    }

    void Records(const uint8_t* data, uint32_t count, size_t index, Spool& body) override {
        if (!sections_.elements) return;
        SpoolWriter out(body);
        size_t offset = 0;
        hostkit::RecordView record;
        while (offset < count && hostkit::NextRecord(data, count, index, offset, record, nullptr))
            PutRecord(record, out);
    }

    void End(const DocumentEnd& end, DocumentDecoders&, std::string& head, Spool& body) override {
        head = "File: " + display_ + " (";
        AppendNumber(end.bytes, head);
        head += " bytes read, chunk size " + std::to_string(chunkSize_) + ")\n";
        std::string& out = tail_;
        out.clear();
        if (sections_.elements && chunks_ == 0) out += "no chunks\n";
        if (sections_.properties) {
            out += std::string("properties: ") + hostkit::ResultName(end.propertiesResult);
            const int32_t count = end.list != nullptr ? end.list->count : 0;
            if (end.propertiesResult == READER_ERR_INVALID) {
                out += " (no properties)\n";
            } else {
                out += ", ";
                AppendNumber(static_cast<uint64_t>(count), out);
                out += " entries\n";
            }
            for (int32_t i = 0; i < count; ++i) {
                const PropertyEntry& entry = end.list->entries[i];
                out += "  ";
                hostkit::AppendQuoted(out, entry.key, std::strlen(entry.key));
                if (HasValue(entry)) {
                    out += " = ";
                    hostkit::AppendQuoted(out, entry.value, std::strlen(entry.value));
                } else {
                    out += " (no value)";
                }
                out += '\n';
            }
        }
        if (sections_.charset) {
            out += "charset: " + std::to_string(end.charset) + ' ' +
                   hostkit::CharsetName(end.charset) + "\n";
        }
        body.Append(out);
    }

private:
    Sections sections_;
    std::string display_;
    int32_t chunkSize_ = 0;
    size_t chunks_ = 0;
    std::string tail_;  // what follows the last chunk
};

}  // namespace

Formatter RecordsFormat(Sections sections) {
    Formatter format = Formatter::Of<RecordsDocument>(sections);
    format.separator = "\n";
    format.wantsRecords = sections.elements;
    format.wantsStream = sections.elements;
    return format;
}

}  // namespace hl7dump
