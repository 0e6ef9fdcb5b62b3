#include "hostkit/out_of_memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace hostkit {

namespace {
const char* gProgram = "hostkit";
}  // namespace

void OutOfMemory() {
    // Standard error is unbuffered: the message needs no memory of its own.
    std::fputs(gProgram, stderr);
    std::fputs(": out of memory\n", stderr);
    std::_Exit(kExitOutOfMemory);
}

void ExitOnOutOfMemory(const char* program) {
    gProgram = program;
    std::set_new_handler([] { OutOfMemory(); });
}

}  // namespace hostkit
