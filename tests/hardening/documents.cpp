/*
 * Supplies the test documents as named byte strings, either written out in code or read whole from
 * a directory tree. Fixtures and corpus files share one directory walk that filters by name and
 * size and sorts by path, so repeated runs over the same files see the same order. The corpus
 * sample is then thinned out of that sorted list. A missing directory is not an error here: the
 * caller gets an empty list and, if it passed a string for it, the reason.
 */
#include "hardening/documents.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace hl7hard {

namespace fs = std::filesystem;

namespace {

// MSH fields 3..n joined after "MSH|^~\&|".
std::string Msh(const std::string& fields) { return "MSH|^~\\&|" + fields; }

// why may be null, and it is written only when the result is empty, so a caller can test the
// string afterwards to learn whether anything was found.
std::vector<NamedDocument> ListDirectory(const std::string& dir, size_t maxBytes, std::string* why) {
    std::vector<NamedDocument> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (why != nullptr) *why = "no directory " + dir;
        return out;
    }
    std::vector<fs::path> paths;
    // The error_code overloads keep the walk from throwing. An error while advancing ends the
    // loop, and the files gathered up to then are still used.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        // rfind with position 0 can match only at the start, so this last test skips names that
        // begin with a dot.
        if (name == "MANIFEST.tsv" || name == "SOURCES.md" || name.rfind('.', 0) == 0) continue;
        // On failure file_size returns the largest uintmax_t value, so a file whose size cannot be
        // read is skipped as too big.
        if (it->file_size(ec) > maxBytes) continue;
        paths.push_back(it->path());
    }
    // Directory iteration order is unspecified, and CorpusSample picks by index, so it relies on
    // this sort.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        out.push_back({fs::relative(p, dir, ec).generic_string(), ReadFileBytes(p.string())});
    }
    if (out.empty() && why != nullptr) *why = "no files in " + dir;
    return out;
}

}  // namespace

void PrintTo(const NamedDocument& document, std::ostream* out) {
    *out << document.name << " (" << document.bytes.size() << " bytes)";
}

// Binary mode keeps CR and CR LF line ends as they are in the file. A file that cannot be opened
// gives an empty string, just like an empty file.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<NamedDocument> BuiltinDocuments() {
    const std::string longField(300, 'L');
    std::vector<NamedDocument> docs;

    // A batch file: FHS numbers the messages; every segment kind; repeats.
    docs.push_back({"batch_all_segments",
        "FHS|^~\\&|SENDER|FAC|||20260101\r"
        + Msh("LAB|HOSP|RCV|RFAC|20260101120000||ORU^R01|CTRL1|P|2.5.1||||||8859/1\r")
        + "PID|1||111^^^HOSP^MR||Doe^Jane^\\T\\Q||19800101|F\r"
        "PID|2||222||Doe^Janet\r"
        "NK1|1|Doe^John|SPO|1 Road^^Town\r"
        "NK1|2|Doe^Jim|CHD\r"
        "NTE|1|L|First note with \\E\\ escape and ~repeat~\r"
        "NTE|2|L|" + longField + "\r"
        "ORC|RE|ORD1|FILL1||CM\r"
        "OBX|1|NM|GLU^Glucose^LN||5.5|mmol/L|3.5-6.1|N|||F\r"
        "OBX|2|TX|NOTE||" + longField + "|||||F\r"
        "DG1|1|I10|E11^Diabetes^I10|Diabetes|20260101|A\r"
        "IN1|1|PLAN|INS1|Insurer|PO Box^^City|||GRP\r"
        "FT1|1|||20260101||CG|CODE1^Charge\r"
        "GT1|1|G1|Doe^Jane\r"
        "EVN|A01|20260101\r"
        "ZZ1|custom segment\r"
        + Msh("LAB|HOSP|RCV|RFAC|20260102||ADT^A08|CTRL2|T|2.3||||||UNICODE UTF-8\r")
        + "PID|1||333||R\xc3\xa9my^Andr\xc3\xa9\r"
        "NTE|1||\xe2\x82\xac " + longField + "\r"});

    // Two messages without FHS: the second message's keys replace the first's.
    docs.push_back({"two_messages_lf",
        Msh("A|B|C|D|20260101||ADT^A01|1|P|2.4\n") + "PID|||9||One^Patient\n" +
        Msh("A|B|C|D|20260101||ADT^A03|2|P|2.4\n") + "PID|||10||Two^Patient\n"});

    // Custom separators, an odd-length MSH-2 and an unterminated escape.
    docs.push_back({"custom_separators_crlf",
        "MSH#$%*!#APP#FAC#####ADT$A04#X1#P#2.5\r\n"
        "PID#1##55$$$MR##Roe$Richard!R!\r\n"
        "OBX#1#ST#CODE##value*with*escape#\r\n"
        "MSH|^~|APP|FAC|||||ORM^O01|X2|P|2.5\r\n"
        "ORC|NW|\\unterminated\r\n"});

    // Leading blanks, lines too short, segment IDs alone, lower case.
    docs.push_back({"blank_and_short_lines",
        "\r\n\r\n  \t MSH|^~\\&|A\r"
        "PI\rPID\rpid|1|x\r  PID|1||7\rMSHX|^~\\&|B\rOBX|\r\r"});
    return docs;
}

std::vector<NamedDocument> FixtureDocuments() { return ListDirectory(HL7_FIXTURE_DIR, 1u << 20, nullptr); }

std::vector<NamedDocument> CorpusFiles(size_t maxBytes, std::string* why) {
    if (HL7_CORPUS_DIR[0] == '\0') {
        if (why != nullptr) *why = "no corpus (HL7_CORPUS_DIR is empty)";
        return {};
    }
    return ListDirectory(HL7_CORPUS_DIR, maxBytes, why);
}

std::vector<NamedDocument> CorpusSample(size_t maxFiles, size_t maxBytes, std::string* why) {
    std::vector<NamedDocument> all = CorpusFiles(maxBytes, why);
    if (all.size() <= maxFiles) return all;
    std::vector<NamedDocument> picked;
    // Picks evenly spaced indexes: 6 out of 20 files gives 0, 3, 6, 10, 13 and 16. Since there are
    // more files than picks here, no index repeats, so no document is moved from twice.
    for (size_t i = 0; i < maxFiles; ++i) picked.push_back(std::move(all[i * all.size() / maxFiles]));
    return picked;
}

}  // namespace hl7hard
