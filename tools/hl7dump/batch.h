// Reading a list of documents with worker threads, output in input order.
#pragma once

#include <cstdint>
#include <vector>

#include "hostkit/module_loader.h"
#include "report.h"
#include "session.h"

namespace hl7dump {

struct BatchSettings {
    int jobs = 1;
    int32_t chunkSize = 4096;
    bool progress = false;  // draw a progress bar on standard error
    bool stats = false;     // print the closing summary on standard error
};

// Reads every input with its own reader context on one of jobs worker
// threads, formats each document on that thread and writes the outputs to
// standard output and the failure messages to standard error in input order.
// Returns the exit status: 0 when every input was read, 1 otherwise.
int RunBatch(const hl7host::ReaderApi& api, const Formatter& formatter,
             const std::vector<Input>& inputs, const BatchSettings& settings);

}  // namespace hl7dump
