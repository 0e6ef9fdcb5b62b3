// The segment registry and the handlers' lifetime and counters.
#include <gtest/gtest.h>

#include "parser/segment_registry.h"

namespace hl7 {
namespace {

struct CountingHandler : CBaseSegment {
    explicit CountingHandler(int* destroyed) : destroyed_(destroyed) {}
    // The override compiles only because the base destructor is virtual, which lets a handler held
    // as HeapPtr<CBaseSegment> reach this increment.
    ~CountingHandler() override { ++*destroyed_; }
    int* destroyed_;
};

TEST(SegmentRegistry, KeepsIdsInByteOrderAndFindsExactIds) {
    SegmentRegistry registry;
    const char* ids[] = {"FHS", "MSH", "PID", "DG1", "NK1", "IN1", "NTE", "OBX", "ORC", "FT1", "GT1"};
    for (const char* id : ids) ASSERT_TRUE(registry.Register(id, HeapPtr<CBaseSegment>(HeapNew<CBaseSegment>()))) << id;
    ASSERT_EQ(registry.Size(), 11);
    // Sorted by first differing byte, whatever the registration order: FHS precedes FT1 because H
    // is below T.
    const char* ordered[] = {"DG1", "FHS", "FT1", "GT1", "IN1", "MSH", "NK1", "NTE", "OBX", "ORC", "PID"};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(registry.KeyAt(i), SegmentRegistry::PackId(ordered[i])) << i;
    for (const char* id : ids) EXPECT_NE(registry.Find(id), nullptr) << id;
    // Near misses: EVN would sort between DG1 and FHS, ZZ1 after the last key, and MSI is one
    // above MSH in its last byte.
    for (const char* id : {"pid", "PI\0", "EVN", "ZZ1", "MSI", "\0SH"}) EXPECT_EQ(registry.Find(id), nullptr);
    EXPECT_FALSE(registry.Register("PID", HeapPtr<CBaseSegment>(HeapNew<CBaseSegment>())));  // one handler per ID
    EXPECT_FALSE(registry.Register("EVN", HeapPtr<CBaseSegment>(HeapNew<CBaseSegment>())));  // full
}

TEST(SegmentRegistry, DestroysEachHandlerOnce) {
    // Declared outside the inner block because the handlers write to it while the registry is
    // being destroyed.
    int destroyed = 0;
    {
        SegmentRegistry registry;
        // The IDs arrive in descending order, so each new one belongs ahead of those already held.
        for (const char* id : {"OBX", "MSH", "DG1"}) registry.Register(id, HeapPtr<CBaseSegment>(HeapNew<CountingHandler>(&destroyed)));
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace hl7
