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
#include <string>

#include "hl7reader/host_abi.h"
#include "hostkit/module_loader.h"
#include "report.h"

namespace hl7dump {

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

void AppendRecord(const hl7host::TokenRecord& record, std::string& out) {
    out += "  @" + Number(record.offset) + ' ';
    const std::string length = " len=" + Number(record.length);
    switch (record.kind) {
        case TOKEN_ELEMENT:
            out += "TOKEN_ELEMENT" + length +
                   (record.flag == HL7_ELEMENT_OPEN ? " open " : " close ");
            hl7host::AppendQuoted(out, record.bytes);
            break;
        case TOKEN_TEXT:
            out += "TOKEN_TEXT" + length + " n=" + Number(record.bytes.size()) + ' ';
            hl7host::AppendQuoted(out, record.bytes);
            break;
        case TOKEN_MARK:
            out += "TOKEN_MARK" + length + " value=" + Number(record.flag);
            break;
        case TOKEN_CHARSET:
            out += "TOKEN_CHARSET" + length + " code=" + Number(record.charset) + ' ' +
                   hl7host::CharsetName(static_cast<int>(record.charset));
            break;
        default:  // the decoder accepts no other kind
            out += "kind " + Number(record.kind) + length;
            break;
    }
    out += '\n';
}

class RecordsFormatter : public Formatter {
public:
    explicit RecordsFormatter(Sections sections) : sections_(sections) {}

    std::string Separator() const override { return "\n"; }

    std::string Format(const DocumentReport& report) const override {
        std::string out = "File: " + report.display + " (" + Number(report.bytes) +
                          " bytes read, chunk size " + Number(report.chunkSize) + ")\n";
        if (sections_.elements) {
            size_t next = 0;  // the first record of the chunk being listed
            for (size_t chunk = 0; chunk < report.chunks.size(); ++chunk) {
                out += "chunk " + Number(chunk) + ": " + Number(report.chunks[chunk].bytes) +
                       " bytes, progress " + std::to_string(report.chunks[chunk].progress) + "\n";
                while (next < report.records.size() && report.records[next].chunk == chunk) {
                    AppendRecord(report.records[next++], out);
                }
            }
            if (report.chunks.empty()) out += "no chunks\n";
        }
        if (sections_.properties) {
            out += std::string("properties: ") + hl7host::ResultName(report.propertiesResult);
            if (report.propertiesResult == READER_ERR_INVALID) {
                out += " (no properties)\n";
            } else {
                out += ", " + Number(report.properties.size()) + " entries\n";
            }
            for (const Property& property : report.properties) {
                out += "  ";
                hl7host::AppendQuoted(out, property.key);
                if (property.hasValue) {
                    out += " = ";
                    hl7host::AppendQuoted(out, property.value);
                } else {
                    out += " (no value)";
                }
                out += '\n';
            }
        }
        if (sections_.charset) {
            out += "charset: " + std::to_string(report.charset) + ' ' +
                   hl7host::CharsetName(report.charset) + "\n";
        }
        return out;
    }

private:
    Sections sections_;
};

}  // namespace

std::unique_ptr<Formatter> MakeRecordsFormatter(Sections sections) {
    return std::make_unique<RecordsFormatter>(sections);
}

}  // namespace hl7dump
