// Command-line parsing for hl7dump, written out by hand so that it behaves
// the same on every platform: long options as --name VALUE or --name=VALUE,
// short ones as -x VALUE or -xVALUE and bundled flags as -pc, "--" ends the
// options, "-" alone is an operand (standard input).
#include "options.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace hl7dump {

namespace {

// A whole decimal number in [low, high]; nothing else is accepted.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
    // Eighteen digits always fit in a long long, so strtoll below cannot overflow. Leading zeros
    // count towards the length and are otherwise harmless: 007 is 7.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // value is stored before the range is checked, so it may hold an out-of-range number when the
    // result is false. Callers therefore pass a local variable and copy it into Options only on
    // success.
    value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// Names must match exactly, in lower case; format is left as it was when none does.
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

// Seconds as a decimal number (at most three decimals) in [0, high], as
// milliseconds.
bool ParseSeconds(const std::string& text, long long high, int& milliseconds) {
    // Without a dot, find returns npos and whole becomes the entire text. "2.5" splits into "2"
    // and "5"; "5." is refused below for its empty fraction, and ".5" by ParseNumber for its empty
    // whole part.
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
    // Padding on the right turns the digits into thousandths: "5" becomes "500", so 2.5 gives 2 *
    // 1000 + 500 = 2500. Unpadded, it would count as 5 ms.
    fraction.resize(3, '0');
    const long long ms = seconds * 1000 + std::strtoll(fraction.c_str(), nullptr, 10);
    // ParseNumber limited only the whole seconds. With high at 10, "10.5" passes there but makes
    // 10500, above 10000, and is refused here. The cast that follows needs high * 1000 to fit in
    // an int.
    if (ms > high * 1000) return false;
    milliseconds = static_cast<int>(ms);
    return true;
}

// What the options set beyond Options itself: -p and -c narrow the
// sections once every option is read.
struct Narrowing {
    bool onlyProperties = false;
    bool onlyCharset = false;
};

// Stores an option's value; false with a message when the value is bad.
// shown is the option's long name (--name), for messages.
using ApplyFn = bool (*)(const std::string& value, const std::string& shown, Options& options,
                         Narrowing& narrowing, std::string& error);

// One option: its names, its value (null: a flag), its place and lines in
// --help (lines after the first continue the description), and what it
// does: apply; for a flag of Options, set that flag; for a file name,
// store it there (an empty one is refused). The parser, the usage text and
// the manual's list (checked by a test) all come from this table.
struct OptionInfo {
    // Written without the leading dashes, which the parser and the help text add themselves.
    const char* longName;
    char shortName;         // 0: none
    const char* valueName;  // in --help; null: the option takes no value
    // Options of one group must stand next to each other in the table, because OptionsHelp prints
    // a heading each time the group changes.
    const char* group;      // the --help heading it stands under ("": none)
    const char* help;
    // ParseOptions looks at flag first, then file, and otherwise calls apply without testing it,
    // so an entry that sets neither of the other two must have a function here.
    ApplyFn apply;
    // A pointer to a member of Options, not to a variable: the table stays constant and the parser
    // applies it to whichever Options it was given. An entry with a flag needs a null valueName,
    // since a value would be dropped.
    bool Options::*flag = nullptr;
    std::string Options::*file = nullptr;
};

// The order here is the order in --help. The parser scans the whole table and keeps the last
// match, so a long name or letter used twice would hide the earlier entry.
const OptionInfo kOptions[] = {
    {"format", 'f', "FORMAT", "Output",
     "text (the default): an indented tree for people\n"
     "json: one JSON object per file, one per line\n"
     "xml: one XML document holding every file\n"
     "records: the raw token records, chunk by chunk",
     [](const std::string& value, const std::string&, Options& options, Narrowing&, std::string& error) {
         if (ParseFormat(value, options.format)) return true;
         error = "unknown format '" + value + "' (text, json, xml or records)";
         return false;
     }},
    {"properties", 'p', nullptr, "Output", "print only the document properties",
     [](const std::string&, const std::string&, Options&, Narrowing& narrowing, std::string&) {
         // Only noted here; ParseOptions changes the sections after the last argument, so that -p
         // and -c add up in either order.
         narrowing.onlyProperties = true;
         return true;
     }},
    {"charset", 'c', nullptr, "Output", "print only the character set\n(both together print both)",
     [](const std::string&, const std::string&, Options&, Narrowing& narrowing, std::string&) {
         narrowing.onlyCharset = true;
         return true;
     }},
    {"output", 'o', "FILE", "Output",
     "write the output to FILE instead of standard output,\n"
     "atomically: FILE is replaced only when every input\n"
     "was read and the output is on the disk",
     nullptr, nullptr, &Options::outputPath},
    {"module", 'm', "PATH", "Reading", "load this module instead of the libhl7reader.so\nbeside hl7dump",
     [](const std::string& value, const std::string& shown, Options& options, Narrowing&,
        std::string& error) {
         // An empty path must not be stored, because main takes an empty modulePath to mean the
         // default module.
         if (value.empty()) {
             error = "option '" + shown + "' needs a path";
             return false;
         }
         options.modulePath = value;
         return true;
     }},
    {"chunk-size", 's', "N", "Reading",
     "chunk size handed to ReaderNextChunk, in bytes,\n64 to 67108864 (default 4096)",
     [](const std::string& value, const std::string&, Options& options, Narrowing&, std::string& error) {
         long long number = 0;
         // number is a local so that a refused size never reaches options.chunkSize. The upper
         // limit, 67108864, fits easily in the int32_t of the cast.
         if (!ParseNumber(value, kMinChunkSize, kMaxChunkSize, number)) {
             error = "invalid chunk size '" + value + "' (a number of bytes from " +
                     std::to_string(kMinChunkSize) + " to " + std::to_string(kMaxChunkSize) + ")";
             return false;
         }
         options.chunkSize = static_cast<int32_t>(number);
         return true;
     }},
    {"jobs", 'j', "N", "Reading",
     "read N files at once, 1 to 256 (default 1);\nthe output keeps the order of the input",
     [](const std::string& value, const std::string&, Options& options, Narrowing&, std::string& error) {
         long long number = 0;
         if (!ParseNumber(value, 1, kMaxJobs, number)) {
             error = "invalid number of jobs '" + value + "' (1 to " + std::to_string(kMaxJobs) + ")";
             return false;
         }
         // This is the number asked for; main passes it through JobsWithinAddressSpace before the
         // batch starts.
         options.jobs = static_cast<int>(number);
         return true;
     }},
    {"files0-from", 0, "F", "Reading",
     "read the names of the inputs from file F (- for\n"
     "standard input), each ended by a NUL byte, after\n"
     "the FILE operands",
     nullptr, nullptr, &Options::filesFrom},
    {"timeout", 0, "SECONDS", "Reading",
     "fail a pipe, FIFO or device that gives no byte for\n"
     "SECONDS (decimals allowed; default 0: wait for ever)",
     [](const std::string& value, const std::string&, Options& options, Narrowing&, std::string& error) {
         // ParseSeconds writes its result only when it succeeds, so it can be given the option's
         // field directly. "1.5" stores 1500, and 0 leaves the input without a watch.
         if (ParseSeconds(value, kMaxTimeoutSeconds, options.timeoutMs)) return true;
         error = "invalid timeout '" + value + "' (seconds, 0 to " + std::to_string(kMaxTimeoutSeconds) +
                 ", 0 for none)";
         return false;
     }},
    {"list-files0", 0, nullptr, "Reading",
     "read nothing: print the names of the files a run\n"
     "would read, each ended by a NUL byte, with the\n"
     "same notes on skipped entries",
     nullptr, &Options::listFiles},
    {"report", 0, "FILE", "Messages",
     "write one JSON line per input to FILE, in input order:\n"
     "{\"index\": N, \"file\": NAME, \"status\": ok|no-hl7|failed,\n"
     "\"message\": CAUSE}",
     nullptr, nullptr, &Options::reportPath},
    {"quiet", 'q', nullptr, "Messages", "do not name the directory entries that are skipped",
     nullptr, &Options::quiet},
    {"stats", 0, nullptr, "Messages", "print files, bytes and MB/s on standard error at the end",
     nullptr, &Options::stats},
    {"help", 'h', nullptr, "", "show this help and exit",
     nullptr, &Options::help},
    {"version", 'V', nullptr, "", "show the version and exit",
     nullptr, &Options::version},
};

// The options' part of --help: each group under its heading, the names in
// a column of 24, the description beside them.
std::string OptionsHelp() {
    constexpr size_t kColumn = 24;
    std::string text;
    const char* group = nullptr;
    for (const OptionInfo& option : kOptions) {
        // The texts are compared, not the pointers, since equal string literals need not share one
        // address.
        if (group == nullptr || std::string(group) != option.group) {
            group = option.group;
            // The nameless group of --help and --version gets a blank line but no heading.
            text += *group != '\0' ? std::string("\n") + group + ":\n" : std::string("\n");
        }
        // Six spaces stand in for a missing short name, as wide as "  -f, ", so that the long
        // names line up.
        std::string names = option.shortName != 0 ? std::string("  -") + option.shortName + ", " : "      ";
        names += std::string("--") + option.longName;
        if (option.valueName != nullptr) names += std::string("=") + option.valueName;
        // Pads to the column, or adds a single space when the names already fill it, so nothing is
        // cut off. "  -f, --format=FORMAT" is 21 characters and gets 3 spaces.
        names.resize(names.size() < kColumn ? kColumn : names.size() + 1, ' ');
        text += names;
        // Copies the description line by line; each line after the first is indented by the column
        // width, and the text after the last newline ends the loop.
        for (const char* line = option.help;;) {
            const char* end = std::strchr(line, '\n');
            text.append(line, end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line));
            text += '\n';
            if (end == nullptr) break;
            line = end + 1;
            text.append(kColumn, ' ');
        }
    }
    return text;
}

}  // namespace

// Arguments are handled from left to right, so a later value replaces an earlier one. When the
// result is false, options may be partly filled and should not be used. --help does not stop the
// parsing: a bad option after it is still an error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    Narrowing narrowing;
    bool optionsDone = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Operands and options may be mixed, as in "a.hl7 -p". An empty argument is kept as an
        // operand so that ExpandOperands can report it. After "--" a name such as -x is a file,
        // but "-" still means standard input.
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
        struct Found {
            const OptionInfo* info;
            std::string value;
        };
        // Collected first and applied afterwards, so an unknown letter in a bundle is refused
        // before any option of that bundle takes effect. info points into kOptions, which lives as
        // long as the program.
        std::vector<Found> found;
        if (arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            std::string value;
            bool haveValue = false;
            // Only the first '=' separates, so --output=a=b names the file a=b. haveValue tells
            // --output=, an empty value, from --output, which takes the next argument.
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                haveValue = true;
                name.resize(equals);
            }
            const OptionInfo* info = nullptr;
            for (const OptionInfo& s : kOptions) {
                // The whole name must match; abbreviations are not accepted.
                if (name == s.longName) info = &s;
            }
            const std::string shown = "--" + name;
            if (info == nullptr) {
                error = "unknown option '" + shown + "'";
                return false;
            }
            const bool takesValue = info->valueName != nullptr;
            if (haveValue && !takesValue) {
                error = "option '" + shown + "' takes no value";
                return false;
            }
            if (takesValue && !haveValue) {
                if (i + 1 >= argc) {
                    error = "option '" + shown + "' needs a value";
                    return false;
                }
                // The next argument is taken whatever it looks like, even with a leading dash.
                // Advancing i keeps the outer loop from reading it again as an option or operand.
                value = argv[++i];
            }
            found.push_back(Found{info, value});
        } else {
            // In -pcj4, p and c are flags and are collected one by one, then j takes the remaining
            // "4" as its value and ends the loop.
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
                if (info->valueName == nullptr) {
                    found.push_back(Found{info, std::string()});
                    continue;
                }
                // Everything after the letter belongs to the value, an equals sign included: -j=4
                // yields "=4", which ParseNumber refuses.
                std::string value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 >= argc) {
                        error = "option '" + shown + "' needs a value";
                        return false;
                    }
                    value = argv[++i];
                }
                found.push_back(Found{info, value});
                break;
            }
        }

        for (const Found& option : found) {
            // Errors about a value quote the long name even when the short one was typed: -o with
            // an empty argument complains about '--output'.
            const std::string shown = std::string("--") + option.info->longName;
            if (option.info->flag != nullptr) {
                options.*(option.info->flag) = true;
            } else if (option.info->file != nullptr) {
                if (option.value.empty()) {
                    error = "option '" + shown + "' needs a file name";
                    return false;
                }
                options.*(option.info->file) = option.value;
            } else if (!option.info->apply(option.value, shown, options, narrowing, error)) {
                return false;
            }
        }
    }

    // With either flag the elements go, and just the parts asked for remain: -p alone leaves the
    // properties, -pc both. With neither, the sections keep their defaults.
    if (narrowing.onlyProperties || narrowing.onlyCharset) {
        options.sections.elements = false;
        options.sections.properties = narrowing.onlyProperties;
        options.sections.charset = narrowing.onlyCharset;
    }
    return true;
}

// The option list is generated from kOptions, but the text around it is fixed. A change to the
// exit statuses, the handling of operands or the escapes must be made here by hand as well.
std::string UsageText() {
    return "Usage: hl7dump [OPTION]... [FILE | DIRECTORY | -]...\n"
           "Show what the hl7reader module makes of HL7 v2 message files: the labelled\n"
           "elements of its token stream, the document properties and the character set.\n"
           "\n"
           "hl7dump loads the module as a filter host does and reads every FILE through it.\n"
           "A DIRECTORY is read recursively, in sorted order, leaving out names that begin\n"
           "with a dot. With no FILE, or when FILE is -, it reads standard input.\n"
           + OptionsHelp() +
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
