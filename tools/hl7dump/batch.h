// Reading a list of documents with worker threads, output in input order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/module_loader.h"
#include "exit_status.h"
#include "formatter.h"
#include "session.h"

namespace hl7dump {

class ReportFile;

struct BatchSettings {
    int jobs = 1;
    int32_t chunkSize = 4096;
    int timeoutMs = 0;      // see ReadSettings::timeoutMs
    bool progress = false;  // draw a progress bar on standard error
    bool stats = false;     // print the closing summary on standard error
    ReportFile* report = nullptr;  // when given, one line per input
    // The output's name in messages: "standard output", or the -o file.
    std::string outputName = "standard output";
    std::string reportName;  // the --report file, for messages
};

// Reads every input with its own reader context on one of jobs worker
// threads (those the system lets it start, or the calling thread), formats each document on that thread and writes the outputs to
// standard output and the messages (failures, inputs without HL7) to
// standard error, and the outcomes to the report, in input order. When the
// output or the report cannot be written, the batch stops there. Returns the
// exit status: kExitOk, kExitFailures or kExitNotFinished.
int RunBatch(const hostkit::ReaderApi& api, const Formatter& formatter,
             const std::vector<Input>& inputs, const BatchSettings& settings);

}  // namespace hl7dump
