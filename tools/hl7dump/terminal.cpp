// Terminal checks and the progress bar.
#include "terminal.h"

#include <cstdlib>

#if defined(_WIN32)
#  include <io.h>
#  define HL7DUMP_ISATTY _isatty
#  define HL7DUMP_FILENO _fileno
#else
#  include <unistd.h>
#  define HL7DUMP_ISATTY isatty
#  define HL7DUMP_FILENO fileno
#endif

namespace hl7dump {

bool IsTerminal(std::FILE* stream) { return HL7DUMP_ISATTY(HL7DUMP_FILENO(stream)) != 0; }

bool ColourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') return false;
    return IsTerminal(stdout);
}

void ProgressBar::Draw(const std::string& line, bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // A line that comes too soon is dropped, not kept: after a draw at 0 ms, one at 60 ms is lost
    // and one at 100 ms shows.
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // Carriage return, the line, then erase whatever a longer line left.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    visible_ = true;
    // Stays true after Clear(), unlike visible_.
    shown_ = true;
}

void ProgressBar::Clear() {
    // Without the visible_ test, a second call, such as the destructor's, could erase other output
    // written on that line since.
    if (!enabled_ || !visible_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    visible_ = false;
}

}  // namespace hl7dump
