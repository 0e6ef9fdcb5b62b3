// Every real HL7 file of the shared corpus through the loaded module, in
// 4096- and 256-byte chunks: well-formed chunks, the same element texts and
// properties for both sizes, one MSH element per header line that goes on past its ID, and nothing
// left in host memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/reader_harness.h"

namespace {

struct CorpusFile {
    std::string path;
};

// Header lines that reach the MSH renderer: after leading blanks (and a
// byte-order mark at the start of the file) the line begins with MSH and goes
// on past it. A line of only "MSH" is passed over.
int HeaderLines(const std::string& doc) {
    int n = 0;
    size_t start = doc.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (start < doc.size()) {
        size_t end = doc.find_first_of("\r\n", start);
        if (end == std::string::npos) end = doc.size();
        size_t p = doc.find_first_not_of(" \t", start);
        if (p != std::string::npos && p + 3 < end && doc.compare(p, 3, "MSH") == 0) ++n;
        start = end + 1;
    }
    return n;
}

std::vector<CorpusFile> ReadManifest() {
    std::vector<CorpusFile> files;
    std::ifstream in(std::string(HL7_CORPUS_DIR) + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream s(line);
        for (std::string col; std::getline(s, col, '\t');) cols.push_back(col);
        if (cols.size() < 9) continue;
        files.push_back(CorpusFile{cols[0]});
    }
    return files;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int TopLevelCount(const hl7test::RunResult& r, const std::string& name) {
    int n = 0;
    int depth = 0;
    for (const auto& rec : r.records) {
        if (rec.kind != TOKEN_ELEMENT) continue;
        if (rec.flag == 1) {
            if (depth == 0 && rec.bytes == name) ++n;
            ++depth;
        } else {
            --depth;
        }
    }
    return n;
}

TEST(Corpus, EveryFileReadsTheSameInSmallAndLargeChunks) {
    if (HL7_CORPUS_DIR[0] == '\0') GTEST_SKIP() << "no corpus (HL7_CORPUS_DIR is empty)";
    const auto files = ReadManifest();
    if (files.empty()) GTEST_SKIP() << "no corpus manifest at " << HL7_CORPUS_DIR << "/MANIFEST.tsv";
    int read = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const std::string doc = Slurp(std::string(HL7_CORPUS_DIR) + "/" + file.path);
        hl7test::RunOptions large, small;
        large.chunkSize = 4096;
        small.chunkSize = 256;
        const auto a = hl7test::RunDocument(doc, large);
        const auto b = hl7test::RunDocument(doc, small);
        for (const auto* r : {&a, &b}) {
            EXPECT_TRUE(r->decodeError.empty()) << r->decodeError;
            EXPECT_EQ(r->liveAfterDestroy, 0u);
            EXPECT_EQ(r->badFrees, 0u);
            for (int32_t rc : r->chunkResults) EXPECT_EQ(rc, READER_OK);
            if (!r->progress.empty()) EXPECT_EQ(r->progress.back(), 100);
        }
        for (const auto& c : b.chunks) EXPECT_LE(c.size(), 256u);
        EXPECT_EQ(a.Fields(), b.Fields());
        EXPECT_EQ(a.properties, b.properties);
        EXPECT_EQ(a.charset, b.charset);
        EXPECT_EQ(TopLevelCount(a, "MSH"), HeaderLines(doc));
        ++read;
    }
    EXPECT_GT(read, 300);
}

}  // namespace
