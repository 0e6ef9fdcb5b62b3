#include "parser/hl7_parser.h"

#include <utility>

#include "segments/handlers.h"

namespace hl7 {

CHL7Parser::CHL7Parser(CHostServices services, CHostStream stream)
    : services_(services), stream_(stream), exporter_(services) {}

// Members go in reverse order: the writer first (its chunks return to the
// host), then the input window, then the handlers in registry order, then
// the property map.
CHL7Parser::~CHL7Parser() = default;

int32_t CHL7Parser::Open() {
    // Everything is allocated before the first read, so running out of
    // memory here leaves the stream unread and a later open can start over.
    auto input = std::make_unique<CStreamBuffer>(stream_);
    auto writer = std::make_unique<CTokenWriter>(services_);
    struct Kind {
        const char* id;
        std::unique_ptr<CBaseSegment> handler;
    } kinds[] = {
        {"FHS", std::make_unique<CFHS>()}, {"MSH", std::make_unique<CMSH>()},
        {"PID", std::make_unique<CPID>()}, {"DG1", std::make_unique<CDG1>()},
        {"NK1", std::make_unique<CNK1>()}, {"IN1", std::make_unique<CIN1>()},
        {"NTE", std::make_unique<CNTE>()}, {"OBX", std::make_unique<COBX>()},
        {"ORC", std::make_unique<CORC>()}, {"FT1", std::make_unique<CFT1>()},
        {"GT1", std::make_unique<CGT1>()},
    };
    input_ = std::move(input);
    writer_ = std::move(writer);

    if (input_->Fill() == 0) return READER_ERR_NODATA;
    // Editors often save a UTF-8 byte-order mark; without this the first MSH
    // (separator, encoding characters, character set) would be lost.
    input_->SkipByteOrderMark();

    for (Kind& kind : kinds) registry_.Register(kind.id, std::move(kind.handler));
    return READER_OK;
}

int32_t CHL7Parser::Parse(int32_t chunkSize) {
    // Marked parsed on every way out, a failed (out of memory) parse too.
    struct MarkParsed {
        bool& parsed;
        ~MarkParsed() { parsed = true; }
    } mark{parsed_};
    if (!input_ || !writer_) return READER_OK;

    writer_->SetChunkSize(chunkSize);
    CStreamBuffer& input = *input_;
    while (!input.AtEnd()) {
        input.SkipBlank();
        char id[4] = {0, 0, 0, 0};
        uint32_t count = 0;
        // A line that ends at or before its third byte is dropped; the next
        // SkipBlank passes over its line end.
        if (!input.ReadCount(id, 3, count)) continue;
        if (count < 3) {
            input.SkipLine();
            continue;
        }
        if (CBaseSegment* handler = registry_.Find(id)) {
            handler->Render(*this, input, *writer_);
        } else {
            input.SkipLine();
        }
    }
    return READER_OK;
}

void CHL7Parser::NextChunk(uint8_t** cursor, uint32_t* count, int32_t* progress) {
    if (writer_) writer_->DeliverChunk(cursor, count, progress);
}

bool CHL7Parser::TakeLostRecords() {
    if (lostRecordsReported_ || !(writer_ && writer_->LostRecords())) return false;
    lostRecordsReported_ = true;
    return true;
}

void CHL7Parser::SetEncodingCharacters(char component, char repetition, char escape,
                                       char subcomponent) {
    encoding_ = EncodingCharacters{component, repetition, escape, subcomponent};
}

void CHL7Parser::ResetHandlers() {
    for (int i = 0; i < registry_.Size(); ++i) {
        if (CBaseSegment* handler = registry_.At(i)) handler->Reset();
    }
}

void CHL7Parser::SetProperty(std::string_view key, std::string_view value) {
    properties_.Set(key, value);
}

int32_t CHL7Parser::ExportProperties(void* record) { return exporter_.Export(properties_, record); }

void CHL7Parser::FreeProperties(void* record) { exporter_.Free(record); }

}  // namespace hl7
