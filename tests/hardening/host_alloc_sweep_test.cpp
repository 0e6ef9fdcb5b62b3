// Host allocation failure at every point: for each document, fail the N-th
// host allocation (HostAllocator::FailAt) for N = 1, 2, ... until a run needs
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
#include "hostkit/source_stream.h"
#include "hostkit/host_allocator.h"
#include "reader_invariants.h"

namespace {

using hl7check::Session;
using hl7check::SessionOptions;

using hl7check::EntryCall;

// Wraps a HostAllocator and notes which entry point made each request.
struct PhaseHost {
    hostkit::HostAllocator tracking;
    HostServices services;
    bool inCall = false;
    EntryCall call = EntryCall::kCreate;
    std::vector<EntryCall> requestCall;  // per host allocation request, in order
    std::vector<bool> requestInCall;

    PhaseHost() {
        services = *tracking.Services();
        services.allocatorState = this;
        services.allocate = &Allocate;
        services.release = &Free;
    }
    static void* Allocate(void* state, uint32_t size) {
        PhaseHost* self = *static_cast<PhaseHost**>(state);
        self->requestCall.push_back(self->call);
        self->requestInCall.push_back(self->inCall);
        HostServices* t = self->tracking.Services();
        return t->allocate(&t->allocatorState, size);
    }
    static void Free(void* state, void* block) {
        PhaseHost* self = *static_cast<PhaseHost**>(state);
        HostServices* t = self->tracking.Services();
        t->release(&t->allocatorState, block);
    }
};

void Enter(void* user, EntryCall call) {
    PhaseHost* host = static_cast<PhaseHost*>(user);
    host->inCall = true;
    host->call = call;
}
void Leave(void* user, EntryCall) { static_cast<PhaseHost*>(user)->inCall = false; }

// Hand-written messages, the fixtures and a few corpus files; at the
// smallest chunk sizes (hundreds of chunks per document) the hand-written
// messages alone.
std::vector<hl7hard::NamedDocument> SweepDocuments(bool small) {
    std::vector<hl7hard::NamedDocument> docs = hl7hard::BuiltinDocuments();
    if (small) return docs;
    for (auto& d : hl7hard::FixtureDocuments()) docs.push_back(std::move(d));
    std::string why;
    for (auto& d : hl7hard::CorpusSample(6, 12 * 1024, &why)) docs.push_back({"corpus/" + d.name, std::move(d.bytes)});
    if (!why.empty()) std::printf("corpus not swept: %s\n", why.c_str());
    return docs;
}

struct SweepMode {
    int32_t chunkSize;
    bool propertiesFirst;  // the export runs the parse
};

void PrintTo(const SweepMode& mode, std::ostream* out) {
    *out << "chunk size " << mode.chunkSize << (mode.propertiesFirst ? ", export first" : "");
}

class HostAllocationSweep : public ::testing::TestWithParam<SweepMode> {};

TEST_P(HostAllocationSweep, EveryFailurePointEndsCleanly) {
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    const int32_t chunkSize = GetParam().chunkSize;
    const bool exportFirst = GetParam().propertiesFirst;
    const std::vector<hl7hard::NamedDocument> docs = SweepDocuments(chunkSize < 64);
    ASSERT_FALSE(docs.empty());
    uint64_t points = 0;

    for (const hl7hard::NamedDocument& doc : docs) {
        SCOPED_TRACE(doc.name);
        SessionOptions clean;
        clean.chunkSize = chunkSize;
        clean.propertiesFirst = exportFirst;
        Session reference;
        std::string why;
        ASSERT_TRUE(hl7check::RunDocument(api, doc.bytes, clean, reference, &why)) << why;
        const uint64_t needed = reference.hostAllocations;
        ASSERT_GT(needed, 0u);

        for (const bool from : {false, true}) {
            for (uint64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(from ? "failing from" : "failing") + " host allocation " + std::to_string(n));
                PhaseHost host;
                if (from) {
                    host.tracking.FailFrom(n);
                } else {
                    host.tracking.FailAt(n);
                }
                hostkit::SourceStream stream(doc.bytes);
                SessionOptions options = clean;
                options.faults = true;
                options.emptyInput = doc.bytes.empty() ? 1 : 0;
                options.services = &host.services;
                options.enter = &Enter;
                options.leave = &Leave;
                options.hookUser = &host;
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
                if (!from) {
                    EXPECT_EQ(host.tracking.Failures(), 1u);
                }
                ++points;

                ASSERT_GE(host.requestCall.size(), n);
                const size_t failed = static_cast<size_t>(n - 1);
                ASSERT_TRUE(host.requestInCall[failed]) << "a host allocation outside every entry point";
                switch (host.requestCall[failed]) {
                case EntryCall::kCreate:
                    EXPECT_FALSE(s.created) << "ReaderCreate survived a failed context allocation";
                    break;
                case EntryCall::kFirstChunk:
                    // Records went missing: the first request says so and
                    // delivers nothing; the chunks that exist follow.
                    ASSERT_FALSE(s.chunkResults.empty());
                    EXPECT_EQ(s.chunkResults.front(), READER_ERR_NOMEM);
                    for (size_t i = 1; i < s.chunkResults.size(); ++i) EXPECT_EQ(s.chunkResults[i], READER_OK);
                    break;
                case EntryCall::kExport:
                    if (exportFirst) {
                        // The parse runs inside the export: a lost chunk shows
                        // in the first chunk request, a lost copy in the export.
                        EXPECT_TRUE(s.exportResult == READER_ERR_NOMEM ||
                                    (!s.chunkResults.empty() && s.chunkResults.front() == READER_ERR_NOMEM))
                            << "a failed allocation in the export's parse was not reported";
                    } else {
                        EXPECT_EQ(s.exportResult, READER_ERR_NOMEM) << "a failed export allocation was not reported";
                    }
                    break;
                default:
                    ADD_FAILURE() << "a host allocation from an entry point that should allocate nothing";
                }
            }
        }
    }
    std::printf("host allocation sweep at chunk size %d%s: %zu documents, %llu allocation points failed\n", chunkSize,
                exportFirst ? " (export first)" : "", docs.size(), static_cast<unsigned long long>(points));
    RecordProperty("documents", static_cast<int>(docs.size()));
    RecordProperty("allocation_points_failed", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostAllocationSweep,
                         ::testing::Values(SweepMode{4096, false}, SweepMode{128, false}, SweepMode{11, false},
                                           SweepMode{4096, true}),
                         [](const ::testing::TestParamInfo<SweepMode>& p) {
                             return "Chunk" + std::to_string(p.param.chunkSize) +
                                    (p.param.propertiesFirst ? "ExportFirst" : "");
                         });

}  // namespace
