// The floor: the least work the reader's design allows on a document, to
// put the module's throughput in proportion.
//
// What it does, and nothing more:
//  - reads the input through one 4096-byte window from the host stream,
//    refilling while the last read was a full window;
//  - finds every line's segment ID and, for the eleven kinds the reader
//    renders, every field delimiter (the MSH-1 separator included) with a
//    16-bytes-at-a-time scan; lines of other kinds are passed over to their
//    line end, FHS lines too;
//  - for every non-empty field that the kind's label table covers (MSH-3 to
//    MSH-21 and MSH-2 unless it is the four encoding characters; PID, NK1
//    1-39; NTE 1-4; DG1 1-21; IN1 1-53; OBX 1-19; FT1 1-31; ORC 1-30; GT1
//    1-57), copies its first 250 bytes into the current host chunk behind
//    the same four records the reader writes per field: element open with
//    the label, mark 0, text, element close; each segment is wrapped in an
//    element named by its ID;
//  - chunks are host allocations (a TokenChunk header and a data block of
//    the chunk size, two allocations per chunk), delivered one by one into
//    the host's buffer, and given back at the end.
//
// Left out, because the design asks for it but it is not the floor: field
// cleaning (component and subcomponent separators, escapes), the copy into a
// 251-byte field buffer (the floor copies straight from the window when a
// field lies inside it), document properties, the character set, the
// registry of handler objects. Labels are synthetic, 18 bytes each (e.g.
// "PID-05 Field Label"), close to the average length of the real ones.
#pragma once

#include <cstdint>

#include "hl7reader/host_abi.h"

namespace hl7bench {

class FloorReader {
public:
    static constexpr int32_t kWindowSize = HL7_READ_SIZE;
    static constexpr uint32_t kFieldCapacity = 250;

    FloorReader(HostServices* services, HostStream* stream, int32_t chunkSize);
    ~FloorReader();  // gives every chunk back
    FloorReader(const FloorReader&) = delete;
    FloorReader& operator=(const FloorReader&) = delete;

    // Reads the whole document and writes its records. False when the first
    // read returns nothing.
    bool Parse();

    // Copies the next chunk's used bytes to dest and stores their count;
    // false when every chunk has been delivered.
    bool DeliverChunk(uint8_t* dest, uint32_t* count);

    uint64_t SegmentElements() const { return segmentElements_; }
    uint64_t FieldElements() const { return fieldElements_; }
    uint64_t Chunks() const { return chunkCount_; }
    bool LostRecords() const { return lost_; }

    // A segment kind the floor renders, with its synthetic labels.
    struct Kind;

    // Builds the label tables; the constructor does it too, once per process.
    // Call it before a measured run to keep that one-time work out of it.
    static void PrepareLabels();

private:
    bool Refill();
    bool SkipBlank();
    void SkipLine();
    // Reads the next field up to the separator, CR, LF or the end of the
    // input; text/length give its first 250 bytes. True when a separator
    // ended it (another field follows).
    bool ReadField(const uint8_t** text, uint32_t* length);
    void RenderSegment(const Kind& kind);

    uint8_t* Reserve(uint32_t size);
    bool NewChunk();
    static uint8_t* PutElement(uint8_t* at, uint8_t flag, const char* name, uint32_t n);
    void WriteElement(uint8_t flag, const char* name, uint32_t n);
    void WriteField(const char* label, const uint8_t* text, uint32_t n);

    HostServices* services_;
    HostStream* stream_;
    int32_t chunkSize_;
    const uint8_t* cursor_ = nullptr;
    const uint8_t* end_ = nullptr;
    int32_t lastRead_ = 0;
    uint8_t separator_ = '|';
    bool lost_ = false;
    TokenChunk* first_ = nullptr;
    TokenChunk* current_ = nullptr;
    TokenChunk* deliver_ = nullptr;
    int32_t chunkCount_ = 0;
    uint64_t segmentElements_ = 0;
    uint64_t fieldElements_ = 0;
    uint8_t window_[kWindowSize];
    uint8_t field_[kFieldCapacity];  // a field that straddles two windows
};

}  // namespace hl7bench
