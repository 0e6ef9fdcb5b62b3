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
#include "report.h"

namespace hl7dump {

namespace {

void AppendNumber(uint64_t value, std::string& out) {
    char digits[20];
    size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(digits + n, sizeof digits - n);
}

void AppendRecord(const hl7host::RecordView& record, std::string& out) {
    out += "  @";
    AppendNumber(record.offset, out);
    out += ' ';
    auto length = [&]() {
        out += " len=";
        AppendNumber(record.length, out);
    };
    if (!record.known) {
        // A kind the record format does not define, passed over by its length.
        out += "kind ";
        AppendNumber(record.kind, out);
        length();
        out += " (unknown kind, skipped)\n";
        return;
    }
    switch (record.kind) {
        case TOKEN_ELEMENT:
            out += "TOKEN_ELEMENT";
            length();
            out += record.flag == HL7_ELEMENT_OPEN ? " open " : " close ";
            hl7host::AppendQuoted(out, record.bytes, record.size);
            break;
        case TOKEN_TEXT:
            out += "TOKEN_TEXT";
            length();
            out += " n=";
            AppendNumber(record.size, out);
            out += ' ';
            hl7host::AppendQuoted(out, record.bytes, record.size);
            break;
        case TOKEN_MARK:
            out += "TOKEN_MARK";
            length();
            out += " value=";
            AppendNumber(record.flag, out);
            break;
        default:  // TOKEN_CHARSET
            out += "TOKEN_CHARSET";
            length();
            out += " code=";
            AppendNumber(record.charset, out);
            out += ' ';
            out += hl7host::CharsetName(static_cast<int>(record.charset));
            break;
    }
    out += '\n';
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
        std::string& out = body.Text();
        out += "chunk ";
        AppendNumber(index, out);
        out += ": ";
        AppendNumber(bytes, out);
        out += " bytes, progress " + std::to_string(progress) + "\n";
    }

    void Record(const hl7host::RecordView& record, Spool& body) override {
        if (sections_.elements) AppendRecord(record, body.Text());
    }

    void End(const DocumentEnd& end, DocumentDecoders&, std::string& head, Spool& body) override {
        head = "File: " + display_ + " (";
        AppendNumber(end.bytes, head);
        head += " bytes read, chunk size " + std::to_string(chunkSize_) + ")\n";
        std::string& out = body.Text();
        if (sections_.elements && chunks_ == 0) out += "no chunks\n";
        if (sections_.properties) {
            out += std::string("properties: ") + hl7host::ResultName(end.propertiesResult);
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
                hl7host::AppendQuoted(out, entry.key, std::strlen(entry.key));
                if (HasValue(entry)) {
                    out += " = ";
                    hl7host::AppendQuoted(out, entry.value, std::strlen(entry.value));
                } else {
                    out += " (no value)";
                }
                out += '\n';
            }
        }
        if (sections_.charset) {
            out += "charset: " + std::to_string(end.charset) + ' ' +
                   hl7host::CharsetName(end.charset) + "\n";
        }
    }

private:
    Sections sections_;
    std::string display_;
    int32_t chunkSize_ = 0;
    size_t chunks_ = 0;
};

class RecordsFormatter : public Formatter {
public:
    explicit RecordsFormatter(Sections sections) : sections_(sections) {}
    std::string Separator() const override { return "\n"; }
    bool WantsRecords() const override { return sections_.elements; }
    bool WantsSegments() const override { return false; }
    std::unique_ptr<DocumentFormatter> NewDocument() const override {
        return std::make_unique<RecordsDocument>(sections_);
    }

private:
    Sections sections_;
};

}  // namespace

std::unique_ptr<Formatter> MakeRecordsFormatter(Sections sections) {
    return std::make_unique<RecordsFormatter>(sections);
}

}  // namespace hl7dump
