// Ordinary-heap exhaustion at every point: for each document, the N-th
// operator new made by the module fails (N = 1, 2, ... until a run makes no
// more), in a binary whose global operator new is replaced in every form. The
// module must catch it at the entry point: ReaderCreate gives null, the other
// entry points READER_ERR_NOMEM; the context stays usable, ReaderDestroy
// gives back every host block, and every heap block the module took is freed.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "hardening/documents.h"
#include "hardening/failing_heap.h"
#include "hostkit/host_stream.h"
#include "hostkit/tracking_host.h"
#include "reader_invariants.h"

namespace {

using hl7check::EntryCall;
using hl7check::Session;
using hl7check::SessionOptions;

// A HostServices record over a TrackingHost whose callbacks run with the heap
// failure paused: the host's own bookkeeping is not the module's heap.
struct PausedHost {
    hl7host::TrackingHost tracking;
    HostServices services;
    uint64_t failAt = 0;

    PausedHost() {
        services = *tracking.Services();
        services.allocatorState = this;
        services.allocate = &Allocate;
        services.release = &Free;
    }
    static void* Allocate(void* state, uint32_t size) {
        hl7hard::HeapPause pause;
        HostServices* t = (*static_cast<PausedHost**>(state))->tracking.Services();
        return t->allocate(&t->allocatorState, size);
    }
    static void Free(void* state, void* block) {
        hl7hard::HeapPause pause;
        HostServices* t = (*static_cast<PausedHost**>(state))->tracking.Services();
        t->release(&t->allocatorState, block);
    }
};

// The heap counts only inside entry points; the first call of a session arms
// it (resetting the count), the others resume it.
struct Arming {
    uint64_t failAt = 0;
    bool started = false;
};

void Enter(void* user, EntryCall) {
    Arming* a = static_cast<Arming*>(user);
    if (!a->started) {
        hl7hard::ArmHeap(a->failAt);
        a->started = true;
    } else {
        hl7hard::ResumeHeap();
    }
}
void Leave(void*, EntryCall) { hl7hard::DisarmHeap(); }

struct HeapRun {
    bool ok = false;
    std::string why;
    Session session;
    uint64_t allocations = 0;
    uint64_t refusals = 0;
    int64_t balance = 0;
};

HeapRun RunWithHeapFailure(const hl7host::ReaderApi& api, const std::string& doc, const SessionOptions& base,
                           uint64_t failAt) {
    PausedHost host;
    hl7host::MemoryStream stream(doc);
    Arming arming;
    arming.failAt = failAt;
    SessionOptions options = base;
    options.faults = failAt != 0;
    options.emptyInput = doc.empty() ? 1 : 0;
    options.services = &host.services;
    options.enter = &Enter;
    options.leave = &Leave;
    options.hookUser = &arming;
    HeapRun run;
    run.ok = hl7check::RunSession(api, stream.Stream(), host.tracking, options, run.session, &run.why);
    hl7hard::DisarmHeap();
    run.allocations = hl7hard::HeapAllocations();
    run.refusals = hl7hard::HeapRefusals();
    run.balance = hl7hard::HeapBalance();
    return run;
}

std::vector<hl7hard::NamedDocument> SweepDocuments() {
    std::vector<hl7hard::NamedDocument> docs = hl7hard::BuiltinDocuments();
    for (auto& d : hl7hard::FixtureDocuments()) docs.push_back(std::move(d));
    std::string why;
    for (auto& d : hl7hard::CorpusSample(6, 12 * 1024, &why)) docs.push_back({"corpus/" + d.name, std::move(d.bytes)});
    if (!why.empty()) std::printf("corpus not swept: %s\n", why.c_str());
    docs.push_back({"empty", ""});
    return docs;
}

class HeapFailureSweep : public ::testing::TestWithParam<bool> {};

TEST_P(HeapFailureSweep, EveryFailurePointEndsCleanly) {
    const hl7host::ReaderApi api = hl7check::LinkedApi();
    const std::vector<hl7hard::NamedDocument> docs = SweepDocuments();
    SessionOptions base;
    base.chunkSize = 512;
    base.propertiesFirst = GetParam();
    uint64_t points = 0;

    for (const hl7hard::NamedDocument& doc : docs) {
        SCOPED_TRACE(doc.name);
        const HeapRun clean = RunWithHeapFailure(api, doc.bytes, base, 0);
        ASSERT_TRUE(clean.ok) << clean.why;
        EXPECT_EQ(clean.balance, 0) << "the module kept heap blocks after ReaderDestroy";

        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE("failing operator new " + std::to_string(n));
            const HeapRun run = RunWithHeapFailure(api, doc.bytes, base, n);
            ASSERT_TRUE(run.ok) << run.why;
            EXPECT_EQ(run.balance, 0) << "heap blocks left after a failure at allocation " << n;
            if (run.refusals == 0) {
                EXPECT_EQ(run.allocations, clean.allocations);
                EXPECT_EQ(run.session.chunks, clean.session.chunks);
                EXPECT_EQ(run.session.properties, clean.session.properties);
                break;
            }
            ASSERT_LE(n, clean.allocations) << "a failure past the last allocation of a clean run";
            ++points;
            // Something must say so: a null context or a READER_ERR_NOMEM.
            const Session& s = run.session;
            bool reported = !s.created || s.openResult == READER_ERR_NOMEM || s.exportResult == READER_ERR_NOMEM;
            for (const int32_t r : s.chunkResults) reported = reported || r == READER_ERR_NOMEM;
            EXPECT_TRUE(reported) << "operator new " << n << " failed and no entry point reported it";
        }
    }
    std::printf("heap failure sweep%s: %zu documents, %llu allocation points failed\n",
                GetParam() ? " (export first)" : "", docs.size(), static_cast<unsigned long long>(points));
    RecordProperty("documents", static_cast<int>(docs.size()));
    RecordProperty("allocation_points_failed", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(Order, HeapFailureSweep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "ExportFirst" : "ChunksFirst");
                         });

// The replaced operator new really fails, in each form: otherwise the sweep
// above would pass without ever failing anything. The allocation functions
// are called directly because a new-expression may be elided.
TEST(FailingHeap, RefusesTheArmedAllocationInEveryForm) {
    const std::align_val_t wide{64};
    bool threwPlain = false, threwArray = false, threwAligned = false, threwAlignedArray = false;
    hl7hard::ArmHeap(1);
    try {
        ::operator delete(::operator new(8));
    } catch (const std::bad_alloc&) {
        threwPlain = true;
    }
    hl7hard::ArmHeap(1);
    try {
        ::operator delete[](::operator new[](8));
    } catch (const std::bad_alloc&) {
        threwArray = true;
    }
    hl7hard::ArmHeap(1);
    try {
        ::operator delete(::operator new(64, wide), wide);
    } catch (const std::bad_alloc&) {
        threwAligned = true;
    }
    hl7hard::ArmHeap(1);
    try {
        ::operator delete[](::operator new[](64, wide), wide);
    } catch (const std::bad_alloc&) {
        threwAlignedArray = true;
    }
    hl7hard::ArmHeap(1);
    void* const nothrowPlain = ::operator new(8, std::nothrow);
    hl7hard::ArmHeap(1);
    void* const nothrowArray = ::operator new[](8, std::nothrow);
    hl7hard::ArmHeap(1);
    void* const nothrowAligned = ::operator new(64, wide, std::nothrow);
    hl7hard::ArmHeap(1);
    void* const nothrowAlignedArray = ::operator new[](64, wide, std::nothrow);
    // The second armed allocation goes through, aligned, and its free is
    // counted.
    hl7hard::ArmHeap(1);
    ::operator delete(::operator new(8, std::nothrow));  // the refused first one returns null
    void* const aligned = ::operator new(64, wide);
    const uintptr_t address = reinterpret_cast<uintptr_t>(aligned);
    const int64_t balanceWhileHeld = hl7hard::HeapBalance();
    ::operator delete(aligned, wide);
    const int64_t balanceAfter = hl7hard::HeapBalance();
    hl7hard::DisarmHeap();

    EXPECT_TRUE(threwPlain);
    EXPECT_TRUE(threwArray);
    EXPECT_TRUE(threwAligned);
    EXPECT_TRUE(threwAlignedArray);
    EXPECT_EQ(nothrowPlain, nullptr);
    EXPECT_EQ(nothrowArray, nullptr);
    EXPECT_EQ(nothrowAligned, nullptr);
    EXPECT_EQ(nothrowAlignedArray, nullptr);
    EXPECT_EQ(address % 64, 0u);
    EXPECT_EQ(balanceWhileHeld, 1);
    EXPECT_EQ(balanceAfter, 0);
}

}  // namespace
