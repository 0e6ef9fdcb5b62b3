// Operand expansion: files as given, directories recursed and sorted.
#include "inputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace hl7dump {

namespace fs = std::filesystem;

namespace {

Input FileInput(const std::string& path) {
    Input input;
    input.path = path;
    input.display = path;
    return input;
}

bool Hidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// Collects every regular file under directory, and every subdirectory that
// cannot be listed. Symbolic links to directories are not followed, so a
// link back up the tree cannot loop.
void Walk(const fs::path& directory, std::vector<Input>& out) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        Input broken = FileInput(directory.string());
        broken.error = "cannot read directory: " + ec.message();
        out.push_back(std::move(broken));
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (Hidden(entry.path())) continue;
        std::error_code typeError;
        if (entry.is_symlink(typeError)) {
            if (entry.is_regular_file(typeError)) out.push_back(FileInput(entry.path().string()));
        } else if (entry.is_directory(typeError)) {
            Walk(entry.path(), out);
        } else if (entry.is_regular_file(typeError)) {
            out.push_back(FileInput(entry.path().string()));
        }
    }
    if (ec) {
        Input broken = FileInput(directory.string());
        broken.error = "cannot read directory: " + ec.message();
        out.push_back(std::move(broken));
    }
}

void ListDirectory(const std::string& root, std::vector<Input>& out) {
    std::vector<Input> found;
    Walk(fs::path(root), found);
    std::sort(found.begin(), found.end(),
              [](const Input& a, const Input& b) { return a.path < b.path; });
    for (Input& input : found) out.push_back(std::move(input));
}

}  // namespace

std::vector<Input> ExpandOperands(const std::vector<std::string>& operands) {
    std::vector<Input> inputs;
    for (const std::string& operand : operands) {
        if (operand == "-") {
            Input input;
            input.path = "-";
            input.display = "(standard input)";
            input.isStdin = true;
            inputs.push_back(std::move(input));
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(operand, ec)) {
            ListDirectory(operand, inputs);
        } else {
            // Files, and paths that do not exist: opening reports those.
            inputs.push_back(FileInput(operand));
        }
    }
    return inputs;
}

}  // namespace hl7dump
