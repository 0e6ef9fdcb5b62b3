// JobsWithinAddressSpace: Linux's limits and /proc, glibc's arenas.
#include "address_space.h"

#include <cstdint>
#include <cstdio>
#if defined(__linux__)
#  include <sys/resource.h>
#  include <unistd.h>
#endif
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace hl7dump {

// Under a limit on the address space (ulimit -v), the jobs that fit in
// it: each worker takes a thread stack and, for a small document, a few
// slabs of host memory and its spool, which a limit meant for one job may
// not hold eight times over; a document that then fails for memory would
// fail only because other documents were read beside it. The workers also
// share one malloc arena, as glibc reserves 64 MiB of address space for
// each further one. Says so in one line when the jobs are fewer.
int JobsWithinAddressSpace(int jobs) {
#if defined(__linux__)
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return jobs;
#  if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#  endif
    if (jobs <= 1) return jobs;
    struct rlimit stack;
    const uint64_t stackSize = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                                   ? static_cast<uint64_t>(stack.rlim_cur)
                                   : uint64_t{8} << 20;
    const uint64_t perJob = stackSize + (uint64_t{16} << 20);
    uint64_t used = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long pages = 0;
        if (std::fscanf(statm, "%llu", &pages) == 1) used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::fclose(statm);
    }
    const uint64_t total = static_cast<uint64_t>(limit.rlim_cur);
    const uint64_t room = total > used ? total - used : 0;
    const uint64_t fit = room / perJob;
    if (fit >= static_cast<uint64_t>(jobs)) return jobs;
    const int fewer = fit < 1 ? 1 : static_cast<int>(fit);
    std::fprintf(stderr, "hl7dump: the address-space limit (%llu KiB) holds %d of %d jobs; reading with %d\n",
                 static_cast<unsigned long long>(total >> 10), fewer, jobs, fewer);
    return fewer;
#else
    return jobs;
#endif
}

}  // namespace hl7dump
