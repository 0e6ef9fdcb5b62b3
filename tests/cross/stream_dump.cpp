// hl7_stream_dump: everything a host receives from the module for every file
// below the given folders, as one byte stream that builds for different CPUs
// must reproduce exactly.
//
//   hl7_stream_dump [-s CHUNK]... FOLDER...
//
// Files are taken in sorted order of their paths below each folder (names
// that begin with a dot are left out); each is read once per chunk size
// (4096 and 64 when no -s is given) through the module beside the program.
// For each reading the output holds the ReaderOpen result, then for every
// ReaderNextChunk call its result and, for a delivered chunk, its progress,
// its length and its bytes exactly as the module wrote them, then the
// properties export result and every key and value with their lengths, then
// the character set and what was left in host memory. Nothing is decoded:
// the comparison is of the module's own bytes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/reader_harness.h"

namespace {

namespace fs = std::filesystem;

bool Hidden(const fs::path& relative) {
    for (const fs::path& part : relative) {
        if (!part.empty() && part.native()[0] == '.') return true;
    }
    return false;
}

std::vector<std::string> FilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(root);
        if (!Hidden(relative)) files.push_back(relative.generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Line(std::string& out, const std::string& text) { out += text + '\n'; }

// A counted byte string: "<label> <length>\n" and the bytes, then a newline.
void Counted(std::string& out, const char* label, const std::string& bytes) {
    out += std::string(label) + ' ' + std::to_string(bytes.size()) + '\n';
    out += bytes;
    out += '\n';
}

std::string Dump(const std::string& name, const std::string& document, int32_t chunkSize) {
    hl7test::RunOptions options;
    options.chunkSize = chunkSize;
    const hl7test::RunResult r = hl7test::RunDocument(document, options);
    std::string out;
    Line(out, "== " + name + " chunk size " + std::to_string(chunkSize));
    Line(out, "open " + std::to_string(r.openResult));
    size_t delivered = 0;
    for (const int32_t rc : r.chunkResults) {
        Line(out, "next " + std::to_string(rc));
        if (rc != READER_OK || delivered == r.chunks.size()) continue;
        Line(out, "progress " + std::to_string(r.progress[delivered]));
        Counted(out, "chunk", r.chunks[delivered]);
        ++delivered;
    }
    Line(out, "properties " + std::to_string(r.propertiesResult) + ' ' + std::to_string(r.properties.size()));
    for (const auto& [key, value] : r.properties) {
        Counted(out, "key", key);
        Counted(out, "value", value);
    }
    Line(out, "charset " + std::to_string(r.charset));
    Line(out, "live after destroy " + std::to_string(r.liveAfterDestroy) + ", bad frees " +
                  std::to_string(r.badFrees));
    return out;
}

int Usage() {
    std::fputs("usage: hl7_stream_dump [-s CHUNK]... FOLDER...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> chunkSizes;
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-s") {
            if (++i == argc) return Usage();
            char* end = nullptr;
            errno = 0;
            const long size = std::strtol(argv[i], &end, 10);
            if (errno != 0 || *end != '\0' || size < 1 || size > (1L << 26)) {
                std::fprintf(stderr, "hl7_stream_dump: invalid chunk size '%s'\n", argv[i]);
                return 2;
            }
            chunkSizes.push_back(static_cast<int32_t>(size));
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else {
            roots.emplace_back(arg);
        }
    }
    if (roots.empty()) return Usage();
    if (chunkSizes.empty()) chunkSizes = {4096, 64};

    size_t files = 0;
    for (const fs::path& root : roots) {
        std::error_code error;
        if (!fs::is_directory(root, error)) {
            std::fprintf(stderr, "hl7_stream_dump: %s is not a folder\n", root.string().c_str());
            return 1;
        }
        for (const std::string& name : FilesBelow(root)) {
            const std::string document = Slurp(root / name);
            for (const int32_t size : chunkSizes) {
                const std::string out = Dump(name, document, size);
                std::fwrite(out.data(), 1, out.size(), stdout);
            }
            ++files;
        }
    }
    std::fprintf(stderr, "hl7_stream_dump: %zu files, %zu chunk sizes\n", files, chunkSizes.size());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
