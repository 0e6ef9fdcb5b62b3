// Operand expansion: files as given, directories recursed and sorted.
#include "inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "batch.h"
#include "messages.h"

namespace hl7dump {

namespace fs = std::filesystem;

namespace {

// The error field is left empty, which marks the Input as one to open; callers that already know
// better, such as Walk with an unlistable directory, fill it in afterwards.
Input FileInput(const std::string& path, size_t index) {
    Input input;
    input.path = path;
    input.display = path;
    input.index = index;
    return input;
}

// Asked only about entries met during a walk, so a directory named with a leading dot is still
// read when it is itself the operand.
bool Hidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// What an entry that is neither a directory nor a regular file is.
const char* KindName(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block: return "a block device";
        case fs::file_type::character: return "a character device";
        case fs::file_type::directory: return "a directory";
        default: return "not a regular file";
    }
}

// The state of one operand's walk, shared by all its recursive calls. out and written are
// references and must outlive it. Skipped entries are gathered, not printed, so that ListDirectory
// can sort them or drop them when quiet.
struct Walker {
    size_t index;
    std::vector<Input>& out;
    const WrittenFiles& written;
    std::vector<std::pair<std::string, std::string>> skipped;  // path, why

    void Skipped(const fs::path& path, const std::string& why) {
        skipped.emplace_back(path.string(), "skipped: " + why);
    }

    // A regular file found: read, unless it is one the run writes (its own
    // output redirected into the folder it reads, or the report).
    void Found(const fs::path& path) {
        // main compares only the operands themselves with the written files, so a file reached
        // through a directory has to be checked here. With nothing written, the identity lookup is
        // spared.
        if (!written.files.empty() && written.Holds(IdentityOfPath(path.string()))) {
            skipped.emplace_back(path.string(), "input file is output file");
            return;
        }
        out.push_back(FileInput(path.string(), index));
    }

    // Collects every regular file under directory, and every subdirectory
    // that cannot be listed. Symbolic links to directories are not followed,
    // so a link back up the tree cannot loop.
    void Walk(const fs::path& directory) {
        std::error_code ec;
        // The error_code overload keeps an unreadable directory from throwing. It becomes an Input
        // with an error and the rest of the tree is still walked.
        fs::directory_iterator it(directory, ec);
        if (ec) {
            Input broken = FileInput(directory.string(), index);
            broken.error = "cannot read directory: " + ec.message();
            out.push_back(std::move(broken));
            return;
        }
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& entry = *it;
            if (Hidden(entry.path())) continue;
            std::error_code typeError;
            // symlink_status describes the entry itself, not what a link points to; with status
            // here, a link to a directory would look like a directory and be followed.
            const fs::file_status own = entry.symlink_status(typeError);
            if (typeError) {
                Skipped(entry.path(), typeError.message());
                continue;
            }
            if (fs::is_symlink(own)) {
                // This call does follow the link. A missing target may show in the type, in the
                // error code or in both, and each way ends as "dangling symbolic link".
                const fs::file_status target = fs::status(entry.path(), typeError);
                if (typeError || target.type() == fs::file_type::not_found) {
                    // A link loop names itself (ELOOP); a link whose target
                    // is gone says so.
                    Skipped(entry.path(), typeError && typeError != std::errc::no_such_file_or_directory
                                              ? "symbolic link: " + typeError.message()
                                              : std::string("dangling symbolic link"));
                } else if (fs::is_regular_file(target)) {
                    // Kept under the link's own path; two links to one file give two inputs.
                    Found(entry.path());
                } else if (fs::is_directory(target)) {
                    Skipped(entry.path(), "symbolic link to a directory, not followed");
                } else {
                    Skipped(entry.path(), std::string("symbolic link to ") + KindName(target.type()));
                }
            } else if (fs::is_directory(own)) {
                Walk(entry.path());
            } else if (fs::is_regular_file(own)) {
                Found(entry.path());
            } else {
                Skipped(entry.path(), KindName(own.type()));
            }
        }
        // Reached with ec set when increment failed partway. Files found before that stay in the
        // list, and the directory is added as one more, failed input.
        if (ec) {
            Input broken = FileInput(directory.string(), index);
            broken.error = "cannot read directory: " + ec.message();
            out.push_back(std::move(broken));
        }
    }
};

void ListDirectory(const std::string& root, size_t index, const WrittenFiles& written, bool quiet,
                   std::vector<Input>& out) {
    // A list of its own, so that the sort below cannot reorder what earlier operands put in out.
    std::vector<Input> found;
    Walker walker{index, found, written, {}};
    walker.Walk(fs::path(root));
    // Named in the order the files are read.
    if (!quiet) {
        std::sort(walker.skipped.begin(), walker.skipped.end());
        for (const auto& [path, why] : walker.skipped) PrintFileMessage(path, why);
    }
    // directory_iterator promises no order. Whole paths are compared as bytes, across all levels:
    // d/10.hl7 comes before d/9.hl7, and d/a.hl7 before d/a/1.hl7, because '.' is below '/'.
    std::stable_sort(found.begin(), found.end(),
                     [](const Input& a, const Input& b) { return a.path < b.path; });
    for (Input& input : found) out.push_back(std::move(input));
}

}  // namespace

std::vector<Input> ExpandOperands(const std::vector<Operand>& operands, const WrittenFiles& written,
                                  bool quiet) {
    std::vector<Input> inputs;
    for (size_t index = 0; index < operands.size(); ++index) {
        const Operand& operand = operands[index];
        if (operand.name == "-" && !operand.listed) {
            Input input;
            input.path = "-";
            input.display = "-";
            input.isStdin = true;
            input.index = index;
            inputs.push_back(std::move(input));
            continue;
        }
        if (operand.name.empty()) {
            Input input = FileInput(operand.name, index);
            input.error = "empty file name";
            inputs.push_back(std::move(input));
            continue;
        }
        std::error_code ec;
        // This test follows links, so a link to a directory is walked when it is an operand though
        // not when it is met inside one. On an error it yields false and the name goes on as a
        // file.
        if (fs::is_directory(operand.name, ec)) {
            ListDirectory(operand.name, index, written, quiet, inputs);
        } else {
            // Files, and paths that do not exist: opening reports those.
            inputs.push_back(FileInput(operand.name, index));
        }
    }
    return inputs;
}

int ListInputs(const std::vector<Input>& inputs) {
    int status = 0;
    for (const Input& input : inputs) {
        if (input.isStdin || !input.error.empty()) {
            PrintFileMessage(input.display, input.isStdin ? "standard input is no file to list"
                                                          : input.error);
            status = 1;
            continue;
        }
        // The extra byte is the NUL that ends c_str(), which serves as the separator.
        std::fwrite(input.path.c_str(), 1, input.path.size() + 1, stdout);
    }
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier. This status takes precedence over a 1 from the loop.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        PrintFileMessage("standard output", std::strerror(errno != 0 ? errno : EIO));
        return kExitNotFinished;
    }
    return status;
}

bool ReadNameList(const std::string& path, std::vector<Operand>& names, std::string& error) {
    const bool fromStdin = path == "-";
    std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // name and pending live outside the read loop because a name may straddle two blocks.
    std::string name;
    bool pending = false;
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (block[i] == '\0') {
                // Two NULs in a row give an empty name, which ExpandOperands turns into an "empty
                // file name" error.
                names.push_back(Operand{name, true});
                name.clear();
                pending = false;
            } else {
                name += block[i];
                pending = true;
            }
        }
    }
    const bool failed = std::ferror(file) != 0;
    // Saved at once, since fclose may change errno.
    const int number = errno;
    if (!fromStdin) std::fclose(file);
    // Names completed before the error are already in the caller's vector, so after false the list
    // must not be used.
    if (failed) {
        error = std::string("read error: ") + std::strerror(number != 0 ? number : EIO);
        return false;
    }
    // "a\0b" gives a and b, while "a\0" gives only a, because the NUL cleared pending.
    if (pending) names.push_back(Operand{name, true});
    return true;
}

}  // namespace hl7dump
