// Sixteen threads, each with its own host allocator and reader context, parse
// the same and different documents at once; every result must equal the
// single-threaded one byte for byte. Run under ThreadSanitizer in the tsan
// stage, where a data race between contexts fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hardening/documents.h"
#include "reader_invariants.h"

namespace {

using hl7check::Session;
using hl7check::SessionOptions;

constexpr int kThreads = 16;
constexpr int kRoundsPerThread = 12;
const int32_t kChunkSizes[] = {4096, 64};

// 40 KB of OBX segments whose fields of 1 to 400 bytes keep landing across
// the 4096-byte window boundaries, where the reader copies rather than
// viewing the window in place.
std::string FieldsAcrossWindows() {
    std::string doc = "MSH|^~\\&|APP|FAC|||||ORU^R01|W1|P|2.5\r";
    for (int i = 1; doc.size() < 40 * 1024; ++i) {
        const size_t n = static_cast<size_t>(i * 37 % 400 + 1);
        doc += "OBX|" + std::to_string(i) + "|TX|CODE^Name||" + std::string(n, static_cast<char>('a' + i % 26)) +
               "|unit^x&y|" + std::string(n / 2, 'R') + "\r";
    }
    return doc;
}

struct Expected {
    std::vector<std::string> chunks;
    hl7check::Properties properties;
    int32_t charset;
};

TEST(Concurrency, SixteenContextsMatchTheSingleThreadedOutput) {
    const hostkit::ReaderApi api = hl7check::LinkedApi();
    std::vector<hl7hard::NamedDocument> docs = hl7hard::BuiltinDocuments();
    docs.push_back({"fields_across_windows", FieldsAcrossWindows()});
    for (auto& d : hl7hard::FixtureDocuments()) docs.push_back(std::move(d));
    std::string why;
    for (auto& d : hl7hard::CorpusSample(6, 64 * 1024, &why)) docs.push_back(std::move(d));
    ASSERT_GE(docs.size(), 4u);

    // Single-threaded reference for every document and chunk size.
    std::vector<std::vector<Expected>> expected(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        for (const int32_t chunkSize : kChunkSizes) {
            SessionOptions options;
            options.chunkSize = chunkSize;
            Session s;
            ASSERT_TRUE(hl7check::RunDocument(api, docs[d].bytes, options, s, &why)) << docs[d].name << ": " << why;
            ASSERT_FALSE(s.chunks.empty()) << docs[d].name;
            expected[d].push_back({s.chunks, s.properties, s.charset});
        }
    }

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<int> sessions(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < kRoundsPerThread; ++round) {
                // Even threads all parse the same document in a round; odd
                // threads each parse a different one.
                const size_t d = (t % 2 == 0 ? round : t / 2 + round) % docs.size();
                const size_t c = static_cast<size_t>(t / 2 + round) % 2;
                SessionOptions options;
                options.chunkSize = kChunkSizes[c];
                Session s;
                std::string failure;
                if (!hl7check::RunDocument(api, docs[d].bytes, options, s, &failure)) {
                    failures[t].push_back(docs[d].name + ": " + failure);
                    continue;
                }
                const Expected& e = expected[d][c];
                if (s.chunks != e.chunks) failures[t].push_back(docs[d].name + ": chunks differ");
                if (s.properties != e.properties) failures[t].push_back(docs[d].name + ": properties differ");
                if (s.charset != e.charset) failures[t].push_back(docs[d].name + ": character set differs");
                ++sessions[t];
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads) thread.join();

    int total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& f : failures[t]) ADD_FAILURE() << "thread " << t << ": " << f;
        total += sessions[t];
    }
    EXPECT_EQ(total, kThreads * kRoundsPerThread);
    std::printf("%d threads, %d sessions over %zu documents, all equal to the single-threaded output\n", kThreads,
                total, docs.size());
}

}  // namespace
