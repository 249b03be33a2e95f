// The set of rewritten record addresses against the standard library's set, through its growth.
#include "tools/korvocmd/addressset.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace {

TEST(AddressSetTest, HoldsWhatWasInsertedThroughEveryGrowth) {
    std::mt19937 random(3);
    // Addresses of a data file: most of them spread, some close together, some inserted twice.
    std::uniform_int_distribution<uint32_t> anywhere(4, 0xFFFFFFFF);
    std::uniform_int_distribution<uint32_t> near(4, 50000);
    AddressSet set;
    std::unordered_set<uint32_t> expected;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t address = i % 3 == 0 ? near(random) : anywhere(random);
        set.insert(address);
        expected.insert(address);
        if (i % 7 == 0) {
            set.insert(address);
        }
        ASSERT_EQ(set.size(), expected.size());
    }
    for (const uint32_t address : expected) {
        ASSERT_TRUE(set.contains(address)) << address;
    }
    int absent = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t address = i % 2 == 0 ? near(random) : anywhere(random);
        EXPECT_EQ(set.contains(address), expected.contains(address)) << address;
        absent += expected.contains(address) ? 0 : 1;
    }
    EXPECT_GT(absent, 10000);
    EXPECT_FALSE(AddressSet{}.contains(4));
}

} // namespace
