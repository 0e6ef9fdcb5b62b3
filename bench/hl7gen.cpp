// hl7gen: writes a synthetic HL7 v2 document for the benchmarks.
//
//   hl7gen --seed S --size-mb N [--fhs] [--eol cr|lf|crlf|mixed] [--quiet] OUT
//
// The same arguments always give the same bytes. A summary of what was
// written goes to stderr unless --quiet is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/corpus_generator.h"

namespace {

// Returns 2 so that main can answer a bad command line with a plain "return Usage()"; a failure to
// create or write the output file gives 1 instead.
int Usage() {
    std::fprintf(stderr,
                 "usage: hl7gen --seed S --size-mb N [--fhs] [--eol cr|lf|crlf|mixed] [--quiet] OUT\n"
                 "  --seed S     PRNG seed (unsigned integer); same seed, same bytes\n"
                 "  --size-mb N  at least N MiB (N may be fractional, e.g. 0.5)\n"
                 "  --fhs        wrap the messages in FHS/BHS ... BTS/FTS batches\n"
                 "  --eol E      line ends: cr (default), lf, crlf, or mixed per message\n");
    return 2;
}

// Succeeds only when strtoull consumes the whole text: "12" passes, while "12x" and an empty
// argument fail and leave *out unchanged.
bool ParseUnsigned(const char* text, uint64_t* out) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    hl7bench::CorpusOptions options;
    bool haveSeed = false, haveSize = false, quiet = false;
    const char* outPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value matches only if another argument follows. A trailing
        // "--seed" therefore falls through to the leading-dash branch below and ends in the usage
        // text.
        if (arg == "--seed" && i + 1 < argc) {
            if (!ParseUnsigned(argv[++i], &options.seed)) return Usage();
            haveSeed = true;
        } else if (arg == "--size-mb" && i + 1 < argc) {
            char* end = nullptr;
            const double mb = std::strtod(argv[++i], &end);
            // Written as !(mb > 0) rather than mb <= 0 so that a NaN, which strtod accepts, is
            // refused too; the upper bound also stops infinity.
            if (end == argv[i] || *end != '\0' || !(mb > 0) || mb > 4096) return Usage();
            // Fractions of a byte are dropped; 0.5 becomes 524288.
            options.targetBytes = static_cast<uint64_t>(mb * 1048576.0);
            haveSize = true;
        } else if (arg == "--fhs") {
            options.fileHeader = true;
        } else if (arg == "--eol" && i + 1 < argc) {
            if (!hl7bench::ParseLineEnd(argv[++i], &options.lineEnd)) return Usage();
        } else if (arg == "--quiet") {
            // The size test in the next branch lets a lone "-" through as an output path, here an
            // ordinary file name.
            quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage();
        } else if (outPath == nullptr) {
            outPath = argv[i];
        } else {
            return Usage();
        }
    }
    // Separate flags record what was given, so a seed of 0 counts as present.
    if (!haveSeed || !haveSize || outPath == nullptr) return Usage();

    hl7bench::CorpusStats stats;
    // The whole document is built in memory before the output file is created or truncated.
    const std::string document = hl7bench::GenerateCorpus(options, &stats);

    // Binary mode keeps Windows from expanding LF to CR LF, which would change the chosen line
    // ends and the byte count.
    std::FILE* file = std::fopen(outPath, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "hl7gen: cannot create %s\n", outPath);
        return 1;
    }
    const bool written = std::fwrite(document.data(), 1, document.size(), file) == document.size();
    // fclose flushes what stdio still buffers, so a full disk may show up only here. Keeping it a
    // statement of its own closes the file even after a short write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "hl7gen: write to %s failed\n", outPath);
        return 1;
    }
    if (!quiet) {
        std::fprintf(stderr,
                     "hl7gen: %s: %llu bytes, %llu messages (ADT %llu, ORU %llu, DFT %llu, ORM %llu), "
                     "%llu segments (%llu rendered kinds), %llu non-empty fields, %llu over 250 bytes, "
                     "%llu escapes, eol %s%s\n",
                     outPath, static_cast<unsigned long long>(stats.bytes),
                     static_cast<unsigned long long>(stats.messages), static_cast<unsigned long long>(stats.adt),
                     static_cast<unsigned long long>(stats.oru), static_cast<unsigned long long>(stats.dft),
                     static_cast<unsigned long long>(stats.orm), static_cast<unsigned long long>(stats.segments),
                     static_cast<unsigned long long>(stats.renderedSegments),
                     static_cast<unsigned long long>(stats.fields), static_cast<unsigned long long>(stats.longFields),
                     static_cast<unsigned long long>(stats.escapes), hl7bench::LineEndName(options.lineEnd),
                     options.fileHeader ? ", FHS batches" : "");
    }
    return 0;
}
