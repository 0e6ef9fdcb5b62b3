// Host allocation failure at every point: for each document, fail the N-th
// host allocation (TrackingHost::FailAt) for N = 1, 2, ... until a run needs
// no more allocations, and separately fail every allocation from the N-th on.
// Every run must end in documented results with nothing left allocated, and
// the failure must show where the design puts it: a failed context makes
// ReaderCreate null, a failed chunk makes the first ReaderNextChunk report
// READER_ERR_NOMEM, a failed export reports READER_ERR_NOMEM and leaves a list
// that the free request gives back exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hardening/documents.h"
#include "hostkit/host_stream.h"
#include "hostkit/tracking_host.h"
#include "reader_invariants.h"

namespace {

using hl7check::Session;
using hl7check::SessionOptions;

enum class Phase { kIdle, kCreate, kOpen, kFirstChunk, kLaterChunk, kExport, kFree, kCharset, kDestroy };

// Wraps a TrackingHost and notes which entry point made each request.
struct PhaseHost {
    hl7host::TrackingHost tracking;
    HostServices services;
    Phase phase = Phase::kIdle;
    std::vector<Phase> requestPhase;  // per host allocation request, in order
    int calls = 0;

    PhaseHost() {
        services = *tracking.Services();
        services.allocatorState = this;
        services.allocate = &Allocate;
        services.free = &Free;
    }
    static void* Allocate(void* state, uint32_t size) {
        PhaseHost* self = *static_cast<PhaseHost**>(state);
        self->requestPhase.push_back(self->phase);
        HostServices* t = self->tracking.Services();
        return t->allocate(&t->allocatorState, size);
    }
    static void Free(void* state, void* block) {
        PhaseHost* self = *static_cast<PhaseHost**>(state);
        HostServices* t = self->tracking.Services();
        t->free(&t->allocatorState, block);
    }
};

// The checker calls enter/leave around each entry point in this order:
// create, charset, next chunk (before open), open, then the chunks and the
// export in the order the options ask for. The phase is inferred from the
// call sequence the checker documents rather than tracked inside it.
struct PhaseTracker {
    PhaseHost* host;
    std::vector<Phase> sequence;
    size_t next = 0;
};

void Enter(void* user) {
    PhaseTracker* t = static_cast<PhaseTracker*>(user);
    t->host->phase = t->next < t->sequence.size() ? t->sequence[t->next] : Phase::kLaterChunk;
    ++t->next;
}
void Leave(void* user) { static_cast<PhaseTracker*>(user)->host->phase = Phase::kIdle; }

struct SweepFigures {
    size_t documents = 0;
    uint64_t points = 0;
};
SweepFigures gFigures;

std::vector<hl7hard::NamedDocument> SweepDocuments() {
    std::vector<hl7hard::NamedDocument> docs = hl7hard::BuiltinDocuments();
    for (auto& d : hl7hard::FixtureDocuments()) docs.push_back(std::move(d));
    std::string why;
    for (auto& d : hl7hard::CorpusSample(6, 12 * 1024, &why)) docs.push_back({"corpus/" + d.name, std::move(d.bytes)});
    if (!why.empty()) std::printf("corpus not swept: %s\n", why.c_str());
    return docs;
}

class HostAllocationSweep : public ::testing::TestWithParam<int32_t> {};

TEST_P(HostAllocationSweep, EveryFailurePointEndsCleanly) {
    const hl7host::ReaderApi api = hl7check::LinkedApi();
    const int32_t chunkSize = GetParam();
    const std::vector<hl7hard::NamedDocument> docs = SweepDocuments();
    ASSERT_FALSE(docs.empty());
    uint64_t points = 0;

    for (const hl7hard::NamedDocument& doc : docs) {
        SCOPED_TRACE(doc.name);
        SessionOptions clean;
        clean.chunkSize = chunkSize;
        Session reference;
        std::string why;
        ASSERT_TRUE(hl7check::RunDocument(api, doc.bytes, clean, reference, &why)) << why;
        const uint64_t needed = reference.hostAllocations;
        ASSERT_GT(needed, 0u);

        for (const bool from : {false, true}) {
            for (uint64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(from ? "failing from" : "failing") + " host allocation " + std::to_string(n));
                PhaseHost host;
                PhaseTracker tracker{&host,
                                     {Phase::kCreate, Phase::kCharset, Phase::kLaterChunk, Phase::kOpen,
                                      Phase::kFirstChunk},
                                     0};
                if (from) {
                    host.tracking.FailFrom(n);
                } else {
                    host.tracking.FailAt(n);
                }
                hl7host::MemoryStream stream(doc.bytes);
                SessionOptions options = clean;
                options.faults = true;
                options.emptyInput = doc.bytes.empty() ? 1 : 0;
                options.services = &host.services;
                options.enter = &Enter;
                options.leave = &Leave;
                options.hookUser = &tracker;
                Session s;
                ASSERT_TRUE(hl7check::RunSession(api, stream.Stream(), host.tracking, options, s, &why)) << why;
                if (host.tracking.Failures() == 0) {
                    // The sweep is complete when a run needs no more.
                    EXPECT_EQ(n, needed + 1) << "a run without failure needed a different number of allocations";
                    EXPECT_EQ(s.chunks, reference.chunks);
                    EXPECT_EQ(s.properties, reference.properties);
                    break;
                }
                ASSERT_LE(n, needed) << "a failure past the last allocation of a clean run";
                if (!from) EXPECT_EQ(host.tracking.Failures(), 1u);
                ++points;

                ASSERT_GE(host.requestPhase.size(), n);
                const Phase failed = host.requestPhase[n - 1];
                switch (failed) {
                case Phase::kCreate:
                    EXPECT_FALSE(s.created) << "ReaderCreate survived a failed context allocation";
                    break;
                case Phase::kFirstChunk:
                    // Records went missing: the first request says so and
                    // delivers nothing; the chunks that exist follow.
                    ASSERT_FALSE(s.chunkResults.empty());
                    EXPECT_EQ(s.chunkResults.front(), READER_ERR_NOMEM);
                    for (size_t i = 1; i < s.chunkResults.size(); ++i) EXPECT_EQ(s.chunkResults[i], READER_OK);
                    break;
                case Phase::kLaterChunk:
                    // The export runs after the chunks: its allocations are
                    // the ones after the parse.
                    EXPECT_EQ(s.exportResult, READER_ERR_NOMEM) << "a failed export allocation was not reported";
                    break;
                default:
                    ADD_FAILURE() << "a host allocation from an entry point that should allocate nothing";
                }
            }
        }
    }
    gFigures.documents = docs.size();
    gFigures.points += points;
    std::printf("host allocation sweep at chunk size %d: %zu documents, %llu allocation points failed\n", chunkSize,
                docs.size(), static_cast<unsigned long long>(points));
    RecordProperty("documents", static_cast<int>(docs.size()));
    RecordProperty("allocation_points_failed", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, HostAllocationSweep, ::testing::Values(4096, 128, 11));

}  // namespace
