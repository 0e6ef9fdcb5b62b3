// Writes the hand-written hardening documents into a folder, one file each,
// for the hosts that take their documents from files (the C heap sweep).
//   hl7_write_documents DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hardening/documents.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    for (const hl7hard::NamedDocument& doc : hl7hard::BuiltinDocuments()) {
        const std::filesystem::path path = std::filesystem::path(argv[1]) / (doc.name + ".hl7");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(doc.bytes.data(), static_cast<std::streamsize>(doc.bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
            return 1;
        }
    }
    return 0;
}
