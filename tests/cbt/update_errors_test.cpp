// Refused updates leave the tree as it was; the key length limits; replacements and the cursor;
// deleting the last entry below a root that holds only its leftmost child; damaged files end in a
// clean error.
#include <algorithm>
#include <functional>
#include <random>

#include "engine/cbt/node.h"
#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"

namespace {

std::vector<FixtureEntry> lettered(int count) {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i / 26),
                           static_cast<uint32_t>(i)});
    }
    return entries;
}

class UpdateErrors : public CbtLayer {
  protected:
    // The file's bytes as the engine would leave them after a flush.
    std::vector<uint8_t> snapshot(CbtHandle* handle) {
        EXPECT_EQ(cbtflush(handle), 1);
        return readBytes(path(), 0, static_cast<uint32_t>(fileLength(path())));
    }
};

TEST_F(UpdateErrors, RefusedUpdatesChangeNothing) {
    init(8, 2048);
    TreeShape shape;
    shape.blockSize = 128;
    buildTree(path(), lettered(40), shape);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> before = snapshot(handle);

    struct Refusal {
        const char* what;
        std::function<int()> call;
        int16_t cbterr;
        int16_t cbtwhere;
    };
    const std::string tooLongForThePool(2048 - 28 + 1, 'x');
    const std::string tooLongForTheFile(128 - 28, 'x');
    const std::vector<Refusal> refusals = {
        {"key longer than the pool allows",
         [&] { return cbtinsert(handle, keyBytes(tooLongForThePool), keyLength(tooLongForThePool), 1, 1); },
         99, 99},
        {"key longer than a node of the file holds",
         [&] { return cbtinsert(handle, keyBytes(tooLongForTheFile), keyLength(tooLongForTheFile), 1, 1); },
         99, 99},
        {"replacement key longer than a node of the file holds",
         [&] {
             return cbtreplace(handle, keyBytes("a0"), 2, 0, keyBytes(tooLongForTheFile),
                               keyLength(tooLongForTheFile), 1, 1);
         },
         99, 99},
        {"entry already present", [&] { return cbtinsert(handle, keyBytes("c1"), 2, 28, 1); }, 18, 21},
        {"equal key next to the insertion point", [&] { return cbtinsert(handle, keyBytes("C1"), 2, 99, 0); },
         17, 21},
        {"missing key", [&] { return cbtdelete(handle, keyBytes("zz"), 2, 0); }, 21, 27},
        {"present key with other data", [&] { return cbtdelete(handle, keyBytes("c1"), 2, 27); }, 21, 27},
        {"replacing a missing entry",
         [&] { return cbtreplace(handle, keyBytes("zz"), 2, 0, keyBytes("zy"), 2, 0, 1); }, 21, 20},
        {"replacing by a present entry",
         [&] { return cbtreplace(handle, keyBytes("a0"), 2, 0, keyBytes("b0"), 2, 1, 1); }, 18, 21},
        {"replacing by an equal key next to the insertion point",
         [&] { return cbtreplace(handle, keyBytes("a0"), 2, 0, keyBytes("b0"), 2, 7, 0); }, 17, 21},
    };
    for (const Refusal& refusal : refusals) {
        cbterr = 99;
        cbtwhere = 99;
        EXPECT_EQ(refusal.call(), -1) << refusal.what;
        EXPECT_EQ(cbterr, refusal.cbterr) << refusal.what;
        EXPECT_EQ(cbtwhere, refusal.cbtwhere) << refusal.what;
        EXPECT_EQ(snapshot(handle), before) << refusal.what;
    }
    EXPECT_TRUE(cbtverify(handle).ok);
}

TEST_F(UpdateErrors, EmptyTreeRefusesDeletion) {
    init();
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, 512);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(cbtdelete(handle, keyBytes("a"), 1, 0), -1);
    EXPECT_EQ(cbterr, 19);
    EXPECT_EQ(cbtwhere, 25);
    EXPECT_EQ(cbtop, 15);
}

// The longest key a file takes is its block size - 29: one byte more could not be split around in
// an internal node. Sequences of keys of that length in every order neither fail nor loop.
TEST_F(UpdateErrors, LongestKeysOfAFileSplitCleanly) {
    init(4, 2048);
    for (const uint16_t blockSize : {37, 64, 128, 512, 2048}) {
        for (int order = 0; order < 3; ++order) {
            const std::string name = "l" + std::to_string(blockSize) + "_" + std::to_string(order);
            CbtHandle* handle = cbtcreate(path(name).c_str(), nullptr, static_cast<int16_t>(blockSize));
            ASSERT_NE(handle, nullptr);
            std::vector<std::string> keys;
            for (int i = 0; i < 40; ++i) {
                std::string key(static_cast<size_t>(blockSize - 29), 'k');
                key[key.size() - 1] = static_cast<char>('0' + i % 10);
                key[key.size() / 2] = static_cast<char>('A' + i / 10);
                keys.push_back(key);
            }
            if (order == 1) {
                std::reverse(keys.begin(), keys.end());
            } else if (order == 2) {
                std::shuffle(keys.begin(), keys.end(), std::mt19937(blockSize));
            }
            for (size_t i = 0; i < keys.size(); ++i) {
                ASSERT_EQ(
                    cbtinsert(handle, keyBytes(keys[i]), keyLength(keys[i]), static_cast<uint32_t>(i), 1), 1)
                    << "block size " << blockSize << " order " << order << " key " << i;
                const CbtVerifyResult verdict = cbtverify(handle);
                ASSERT_TRUE(verdict.ok) << verdict.problem;
            }
            for (size_t i = 0; i < keys.size(); i += 2) {
                ASSERT_EQ(cbtdelete(handle, keyBytes(keys[i]), keyLength(keys[i]), static_cast<uint32_t>(i)),
                          1);
            }
            for (size_t i = 1; i < keys.size(); i += 2) {
                uint32_t data = static_cast<uint32_t>(i);
                ASSERT_EQ(cbtfindentry(handle, keyBytes(keys[i]), keyLength(keys[i]), &data), 2);
            }
            ASSERT_EQ(cbtclose(handle), 1);
        }
    }
}

// An internal node that must take an entry in front of its leftmost child, after passing that child
// to its left neighbour, splits around it when the entry's key has the longest length the file takes:
// the node keeps the entry as its only child and the new node takes everything else.
TEST_F(UpdateErrors, LongestKeyInFrontOfAFullInternalNodeSplitsIt) {
    init();
    const std::string longB(35, 'b'); // c1's first key; its separator "b" is an older, shorter lower bound
    writeBlock(path(), 64, 1, encodeLeaf(64, 0, 2, {{"0", 0}}));
    writeBlock(path(), 64, 2, encodeLeaf(64, 1, 3, {{"a", 1}}));
    writeBlock(path(), 64, 3, encodeLeaf(64, 2, 4, {{longB, 2}}));
    writeBlock(path(), 64, 4, encodeLeaf(64, 3, 0, {{"c", 3}}));
    writeBlock(path(), 64, 5, encodeInternal(64, 0, 6, {1}, {}));
    writeBlock(path(), 64, 6, encodeInternal(64, 5, 0, {2, 3, 4}, {{"b", 2}, {"c", 3}}));
    writeBlock(path(), 64, 7, encodeInternal(64, 0, 0, {5, 6}, {{"a", 1}}));
    HeaderFields header;
    header.blockSize = 64;
    header.root = 7;
    header.highestBlock = 7;
    header.firstLeaf = 1;
    header.lastLeaf = 4;
    header.height = 3;
    writeHeader(path(), header);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(cbtverify(handle).ok) << cbtverify(handle).problem;

    // The new entry splits the leaf a; its separator goes in front of block 6's leftmost child.
    const std::string entry = "a" + std::string(34, 'Z');
    ASSERT_EQ(cbtinsert(handle, keyBytes(entry + "Z"), keyLength(entry + "Z"), 9, 1), -1);
    ASSERT_EQ(cbtinsert(handle, keyBytes(entry), keyLength(entry), 9, 1), 1) << cbterr << " " << cbtwhere;
    const CbtVerifyResult verdict = cbtverify(handle);
    ASSERT_TRUE(verdict.ok) << verdict.block << ": " << verdict.problem;
    EXPECT_EQ(readBlock(path(), 64, 6), encodeInternal(64, 5, 9, {8}, {}));
    const std::vector<FixtureEntry> all = {{"0", 0}, {"a", 1}, {entry, 9}, {longB, 2}, {"c", 3}};
    for (const FixtureEntry& e : all) {
        uint32_t data = e.data;
        EXPECT_EQ(cbtfindentry(handle, keyBytes(e.key), keyLength(e.key), &data), 2) << e.key;
    }
}

TEST_F(UpdateErrors, SameEntryUnderTheComparisonOnlyMovesTheCursorOn) {
    init();
    buildTree(path(), {{"abc", 1}, {"abd", 2}}, TreeShape{});
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    CbtHandle* other = cbtopen(path().c_str(), nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(handle, keyBytes("abc"), 3, &data), 2);
    ASSERT_EQ(cbtfind(other, keyBytes("abc"), 3, &data), 2);
    const std::vector<uint8_t> before = readBlock(path(), 512, 1);
    ASSERT_EQ(cbtreplace(handle, keyBytes("abc"), 3, 1, keyBytes("ABC"), 3, 1, 1), 1);
    ASSERT_EQ(cbtflush(handle), 1);
    EXPECT_EQ(readBlock(path(), 512, 1), before);
    ASSERT_EQ(cbtdata(handle, &data), 1);
    EXPECT_EQ(data, 2u);
    ASSERT_EQ(cbtdata(other, &data), 1);
    EXPECT_EQ(data, 1u);
}

TEST_F(UpdateErrors, ReplacedEntryLeavesItsCursorsOnTheFollowingEntry) {
    init();
    buildTree(path(), {{"a", 1}, {"b", 2}, {"c", 3}}, TreeShape{});
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    CbtHandle* other = cbtopen(path().c_str(), nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(handle, keyBytes("b"), 1, &data), 2);
    ASSERT_EQ(cbtfind(other, keyBytes("b"), 1, &data), 2);
    // The new entry sorts right after the old one, in the same leaf.
    ASSERT_EQ(cbtreplace(handle, keyBytes("b"), 1, 2, keyBytes("b"), 1, 5, 1), 1);
    for (CbtHandle* cursor : {handle, other}) {
        ASSERT_EQ(cbtdata(cursor, &data), 1);
        EXPECT_EQ(data, 3u);
        ASSERT_EQ(cbtprev(cursor, &data), 1);
        EXPECT_EQ(data, 5u);
    }
    ASSERT_EQ(cbtflush(handle), 1);
    EXPECT_EQ(readBlock(path(), 512, 1), encodeLeaf(512, 0, 0, {{"a", 1}, {"b", 5}, {"c", 3}}));
}

// A root shrink may leave an internal root whose only child is its leftmost child; when the last
// entry below it goes, the root goes too and the tree is empty, ready for the next insertion.
TEST_F(UpdateErrors, LastEntryBelowAChildlessRootEmptiesTheTree) {
    init();
    writeBlock(path(), 512, 1, encodeLeaf(512, 0, 0, {{"only", 7}}));
    writeBlock(path(), 512, 2, encodeInternal(512, 0, 0, {1}, {}));
    HeaderFields header;
    header.root = 2;
    header.highestBlock = 2;
    header.firstLeaf = 1;
    header.lastLeaf = 1;
    header.height = 2;
    writeHeader(path(), header);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(cbtdelete(handle, keyBytes("only"), 4, 7), 1);
    EXPECT_EQ(handle->file->root, 0u);
    EXPECT_EQ(handle->file->firstLeaf, 0u);
    EXPECT_EQ(handle->file->lastLeaf, 0u);
    EXPECT_EQ(handle->file->height, 0);
    EXPECT_EQ(handle->file->freeList, 2u);
    EXPECT_TRUE(cbtverify(handle).ok) << cbtverify(handle).problem;
    ASSERT_EQ(cbtinsert(handle, keyBytes("again"), 5, 1, 1), 1);
    EXPECT_EQ(handle->file->root, 2u);
    uint32_t data = 0;
    EXPECT_EQ(cbtfind(handle, keyBytes("again"), 5, &data), 2);
    EXPECT_TRUE(cbtverify(handle).ok) << cbtverify(handle).problem;
}

// Damaged trees: every update ends in cbterr 20 without writing outside a block or looping.
struct DamagedUpdateCase {
    const char* name;
    // Changes the image of a two-leaf tree of 64-byte blocks: leaves 1 (a0 b0 c0 d0 - full) and
    // 2 (e0 f0), the root 3.
    void (*damage)(std::vector<std::vector<uint8_t>>& blocks, HeaderFields& header);
    bool deletionMeetsIt; // whether deleting a0 from the first leaf reaches the damage too
};

class DamagedUpdates : public UpdateErrors, public ::testing::WithParamInterface<DamagedUpdateCase> {};

TEST_P(DamagedUpdates, EndInACleanError) {
    init();
    TreeShape shape;
    shape.blockSize = 64;
    buildTree(path(), {{"a0", 1}, {"b0", 2}, {"c0", 3}, {"d0", 4}, {"e0", 5}, {"f0", 6}}, shape);
    std::vector<std::vector<uint8_t>> blocks;
    for (BlockAddress block = 1; block <= 3; ++block) {
        blocks.push_back(readBlock(path(), 64, block));
    }
    HeaderFields header;
    header.blockSize = 64;
    header.root = 3;
    header.highestBlock = 3;
    header.firstLeaf = 1;
    header.lastLeaf = 2;
    header.height = 2;
    GetParam().damage(blocks, header);
    for (BlockAddress block = 1; block <= blocks.size(); ++block) {
        writeBlock(path(), 64, block, blocks[block - 1]);
    }
    writeHeader(path(), header);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    // Into the full first leaf (a shift or a split), then a deletion from it.
    EXPECT_EQ(cbtinsert(handle, keyBytes("b1"), 2, 9, 1), -1);
    EXPECT_EQ(cbterr, 20);
    if (GetParam().deletionMeetsIt) {
        EXPECT_EQ(cbtdelete(handle, keyBytes("a0"), 2, 1), -1);
        EXPECT_EQ(cbterr, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DamagedUpdates,
    ::testing::Values(DamagedUpdateCase{"KeyAreaWithAGap",
                                        [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields&) {
                                            // The last key of the first leaf starts one byte late.
                                            storeU16(blocks[0].data() + 16 + 3 * 8,
                                                     loadU16(blocks[0].data() + 16 + 3 * 8) + 1);
                                            storeU16(blocks[0].data() + 16 + 3 * 8 + 2, 1);
                                        },
                                        true},
                      DamagedUpdateCase{"CountBeyondTheSlots",
                                        [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields&) {
                                            storeI16(blocks[0].data() + 12, 40);
                                        },
                                        true},
                      DamagedUpdateCase{"ChildLinkToItsOwnNode",
                                        [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields&) {
                                            storeU32(blocks[2].data(), 3);
                                        },
                                        true},
                      DamagedUpdateCase{"ChildLinkToTheHeader",
                                        [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields&) {
                                            storeU32(blocks[2].data(), 0);
                                        },
                                        true},
                      DamagedUpdateCase{"SiblingLinkOutsideTheFile",
                                        [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields&) {
                                            storeU32(blocks[0].data() + 8, 77);
                                        },
                                        false},
                      DamagedUpdateCase{
                          "FreeListHeadIsALiveNode",
                          [](std::vector<std::vector<uint8_t>>& blocks, HeaderFields& header) {
                              // The right sibling is made full, so the insertion needs a new block.
                              blocks[1] = encodeLeaf(64, 1, 0, {{"e0", 5}, {"f0", 6}, {"g0", 7}, {"h0", 8}});
                              header.freeList = 2;
                          },
                          false}),
    [](const ::testing::TestParamInfo<DamagedUpdateCase>& info) { return std::string(info.param.name); });

} // namespace
