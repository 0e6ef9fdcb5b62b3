// Command-line parsing for hl7dump, written out by hand so that it behaves
// the same on every platform: long options as --name VALUE or --name=VALUE,
// short ones as -x VALUE or -xVALUE and bundled flags as -pc, "--" ends the
// options, "-" alone is an operand (standard input).
#include "options.h"

#include <cstdlib>
#include <utility>

namespace hl7dump {

namespace {

// A whole decimal number in [low, high]; nothing else is accepted.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

bool ParseFormat(const std::string& text, OutputFormat& format) {
    if (text == "text") {
        format = OutputFormat::Text;
    } else if (text == "json") {
        format = OutputFormat::Json;
    } else if (text == "xml") {
        format = OutputFormat::Xml;
    } else if (text == "records") {
        format = OutputFormat::Records;
    } else {
        return false;
    }
    return true;
}

struct OptionInfo {
    const char* longName;
    char shortName;  // 0: none
    bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {"format", 'f', true},   {"properties", 'p', false}, {"charset", 'c', false},
    {"module", 'm', true},   {"chunk-size", 's', true},  {"jobs", 'j', true},
    {"stats", 0, false},     {"help", 'h', false},       {"version", 'V', false},
    {"quiet", 'q', false},   {"output", 'o', true},      {"report", 0, true},
    {"files0-from", 0, true}, {"timeout", 0, true},
    {"list-files0", 0, false},
};

// Seconds as a decimal number (at most three decimals) in [0, high], as
// milliseconds.
bool ParseSeconds(const std::string& text, long long high, int& milliseconds) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if (dot != std::string::npos && fraction.empty()) return false;
    if (fraction.size() > 3) return false;
    for (char c : fraction) {
        if (c < '0' || c > '9') return false;
    }
    long long seconds = 0;
    if (!ParseNumber(whole, 0, high, seconds)) return false;
    fraction.resize(3, '0');
    const long long ms = seconds * 1000 + std::strtoll(fraction.c_str(), nullptr, 10);
    if (ms > high * 1000) return false;
    milliseconds = static_cast<int>(ms);
    return true;
}

// Stores one option and its value; false with a message when the value is bad.
bool Apply(const OptionInfo& info, const std::string& value, Options& options,
           bool& onlyProperties, bool& onlyCharset, std::string& error) {
    const std::string name = info.longName;
    const std::string shown = "--" + name;
    long long number = 0;
    if (name == "format") {
        if (!ParseFormat(value, options.format)) {
            error = "unknown format '" + value + "' (text, json, xml or records)";
            return false;
        }
    } else if (name == "properties") {
        onlyProperties = true;
    } else if (name == "charset") {
        onlyCharset = true;
    } else if (name == "module") {
        if (value.empty()) {
            error = "option '" + shown + "' needs a path";
            return false;
        }
        options.modulePath = value;
    } else if (name == "chunk-size") {
        if (!ParseNumber(value, kMinChunkSize, kMaxChunkSize, number)) {
            error = "invalid chunk size '" + value + "' (a number of bytes from " +
                    std::to_string(kMinChunkSize) + " to " + std::to_string(kMaxChunkSize) + ")";
            return false;
        }
        options.chunkSize = static_cast<int32_t>(number);
    } else if (name == "jobs") {
        if (!ParseNumber(value, 1, kMaxJobs, number)) {
            error = "invalid number of jobs '" + value + "' (1 to " + std::to_string(kMaxJobs) + ")";
            return false;
        }
        options.jobs = static_cast<int>(number);
    } else if (name == "stats") {
        options.stats = true;
    } else if (name == "quiet") {
        options.quiet = true;
    } else if (name == "list-files0") {
        options.listFiles = true;
    } else if (name == "output" || name == "report" || name == "files0-from") {
        if (value.empty()) {
            error = "option '" + shown + "' needs a file name";
            return false;
        }
        if (name == "output") {
            options.outputPath = value;
        } else if (name == "report") {
            options.reportPath = value;
        } else {
            options.filesFrom = value;
            options.haveFilesFrom = true;
        }
    } else if (name == "timeout") {
        if (!ParseSeconds(value, kMaxTimeoutSeconds, options.timeoutMs)) {
            error = "invalid timeout '" + value + "' (seconds, 0 to " +
                    std::to_string(kMaxTimeoutSeconds) + ", 0 for none)";
            return false;
        }
    } else if (name == "help") {
        options.help = true;
    } else if (name == "version") {
        options.version = true;
    }
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    bool onlyProperties = false;
    bool onlyCharset = false;
    bool optionsDone = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg == "-" || arg.empty() || arg[0] != '-') {
            options.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }

        // Long options: one per argument. Short ones may be bundled (-pc);
        // an option that takes a value takes the rest of the argument (-j4)
        // or else the next argument.
        std::vector<std::pair<const OptionInfo*, std::string>> found;
        if (arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            std::string value;
            bool haveValue = false;
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                haveValue = true;
                name.resize(equals);
            }
            const OptionInfo* info = nullptr;
            for (const OptionInfo& s : kOptions) {
                if (name == s.longName) info = &s;
            }
            const std::string shown = "--" + name;
            if (info == nullptr) {
                error = "unknown option '" + shown + "'";
                return false;
            }
            if (haveValue && !info->takesValue) {
                error = "option '" + shown + "' takes no value";
                return false;
            }
            if (info->takesValue && !haveValue) {
                if (i + 1 >= argc) {
                    error = "option '" + shown + "' needs a value";
                    return false;
                }
                value = argv[++i];
            }
            found.emplace_back(info, value);
        } else {
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionInfo* info = nullptr;
                for (const OptionInfo& s : kOptions) {
                    if (s.shortName != 0 && arg[k] == s.shortName) info = &s;
                }
                const std::string shown = std::string("-") + arg[k];
                if (info == nullptr) {
                    error = "unknown option '" + shown + "'";
                    return false;
                }
                if (!info->takesValue) {
                    found.emplace_back(info, std::string());
                    continue;
                }
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 >= argc) {
                        error = "option '" + shown + "' needs a value";
                        return false;
                    }
                    value = argv[++i];
                }
                found.emplace_back(info, value);
                break;
            }
        }

        for (const auto& [info, value] : found) {
            if (!Apply(*info, value, options, onlyProperties, onlyCharset, error)) return false;
        }
    }

    if (onlyProperties || onlyCharset) {
        options.sections.elements = false;
        options.sections.properties = onlyProperties;
        options.sections.charset = onlyCharset;
    }
    return true;
}

std::string UsageText() {
    return "Usage: hl7dump [OPTION]... [FILE | DIRECTORY | -]...\n"
           "Show what the hl7reader module makes of HL7 v2 message files: the labelled\n"
           "elements of its token stream, the document properties and the character set.\n"
           "\n"
           "hl7dump loads the module as a filter host does and reads every FILE through it.\n"
           "A DIRECTORY is read recursively, in sorted order, leaving out names that begin\n"
           "with a dot. With no FILE, or when FILE is -, it reads standard input.\n"
           "\n"
           "Output:\n"
           "  -f, --format=FORMAT   text (the default): an indented tree for people\n"
           "                        json: one JSON object per file, one per line\n"
           "                        xml: one XML document holding every file\n"
           "                        records: the raw token records, chunk by chunk\n"
           "  -p, --properties      print only the document properties\n"
           "  -c, --charset         print only the character set\n"
           "                        (both together print both)\n"
           "  -o, --output=FILE     write the output to FILE instead of standard output,\n"
           "                        atomically: FILE is replaced only when every input\n"
           "                        was read and the output is on the disk\n"
           "\n"
           "Reading:\n"
           "  -m, --module=PATH     load this module instead of the libhl7reader.so\n"
           "                        beside hl7dump\n"
           "  -s, --chunk-size=N    chunk size handed to ReaderNextChunk, in bytes,\n"
           "                        64 to 67108864 (default 4096)\n"
           "  -j, --jobs=N          read N files at once, 1 to 256 (default 1);\n"
           "                        the output keeps the order of the input\n"
           "      --files0-from=F   read the names of the inputs from file F (- for\n"
           "                        standard input), each ended by a NUL byte, after\n"
           "                        the FILE operands\n"
           "      --timeout=SECONDS fail a pipe, FIFO or device that gives no byte for\n"
           "                        SECONDS (decimals allowed; default 0: wait for ever)\n"
           "      --list-files0     read nothing: print the names of the files a run\n"
           "                        would read, each ended by a NUL byte, with the\n"
           "                        same notes on skipped entries\n"
           "\n"
           "Messages:\n"
           "      --report=FILE     write one JSON line per input to FILE, in input order:\n"
           "                        {\"index\": N, \"file\": NAME, \"status\": ok|no-hl7|failed,\n"
           "                        \"message\": CAUSE}\n"
           "  -q, --quiet           do not name the directory entries that are skipped\n"
           "      --stats           print files, bytes and MB/s on standard error at the end\n"
           "\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Texts are converted to UTF-8 from the document's character set (MSH-18).\n"
           "Colour is used only when standard output is a terminal and NO_COLOR is not\n"
           "set; a progress bar appears on standard error when it is a terminal and the\n"
           "batch takes more than a second. Messages on standard error are one line\n"
           "each, with control characters in file names escaped (\\n, \\t, \\e, \\xHH).\n"
           "\n"
           "Exit status: 0 when every file was read (a file with no HL7 segment is named\n"
           "on standard error but is not a failure), 1 when some file failed (it is named\n"
           "in a one-line message on standard error and the others are still read),\n"
           "2 for a usage or setup error (a bad option, a module that cannot be loaded),\n"
           "3 when the run did not finish: the output or the report could not be\n"
           "written, or hl7dump was interrupted; run it again.\n";
}

}  // namespace hl7dump
