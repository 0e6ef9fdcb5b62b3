// Running out of memory in a host tool is not a fault of the document: the
// tool says so once and ends with a status of its own, whatever it was
// doing. Nothing is thrown.
#pragma once

namespace hostkit {

// The exit status after running out of memory.
constexpr int kExitOutOfMemory = 4;

// Writes "PROGRAM: out of memory" on standard error and ends the process
// with kExitOutOfMemory at once (no destructors run: other threads may be
// in the middle of their work).
[[noreturn]] void OutOfMemory();

// Names the tool in that message, and makes every failed operator new
// (a std::string or std::vector that cannot grow) end the process the same
// way instead of throwing.
void ExitOnOutOfMemory(const char* program);

}  // namespace hostkit
