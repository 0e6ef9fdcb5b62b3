// PropertyMap against an ordered std::map fed the same stores.
#include "properties/property_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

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

}  // namespace
}  // namespace hl7
