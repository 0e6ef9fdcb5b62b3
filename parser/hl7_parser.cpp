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
    HeapPtr<CStreamBuffer> input(HeapNew<CStreamBuffer>(stream_));
    HeapPtr<CTokenWriter> writer(HeapNew<CTokenWriter>(services_));
    struct Kind {
        const char* id;
        HeapPtr<CBaseSegment> handler;
    } kinds[] = {
        {"FHS", HeapPtr<CBaseSegment>(HeapNew<CFHS>())}, {"MSH", HeapPtr<CBaseSegment>(HeapNew<CMSH>())},
        {"PID", HeapPtr<CBaseSegment>(HeapNew<CPID>())}, {"DG1", HeapPtr<CBaseSegment>(HeapNew<CDG1>())},
        {"NK1", HeapPtr<CBaseSegment>(HeapNew<CNK1>())}, {"IN1", HeapPtr<CBaseSegment>(HeapNew<CIN1>())},
        {"NTE", HeapPtr<CBaseSegment>(HeapNew<CNTE>())}, {"OBX", HeapPtr<CBaseSegment>(HeapNew<COBX>())},
        {"ORC", HeapPtr<CBaseSegment>(HeapNew<CORC>())}, {"FT1", HeapPtr<CBaseSegment>(HeapNew<CFT1>())},
        {"GT1", HeapPtr<CBaseSegment>(HeapNew<CGT1>())},
    };
    if (!input || !writer) return READER_ERR_NOMEM;
    for (const Kind& kind : kinds) {
        if (!kind.handler) return READER_ERR_NOMEM;
    }
    input_ = std::move(input);
    writer_ = std::move(writer);

    if (input_->Fill() == 0) return READER_ERR_NODATA;
    // Editors often save a UTF-8 byte-order mark; without this the first MSH
    // (separator, encoding characters, character set) would be lost.
    input_->SkipByteOrderMark();

    for (Kind& kind : kinds) registry_.Register(kind.id, std::move(kind.handler));
    return READER_OK;
}

void CHL7Parser::Parse(int32_t chunkSize) {
    parsed_ = true;
    if (!input_ || !writer_) return;

    writer_->SetChunkSize(chunkSize);
    CStreamBuffer& input = *input_;
    while (!input.AtEnd()) {
        // Blank lines, leading blanks and the MLLP block bytes around a
        // captured message.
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
    // No property is stored after the parse.
    properties_.Seal();
}

void CHL7Parser::NextChunk(uint8_t** cursor, uint32_t* count, int32_t* progress) {
    if (writer_) writer_->DeliverChunk(cursor, count, progress);
}

bool CHL7Parser::OutOfMemory() const { return propertiesLost_ || (writer_ && writer_->LostRecords()); }

bool CHL7Parser::TakeChunkFailure() {
    if (chunkFailureReported_ || !OutOfMemory()) return false;
    chunkFailureReported_ = true;
    return true;
}

bool CHL7Parser::TakeExportFailure() {
    if (exportFailureReported_ || !OutOfMemory()) return false;
    exportFailureReported_ = true;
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
    if (propertiesLost_) return;
    if (!properties_.Set(key, value)) propertiesLost_ = true;
}

int32_t CHL7Parser::ExportProperties(void* record) { return exporter_.Export(properties_, record); }

void CHL7Parser::FreeProperties(void* record) { exporter_.Free(record); }

}  // namespace hl7
