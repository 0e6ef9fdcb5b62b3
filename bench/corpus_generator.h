// Synthetic HL7 v2 traffic for the benchmarks: a deterministic mix of the
// message kinds a hospital interface engine passes on (ADT^A01/A08, ORU^R01,
// DFT^P03, ORM^O01), with components, repetitions, subcomponents and escape
// sequences used the way real feeds use them, a share of long fields (NTE
// comments, OBX report text and embedded documents), optional FHS/BHS
// batches and a choice of line ends.
//
// The output depends only on the options: the same seed, size, batching and
// line-end choice give the same bytes on every run and every platform (the
// generator uses its own integer PRNG, no floating point and no library
// distributions).
#pragma once

#include <cstdint>
#include <string>

namespace hl7bench {

enum class LineEnd { kCr, kLf, kCrLf, kMixed };

// "cr", "lf", "crlf" or "mixed"; false for anything else.
bool ParseLineEnd(const std::string& name, LineEnd* out);
const char* LineEndName(LineEnd lineEnd);

struct CorpusOptions {
    uint64_t seed = 1;
    // Messages are appended until the document holds at least this many
    // bytes; the document always ends after a whole message (and the FTS
    // trailer when batched).
    uint64_t targetBytes = 64ull << 20;
    // Wrap the messages in FHS ... FTS with BHS/BTS batches inside, which
    // switches the reader's message numbering on.
    bool fileHeader = false;
    LineEnd lineEnd = LineEnd::kCr;
};

struct CorpusStats {
    uint64_t bytes = 0;
    uint64_t messages = 0;
    uint64_t adt = 0, oru = 0, dft = 0, orm = 0;
    uint64_t segments = 0;          // every line, skipped kinds included
    uint64_t renderedSegments = 0;  // lines of the eleven kinds the reader renders
    uint64_t fields = 0;            // non-empty fields of rendered segments
    uint64_t longFields = 0;        // of those, fields over 250 bytes
    uint64_t escapes = 0;           // escape sequences written
};

// Builds the whole document in memory.
std::string GenerateCorpus(const CorpusOptions& options, CorpusStats* stats = nullptr);

// One message of the given kind ("ADT", "ORU", "DFT" or "ORM"), CR line ends,
// for benchmarks of a single parse.
std::string GenerateMessage(uint64_t seed, const char* kind);

}  // namespace hl7bench
