// The jobs a limit on the address space (ulimit -v) holds.
#pragma once

namespace hl7dump {

// Under a limit on the address space, the jobs that fit in it (at least 1,
// at most jobs), said in one line on standard error when they are fewer;
// jobs where there is no limit or the system gives no way to tell.
int JobsWithinAddressSpace(int jobs);

}  // namespace hl7dump
