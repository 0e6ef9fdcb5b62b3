// PropertyMap against an ordered std::map fed the same stores.
#include "properties/property_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "parser/clean_field.h"
#include "support/heap_failure.h"

namespace hl7 {
namespace {

TEST(PropertyMap, MatchesAnOrderedMapUnderManyStores) {
    std::mt19937 random(7);
    const char* ids[] = {"PID", "NK1", "NTE", "MSH", "DG1", "IN1"};
    const char* labels[] = {"--Patient Name", "--Name", "--Comment", "--Message Type", "--Diagnosis Type"};
    PropertyMap map;
    std::map<std::string, std::string> reference;
    for (int i = 0; i < 20000; ++i) {
        std::string key;
        if (random() % 2) key = "msg" + std::to_string(random() % 300) + ":";
        key += ids[random() % 6];
        if (random() % 3 == 0) key += "(" + std::to_string(random() % 4) + ")";
        key += labels[random() % 5];
        if (random() % 50 == 0) key += "\xC3\xA9";  // bytes above 0x7F sort after ASCII
        const std::string value = std::to_string(i);
        map.Set(key, value);
        reference[key] = value;
        if (i % 5000 == 0) ASSERT_EQ(map.Size(), reference.size());
    }
    ASSERT_EQ(map.Size(), reference.size());
    auto expected = reference.begin();
    for (const auto& entry : map) {
        ASSERT_EQ(entry.key, expected->first);
        EXPECT_EQ(entry.value, expected->second);
        ++expected;
    }
    // Stores after a walk are seen by the next walk.
    map.Set("A", "first");
    EXPECT_EQ((*map.begin()).key, "A");
    map.Set("A", "again");
    EXPECT_EQ(*map.Find("A"), "again");
    EXPECT_FALSE(map.Find("absent").has_value());
}

TEST(PropertyMap, OrdersBytesUnsignedAndPrefixesFirst) {
    PropertyMap map;
    using namespace std::string_literals;
    // NUL bytes and keys that agree in their first sixteen bytes test the
    // tie-breaking of the ordering, not only its first bytes.
    const std::vector<std::string> stored = {"PID--Patient Name",
                                             "PID(1)--Patient Name",
                                             "\xFFhigh",
                                             "msg1:A",
                                             "MSH--",
                                             "MSH",
                                             "A\0B"s,
                                             "A\0"s,
                                             "A",
                                             "A\x01",
                                             "msg12:PID(1)--Patient Name",
                                             "msg12:PID(1)--Patient Address"};
    for (const std::string& key : stored) map.Set(key, "v");
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.emplace_back(entry.key);
    const std::vector<std::string> expected = {"A",
                                               "A\0"s,
                                               "A\0B"s,
                                               "A\x01",
                                               "MSH",
                                               "MSH--",
                                               "PID(1)--Patient Name",
                                               "PID--Patient Name",
                                               "msg12:PID(1)--Patient Address",
                                               "msg12:PID(1)--Patient Name",
                                               "msg1:A",
                                               "\xFFhigh"};
    EXPECT_EQ(keys, expected);
}

// Values are replaced in place when they fit the room of the one before,
// and moved when longer (the moved-from record is skipped from then on, by
// the order and by the growing index); lengths run from 0 to the limits.
TEST(PropertyMap, ReplacesValuesOfEveryLengthAndRefusesOversizeStrings) {
    PropertyMap map;
    const std::string longestValue(PropertyMap::kMaxValueLength, 'x');
    const std::string longestKey(PropertyMap::kMaxKeyLength, 'k');
    for (const std::string& value : {std::string("ab"), std::string(), std::string(40, 'v'), std::string("c"), longestValue}) {
        ASSERT_TRUE(map.Set("NTE--Comment", value));
        ASSERT_TRUE(map.Find("NTE--Comment").has_value());
        EXPECT_EQ(*map.Find("NTE--Comment"), value);
    }
    ASSERT_TRUE(map.Set("", ""));
    ASSERT_TRUE(map.Set(longestKey, "k"));
    // Enough further keys to grow the index several times over the moved
    // records.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(map.Set("key" + std::to_string(i), std::to_string(i)));
    EXPECT_EQ(map.Size(), 503u);
    EXPECT_EQ(*map.Find("NTE--Comment"), longestValue);
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.emplace_back(entry.key);
    ASSERT_EQ(keys.size(), 503u);
    EXPECT_EQ(keys[0], "");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "NTE--Comment"), 1);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Longer than a record holds: refused, the map unchanged.
    EXPECT_FALSE(map.Set("NTE--Comment", longestValue + "y"));
    EXPECT_FALSE(map.Set(longestKey + "y", "v"));
    EXPECT_EQ(map.Size(), 503u);
    EXPECT_EQ(*map.Find("NTE--Comment"), longestValue);
}

// A large batch: every message numbered, every keyed field its own key.
// Once sealed, the store holds at most 16 bytes per property beyond the key
// and value bytes, ordered for export or not; while storing, its index adds
// at most 8 bytes for each of 8/3 slots per key.
TEST(PropertyMap, HoldsAtMostSixteenBytesPerPropertyBeyondKeysAndValues) {
    const char* labels[] = {"MSH--Message Type", "MSH--Message Control ID", "PID--Patient Name",
                            "PID--Patient Identifier List", "PID--Date/Time of Birth", "NK1(1)--Name",
                            "DG1--Diagnosis Description", "IN1--Insurance Company Name"};
    PropertyMap map;
    size_t payload = 0;
    for (int message = 1; message <= 40000; ++message) {
        for (const char* label : labels) {
            const std::string key = "msg" + std::to_string(message) + ":" + label;
            const std::string value = "value " + std::to_string(message * 7 % 1000003);
            ASSERT_TRUE(map.Set(key, value));
            payload += key.size() + value.size();
        }
    }
    const size_t count = map.Size();
    ASSERT_EQ(count, 40000u * 8);
    EXPECT_LE(map.HeapBytes(), payload + 16 * count + 8 * count * 8 / 3);
    map.Seal();
    EXPECT_LE(map.HeapBytes(), payload + 16 * count);
    ASSERT_TRUE(map.Order());
    EXPECT_LE(map.HeapBytes(), payload + 16 * count);
    EXPECT_EQ(map.At(0).key, "msg10000:DG1--Diagnosis Description");
    EXPECT_EQ(map.At(count - 1).key, "msg9:PID--Patient Name");
}


std::string KeyOf(int i) { return "msg" + std::to_string(i / 25) + ":PID--Label " + std::to_string(i % 25); }
std::string ValueOf(int i) { return std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)); }

// The index doubles at 384, 768, 1536 and 3072 keys: every key stored before
// each growth is still found after it, with its own value, before and after
// the map is sealed (when the index is built again from the records), and
// a store after sealing is found too.
TEST(PropertyMap, FindsEveryKeyAcrossIndexGrowthAndSealing) {
    PropertyMap map;
    const int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(map.Set(KeyOf(i), ValueOf(i)));
        if (i == 383 || i == 384 || i == 767 || i == 768 || i == 1536 || i == 3072) {
            for (int j = 0; j <= i; ++j) {
                const auto found = map.Find(KeyOf(j));
                ASSERT_TRUE(found.has_value()) << "key " << j << " after " << i;
                ASSERT_EQ(*found, ValueOf(j));
            }
        }
    }
    EXPECT_EQ(map.Size(), static_cast<size_t>(kKeys));
    map.Seal();
    for (int j = 0; j < kKeys; j += 7) ASSERT_EQ(map.Find(KeyOf(j)), std::optional<std::string_view>(ValueOf(j)));
    EXPECT_FALSE(map.Find("msg0:PID--Label 25").has_value());
    ASSERT_TRUE(map.Set(KeyOf(3), "after"));
    ASSERT_TRUE(map.Set("A new key", "v"));
    EXPECT_EQ(*map.Find(KeyOf(3)), "after");
    EXPECT_EQ(map.Size(), static_cast<size_t>(kKeys) + 1);
}

// One key stored again and again, longer and shorter, between stores of
// other keys (so its moves land in later arena blocks): one entry, the last
// value, in the walk and after sealing.
TEST(PropertyMap, KeyStoredAgainKeepsOneRecordWithTheLastValue) {
    struct Step {
        const char* name;
        std::vector<std::string> values;  // stored in turn under one key
    };
    const Step steps[] = {
        {"Growing", {"", "a", "abc", std::string(30, 'g'), std::string(200, 'h'), std::string(255, 'i')}},
        {"Shrinking", {std::string(255, 's'), std::string(100, 't'), "u", ""}},
        {"UpAndDown", {"ab", std::string(90, 'x'), "c", std::string(91, 'y'), std::string(20, 'z')}},
        {"SameLength", {"abcd", "efgh", "ijkl"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        PropertyMap map;
        int other = 0;
        for (const std::string& value : step.values) {
            ASSERT_TRUE(map.Set("NK1--Name", value));
            for (int k = 0; k < 300; ++k, ++other) ASSERT_TRUE(map.Set("other " + std::to_string(other), "o"));
            ASSERT_EQ(map.Find("NK1--Name"), std::optional<std::string_view>(value));
        }
        EXPECT_EQ(map.Size(), static_cast<size_t>(other) + 1);
        map.Seal();
        size_t seen = 0;
        for (const auto& entry : map) {
            if (entry.key != "NK1--Name") continue;
            ++seen;
            EXPECT_EQ(entry.value, step.values.back());
        }
        EXPECT_EQ(seen, 1u);
    }
}

// Each allocation the store makes (index, its growth, arena blocks, their
// bookkeeping, the index rebuilt after sealing, the order) refused in turn: the operation
// that meets the refusal reports it and leaves the map as it was; every
// other one goes on as usual, and the walk at the end shows exactly the
// stores that succeeded.
TEST(PropertyMap, RefusedAllocationAtEachStepLeavesTheMapAsItWas) {
    if (!hl7test::HeapFailureSupported()) GTEST_SKIP() << "the heap cannot be failed in this build";
    hl7test::WatchModule(reinterpret_cast<const void*>(&hl7::CleanFieldValue));
    hl7test::HeapFailureScope disarm;
    uint64_t refusedSteps = 0;
    for (uint64_t n = 1;; ++n) {
        hl7test::FailHeapAt(n);
        std::map<std::string, std::string> reference;
        bool refused = false;
        {
            PropertyMap map;
            auto set = [&](const std::string& key, const std::string& value) {
                if (map.Set(key, value)) {
                    reference[key] = value;
                } else {
                    refused = true;
                    const auto found = map.Find(key);
                    const auto want = reference.find(key);
                    ASSERT_EQ(found.has_value(), want != reference.end()) << key << ", step " << n;
                    if (found) ASSERT_EQ(*found, want->second) << key;
                }
                ASSERT_EQ(map.Size(), reference.size()) << "step " << n;
            };
            for (int i = 0; i < 2000; ++i) set(KeyOf(i), ValueOf(i));
            for (int i = 0; i < 2000; i += 3) set(KeyOf(i), ValueOf(i) + std::string(60, '+'));
            map.Seal();
            for (int i = 0; i < 40; ++i) set("later " + std::to_string(i), "v");
            using Pairs = std::vector<std::pair<std::string, std::string>>;
            Pairs walked;
            if (map.Order()) {
                for (const auto& entry : map) walked.emplace_back(entry.key, entry.value);
                const Pairs want(reference.begin(), reference.end());
                EXPECT_EQ(walked, want) << "step " << n;
            } else {
                refused = true;
            }
        }
        if (hl7test::HeapFailures() == 0) break;
        EXPECT_TRUE(refused) << "allocation " << n << " was refused without a report";
        ++refusedSteps;
    }
    // The script makes index, block and order allocations: far more than a few.
    EXPECT_GT(refusedSteps, 10u);
}

}  // namespace
}  // namespace hl7
