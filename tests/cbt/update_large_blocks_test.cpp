// Blocks of 16 KB up to 32767 bytes: the sums of the split and merge steps pass what 16 bits hold,
// and must still choose splits that fit and end. Three tree shapes that used to fail (a split chain
// stopped by the nesting guard with the tree damaged, a split walk that never stopped, and a guard
// that refused an insertion that can be done), at several block sizes, each followed by deleting
// every entry again; the verifier checks the file after every step.
#include <string>
#include <vector>

#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"

namespace {

// Plain unsigned bytes, a proper prefix first.
int16_t plainCompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    const uint16_t common = length1 < length2 ? length1 : length2;
    for (uint16_t i = 0; i < common; ++i) {
        if (key1[i] != key2[i]) {
            return key1[i] < key2[i] ? -1 : 1;
        }
    }
    return length1 < length2 ? -1 : (length1 > length2 ? 1 : 0);
}

struct Shape {
    const char* name;
    // The entries inserted in order, for a block size: key bytes and lengths scale with it.
    std::vector<FixtureEntry> (*entries)(uint16_t blockSize);
};

// A length that is `share` thirty-thousandths of the block size (the shapes were found at 30,000).
size_t scaled(uint16_t blockSize, int share) {
    return static_cast<size_t>(static_cast<long>(blockSize) * share / 30000);
}

std::string run(size_t length, char byte) {
    return std::string(length, byte);
}

const Shape shapes[] = {
    {"ManyShortKeysThenTwoLongOnes",
     [](uint16_t blockSize) {
         std::vector<FixtureEntry> entries;
         for (int i = 1; i <= 15; ++i) {
             entries.push_back({run(1, static_cast<char>(i)), static_cast<uint32_t>(i)});
         }
         entries.push_back({run(scaled(blockSize, 5564), '\xFF'), 16});
         entries.push_back({run(blockSize - 31u, '\xFE'), 17});
         return entries;
     }},
    {"LongKeyThenAShorterOneInFront",
     [](uint16_t blockSize) {
         return std::vector<FixtureEntry>{{run(blockSize - 31u, '\xFF'), 1},
                                          {run(scaled(blockSize, 6365), '\xFE'), 2}};
     }},
    {"TwoLeavesThenAKeyInFront",
     [](uint16_t blockSize) {
         return std::vector<FixtureEntry>{{run(blockSize - 31u, '\xF0'), 1},
                                          {run(scaled(blockSize, 20000), '\xF8'), 2},
                                          {run(scaled(blockSize, 6365), '\xE0'), 3}};
     }},
};

struct LargeCase {
    const Shape* shape;
    uint16_t blockSize;
};

class LargeBlocks : public CbtLayer, public ::testing::WithParamInterface<LargeCase> {
  protected:
    // The verifier accepts the file and every entry is found.
    void check(CbtHandle* handle, const std::vector<FixtureEntry>& present, const std::string& when) {
        const CbtVerifyResult verdict = cbtverify(handle);
        ASSERT_TRUE(verdict.ok) << when << ": block " << verdict.block << ": " << verdict.problem;
        for (const FixtureEntry& entry : present) {
            uint32_t data = entry.data;
            ASSERT_EQ(cbtfindentry(handle, keyBytes(entry.key), keyLength(entry.key), &data), 2)
                << when << ": entry " << entry.data;
        }
    }
};

TEST_P(LargeBlocks, InsertAndDeleteEveryEntry) {
    const auto [shape, blockSize] = GetParam();
    init(8, 32767);
    CbtHandle* handle = cbtcreate(path().c_str(), plainCompare, static_cast<int16_t>(blockSize));
    ASSERT_NE(handle, nullptr);
    const std::vector<FixtureEntry> entries = shape->entries(blockSize);
    std::vector<FixtureEntry> present;
    for (const FixtureEntry& entry : entries) {
        ASSERT_EQ(cbtinsert(handle, keyBytes(entry.key), keyLength(entry.key), entry.data, 1), 1)
            << "inserting entry " << entry.data << ": cbterr " << cbterr << " where " << cbtwhere;
        present.push_back(entry);
        ASSERT_NO_FATAL_FAILURE(check(handle, present, "after inserting " + std::to_string(entry.data)));
    }
    while (!present.empty()) {
        const FixtureEntry entry = present.front();
        present.erase(present.begin());
        ASSERT_EQ(cbtdelete(handle, keyBytes(entry.key), keyLength(entry.key), entry.data), 1)
            << "deleting entry " << entry.data << ": cbterr " << cbterr << " where " << cbtwhere;
        ASSERT_NO_FATAL_FAILURE(check(handle, present, "after deleting " + std::to_string(entry.data)));
    }
}

std::vector<LargeCase> largeCases() {
    std::vector<LargeCase> cases;
    for (const Shape& shape : shapes) {
        for (const uint16_t blockSize : {16384, 24000, 30000, 32767}) {
            cases.push_back({&shape, blockSize});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeBlocks, ::testing::ValuesIn(largeCases()),
                         [](const ::testing::TestParamInfo<LargeCase>& info) {
                             return std::string(info.param.shape->name) + "Block" +
                                    std::to_string(info.param.blockSize);
                         });

} // namespace
