// hl7dump: a command-line filter host for the hl7reader module. It loads the
// module as the filter host does and shows, for people or for programs, what
// the module makes of HL7 v2 files. See docs/hl7dump.md.
#include <cstdio>
#include <memory>
#include <string>

#include "address_space.h"
#include "batch.h"
#include "exit_status.h"
#include "hostkit/module_loader.h"
#include "hostkit/out_of_memory.h"
#include "inputs.h"
#include "messages.h"
#include "options.h"
#include "output.h"
#include "terminal.h"

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#else
#  include <unistd.h>
#endif

#ifndef HL7DUMP_VERSION
#  define HL7DUMP_VERSION "unknown"
#endif

namespace {

using hl7dump::kExitNotFinished;
using hl7dump::kExitOk;
using hl7dump::kExitUsage;

int UsageError(const std::string& message) {
    // The message may quote an argument: one line, whatever it holds.
    std::fprintf(stderr, "hl7dump: %s\nTry 'hl7dump --help' for more information.\n",
                 hl7dump::EscapeControls(message).c_str());
    return kExitUsage;
}

// Two names of one file among the inputs, the output and the report.
int SameFileError(const std::string& name, const std::string& cause) {
    hl7dump::PrintFileMessage(name, cause);
    return kExitUsage;
}

hl7dump::Formatter MakeFormatter(const hl7dump::Options& options) {
    switch (options.format) {
        case hl7dump::OutputFormat::Json: return hl7dump::JsonFormat(options.sections);
        case hl7dump::OutputFormat::Xml: return hl7dump::XmlFormat(options.sections);
        case hl7dump::OutputFormat::Records: return hl7dump::RecordsFormat(options.sections);
        case hl7dump::OutputFormat::Text: break;
    }
    return hl7dump::TextFormat(options.sections, hl7dump::ColourWanted());
}

}  // namespace

int main(int argc, char** argv) {
    hl7dump::OpenClosedStandardDescriptors();
    hostkit::ExitOnOutOfMemory("hl7dump");
#if defined(_WIN32)
    // The outputs are UTF-8 bytes; no CR LF translation.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    hl7dump::Options options;
    std::string error;
    if (!hl7dump::ParseOptions(argc, argv, options, error)) return UsageError(error);
    if (options.help) {
        std::fputs(hl7dump::UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("hl7dump %s\n", HL7DUMP_VERSION);
        return kExitOk;
    }
    std::vector<hl7dump::Operand> operands;
    for (const std::string& name : options.operands) operands.push_back(hl7dump::Operand{name, false});
    if (!options.filesFrom.empty()) {
        if (options.filesFrom == "-") {
            for (const std::string& name : options.operands) {
                if (name == "-") return UsageError("standard input cannot be both an input and the --files0-from list");
            }
        }
        if (!hl7dump::ReadNameList(options.filesFrom, operands, error)) {
            hl7dump::PrintFileMessage(options.filesFrom, error);
            return kExitUsage;
        }
    } else if (operands.empty()) {
        // Waiting for a document typed at the terminal is never what was meant.
        if (hl7dump::IsTerminal(stdin)) return UsageError("no input files (use - to read standard input)");
        operands.push_back(hl7dump::Operand{"-", false});
    }

    if (options.listFiles) {
        // The list itself, when standard output is a file in a folder being
        // listed, is not an input.
        hl7dump::WrittenFiles listing;
        listing.files.push_back(hl7dump::IdentityOfDescriptor(STDOUT_FILENO));
        return hl7dump::ListInputs(hl7dump::ExpandOperands(operands, listing, options.quiet));
    }

    const std::string modulePath =
        options.modulePath.empty() ? hostkit::DefaultModulePath() : options.modulePath;
    hostkit::ModuleLoader loader;
    if (!loader.Load(modulePath)) {
        std::fprintf(stderr, "hl7dump: %s\n", hl7dump::EscapeControls(loader.Error()).c_str());
        return kExitUsage;
    }

    hl7dump::BatchSettings settings;
    const bool toFile = !options.outputPath.empty() && options.outputPath != "-";
    // Before anything is made or truncated: no input is a file the run
    // writes, and the report is not the output.
    hl7dump::WrittenFiles written;
    const hl7dump::FileIdentity outputFile =
        toFile ? hl7dump::IdentityOfPath(options.outputPath) : hl7dump::IdentityOfDescriptor(STDOUT_FILENO);
    written.files.push_back(outputFile);
    if (!options.reportPath.empty()) {
        const hl7dump::FileIdentity reportFile = hl7dump::IdentityOfPath(options.reportPath);
        if (reportFile == outputFile) return SameFileError(options.reportPath, "the report is the output file");
        written.files.push_back(reportFile);
    }
    for (const hl7dump::Operand& operand : operands) {
        const bool isStdin = operand.name == "-" && !operand.listed;
        const hl7dump::FileIdentity input =
            isStdin ? hl7dump::IdentityOfDescriptor(STDIN_FILENO) : hl7dump::IdentityOfPath(operand.name);
        if (written.Holds(input)) return SameFileError(operand.name, "input file is output file");
    }

    // The output file, then the report: each a file that must be written for
    // the run to count.
    hl7dump::OutputFile output;
    if (toFile) {
        if (!output.Open(options.outputPath, error)) {
            hl7dump::PrintFileMessage(options.outputPath, error);
            return kExitNotFinished;
        }
        settings.outputName = options.outputPath;
        written.files.push_back(hl7dump::IdentityOfDescriptor(STDOUT_FILENO));  // the temporary file
    }
    hl7dump::ReportFile report;
    if (!options.reportPath.empty()) {
        if (!report.Open(options.reportPath, error)) {
            hl7dump::PrintFileMessage(options.reportPath, error);
            return kExitNotFinished;
        }
        // A name that reaches the output only once it is open: /dev/stdout,
        // /dev/fd/1.
        const hl7dump::FileIdentity reportFile = hl7dump::IdentityOfDescriptor(report.Descriptor());
        if (reportFile == hl7dump::IdentityOfDescriptor(STDOUT_FILENO)) {
            return SameFileError(options.reportPath, "the report is the output file");
        }
        if (!report.Truncate(error)) {
            hl7dump::PrintFileMessage(options.reportPath, error);
            return kExitNotFinished;
        }
        written.files.push_back(reportFile);
        settings.report = &report;
        settings.reportName = options.reportPath;
    }

    // After the output is in place: colour only for a terminal.
    const hl7dump::Formatter formatter = MakeFormatter(options);
    const std::vector<hl7dump::Input> inputs = hl7dump::ExpandOperands(operands, written, options.quiet);

    settings.jobs = hl7dump::JobsWithinAddressSpace(options.jobs);
    settings.chunkSize = options.chunkSize;
    settings.timeoutMs = options.timeoutMs;
    settings.progress = hl7dump::IsTerminal(stderr);
    settings.stats = options.stats;
    int status = hl7dump::RunBatch(loader.Api(), formatter, inputs, settings);
    if (toFile) {
        if (status == kExitNotFinished) {
            output.Abandon();
        } else if (!output.Commit(error)) {
            hl7dump::PrintFileMessage(options.outputPath, error);
            status = kExitNotFinished;
        }
    }
    return status;
}
