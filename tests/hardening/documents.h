// Documents the hardening tests run through the reader: hand-written messages
// that reach every segment kind, the fixtures, and a sample of the corpus.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace hl7hard {

struct NamedDocument {
    std::string name;
    std::string bytes;
};

// Hand-written messages: every segment kind, FHS numbering, repeated PID, NK1
// and NTE, escapes, a field over 250 bytes, custom separators, a character set
// change to 8859/1 and to UNICODE, CR, LF and CR LF line ends.
std::vector<NamedDocument> BuiltinDocuments();

// Every file in tests/fixtures.
std::vector<NamedDocument> FixtureDocuments();

// Up to maxFiles corpus files of at most maxBytes each, spread over the
// sorted file list so that every source is represented. Empty, with the
// reason in *why, when the corpus directory is absent.
std::vector<NamedDocument> CorpusSample(size_t maxFiles, size_t maxBytes, std::string* why);

// All corpus files of at most maxBytes (sorted by path).
std::vector<NamedDocument> CorpusFiles(size_t maxBytes, std::string* why);

std::string ReadFileBytes(const std::string& path);

// Test parameters print as their name.
void PrintTo(const NamedDocument& document, std::ostream* out);

}  // namespace hl7hard
