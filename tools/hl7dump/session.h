// Drives the module through one document, as the filter host does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/module_loader.h"
#include "report.h"

namespace hl7dump {

// A document to read: a file found on the command line or in a directory,
// or standard input.
struct Input {
    std::string path;     // "-" for standard input
    std::string display;  // the path, or "(standard input)"
    bool isStdin = false;
    std::string error;    // set when the input could not even be listed
};

// Reads one document: ReaderCreate, ReaderOpen over a HostStream of the file,
// ReaderNextChunk until the last chunk, ReaderProperties (export, then give
// the list back), ReaderCharset, ReaderDestroy, with a tracking HostServices
// of its own. buffer is the caller's chunk buffer (resized to chunkSize).
// False with a one-line message (without the file name) when the input or
// the module fails; the context is destroyed on every path.
bool ReadDocument(const hl7host::ReaderApi& api, const Input& input, int32_t chunkSize,
                  std::vector<uint8_t>& buffer, DocumentReport& report, std::string& error);

}  // namespace hl7dump
