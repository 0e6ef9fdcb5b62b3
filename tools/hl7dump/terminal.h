// What hl7dump asks of the terminal: whether a stream is one, whether colour
// is wanted, and a one-line progress bar on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace hl7dump {

bool IsTerminal(std::FILE* stream);

// Colour on standard output: only on a terminal, and never when NO_COLOR is
// set to a non-empty value (the convention of no-color.org).
bool ColourWanted();

// A progress line on standard error, redrawn in place with a carriage
// return. Disabled bars do nothing, so callers need not check.
class ProgressBar {
public:
    explicit ProgressBar(bool enabled) : enabled_(enabled) {}
    ~ProgressBar() { Clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Shows line, at most ten times a second unless forced (the last line).
    void Draw(const std::string& line, bool force = false);
    // Whether the bar has been drawn at all.
    bool Shown() const { return shown_; }
    // Removes the line, so that other output can be written; the next Draw
    // puts it back.
    void Clear();

private:
    bool enabled_;
    bool visible_ = false;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace hl7dump
