// hl7dump: a command-line filter host for the hl7reader module. It loads the
// module as the filter host does and shows, for people or for programs, what
// the module makes of HL7 v2 files. See docs/hl7dump.md.
#include <cstdio>
#include <memory>
#include <string>

#include "batch.h"
#include "hostkit/module_loader.h"
#include "hostkit/out_of_memory.h"
#include "inputs.h"
#include "options.h"
#include "terminal.h"

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

#ifndef HL7DUMP_VERSION
#  define HL7DUMP_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "hl7dump: %s\nTry 'hl7dump --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

std::unique_ptr<hl7dump::Formatter> MakeFormatter(const hl7dump::Options& options) {
    switch (options.format) {
        case hl7dump::OutputFormat::Json: return hl7dump::MakeJsonFormatter(options.sections);
        case hl7dump::OutputFormat::Xml: return hl7dump::MakeXmlFormatter(options.sections);
        case hl7dump::OutputFormat::Records:
            return hl7dump::MakeRecordsFormatter(options.sections);
        case hl7dump::OutputFormat::Text: break;
    }
    return hl7dump::MakeTextFormatter(options.sections, hl7dump::ColourWanted());
}

}  // namespace

int main(int argc, char** argv) {
    hl7host::ExitOnOutOfMemory("hl7dump");
#if defined(_WIN32)
    // The outputs are UTF-8 bytes; no CR LF translation.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    hl7dump::Options options;
    std::string error;
    if (!hl7dump::ParseOptions(argc, argv, options, error)) return UsageError(error);
    if (options.help) {
        std::fputs(hl7dump::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("hl7dump %s\n", HL7DUMP_VERSION);
        return 0;
    }
    if (options.operands.empty()) {
        // Waiting for a document typed at the terminal is never what was meant.
        if (hl7dump::IsTerminal(stdin)) return UsageError("no input files (use - to read standard input)");
        options.operands.push_back("-");
    }

    const std::string modulePath =
        options.modulePath.empty() ? hl7host::DefaultModulePath() : options.modulePath;
    hl7host::ModuleLoader loader;
    if (!loader.Load(modulePath)) {
        std::fprintf(stderr, "hl7dump: %s\n", loader.Error().c_str());
        return kExitFailure;
    }

    const std::unique_ptr<hl7dump::Formatter> formatter = MakeFormatter(options);
    const std::vector<hl7dump::Input> inputs = hl7dump::ExpandOperands(options.operands);

    hl7dump::BatchSettings settings;
    settings.jobs = options.jobs;
    settings.chunkSize = options.chunkSize;
    settings.progress = hl7dump::IsTerminal(stderr);
    settings.stats = options.stats;
    return hl7dump::RunBatch(loader.Api(), *formatter, inputs, settings);
}
