// The exact bytes that insertions and deletions leave in the file for the small cases where the
// layout is the point: the first entry, a root leaf split, shifts into either sibling, a merge with
// the root shrink, the reuse of a freed block, key sharing and zero-length keys. Expected node images
// come from the fixture encoder, which writes the format independently of the update code.
#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"
#include "tests/support/files.h"

namespace {

class UpdateLayout : public CbtLayer {
  protected:
    CbtHandle* create(uint16_t blockSize) {
        init();
        CbtHandle* handle = cbtcreate(path().c_str(), nullptr, static_cast<int16_t>(blockSize));
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    CbtHandle* open(const std::vector<FixtureEntry>& entries, const TreeShape& shape) {
        init();
        buildTree(path(), entries, shape);
        CbtHandle* handle = cbtopen(path().c_str(), nullptr);
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    static void insert(CbtHandle* handle, const std::string& key, uint32_t data, int16_t flag = 1) {
        ASSERT_EQ(cbtinsert(handle, keyBytes(key), keyLength(key), data, flag), 1)
            << key << ": cbterr " << cbterr << " where " << cbtwhere;
    }
    static void remove(CbtHandle* handle, const std::string& key, uint32_t data) {
        ASSERT_EQ(cbtdelete(handle, keyBytes(key), keyLength(key), data), 1)
            << key << ": cbterr " << cbterr << " where " << cbtwhere;
    }

    // Flushes the file and compares one block with its expected image.
    void expectBlock(CbtHandle* handle, BlockAddress block, const std::vector<uint8_t>& expected) {
        ASSERT_EQ(cbtflush(handle), 1);
        EXPECT_EQ(readBlock(path(), static_cast<uint16_t>(expected.size()), block), expected)
            << "block " << block;
    }

    static void expectHeader(const CbtHandle* handle, BlockAddress root, BlockAddress highest,
                             BlockAddress first, BlockAddress last, BlockAddress freeList, int16_t height) {
        const CbtFile* file = handle->file;
        EXPECT_EQ(file->root, root);
        EXPECT_EQ(file->highestBlock, highest);
        EXPECT_EQ(file->firstLeaf, first);
        EXPECT_EQ(file->lastLeaf, last);
        EXPECT_EQ(file->freeList, freeList);
        EXPECT_EQ(file->height, height);
    }

    static void expectSound(CbtHandle* handle) {
        const CbtVerifyResult verdict = cbtverify(handle);
        EXPECT_TRUE(verdict.ok) << "block " << verdict.block << ": " << verdict.problem;
    }

    // A free block: 0, the next free block, then what the block held before.
    static std::vector<uint8_t> freeBlock(uint16_t blockSize, BlockAddress nextFree, BlockAddress nextLink,
                                          int16_t count, uint16_t keyAreaStart) {
        std::vector<uint8_t> image(blockSize, 0);
        image[4] = static_cast<uint8_t>(nextFree);
        image[8] = static_cast<uint8_t>(nextLink);
        image[12] = static_cast<uint8_t>(count);
        image[14] = static_cast<uint8_t>(keyAreaStart);
        image[15] = static_cast<uint8_t>(keyAreaStart >> 8);
        return image;
    }
};

// Four leaves' worth of 4-byte keys fill a 64-byte leaf: 16 + 4 x (8 + 4) = 64.
const std::vector<FixtureEntry> fullLeaf = {{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}, {"dddd", 4}};

TEST_F(UpdateLayout, FirstInsertionMakesBlockOneTheRootLeaf) {
    CbtHandle* handle = create(512);
    insert(handle, "AB", 100);
    expectHeader(handle, 1, 1, 1, 1, 0, 1);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"AB", 100}}));
    EXPECT_EQ(fileLength(path()), 1024u);
    expectSound(handle);
}

TEST_F(UpdateLayout, FullRootLeafSplitsUnderANewRoot) {
    CbtHandle* handle = create(64);
    for (const FixtureEntry& entry : fullLeaf) {
        insert(handle, entry.key, entry.data);
    }
    insert(handle, "eeee", 5);
    // The halves are balanced by bytes: two entries stay, two move to the new leaf with the new one.
    expectHeader(handle, 3, 3, 1, 2, 0, 2);
    expectBlock(handle, 1, encodeLeaf(64, 0, 2, {{"aaaa", 1}, {"bbbb", 2}}));
    expectBlock(handle, 2, encodeLeaf(64, 1, 0, {{"cccc", 3}, {"dddd", 4}, {"eeee", 5}}));
    expectBlock(handle, 3, encodeInternal(64, 0, 0, {1, 2}, {{"cccc", 3}}));
    expectSound(handle);
}

TEST_F(UpdateLayout, FullLeafShiftsIntoItsRightSiblingWithoutANewBlock) {
    std::vector<FixtureEntry> entries = fullLeaf;
    entries.push_back({"ffff", 6});
    entries.push_back({"gggg", 7});
    TreeShape shape;
    shape.blockSize = 64;
    CbtHandle* handle = open(entries, shape);
    insert(handle, "bbbc", 0);
    // dddd moved to the sibling, whose separator was made again from its new first entry.
    expectHeader(handle, 3, 3, 1, 2, 0, 2);
    expectBlock(handle, 1, encodeLeaf(64, 0, 2, {{"aaaa", 1}, {"bbbb", 2}, {"bbbc", 0}, {"cccc", 3}}));
    expectBlock(handle, 2, encodeLeaf(64, 1, 0, {{"dddd", 4}, {"ffff", 6}, {"gggg", 7}}));
    expectBlock(handle, 3, encodeInternal(64, 0, 0, {1, 2}, {{"dddd", 4}}));
    expectSound(handle);
}

TEST_F(UpdateLayout, FullLeafShiftsIntoItsLeftSiblingAndCursorsFollowTheMovedEntry) {
    TreeShape shape;
    shape.blockSize = 64;
    shape.leafEntries = 2;
    // Leaves aaaa bbbb | cccc dddd; fill the second one.
    CbtHandle* handle = open({{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}, {"dddd", 4}}, shape);
    insert(handle, "eeee", 5);
    insert(handle, "ffff", 6);
    CbtHandle* onMoved = cbtopen(path().c_str(), nullptr);
    CbtHandle* onNext = cbtopen(path().c_str(), nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(onMoved, keyBytes("cccc"), 4, &data), 2);
    ASSERT_EQ(cbtfind(onNext, keyBytes("dddd"), 4, &data), 2);

    insert(handle, "eeef", 7);
    expectHeader(handle, 3, 3, 1, 2, 0, 2);
    expectBlock(handle, 1, encodeLeaf(64, 0, 2, {{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}}));
    expectBlock(handle, 2, encodeLeaf(64, 1, 0, {{"dddd", 4}, {"eeee", 5}, {"eeef", 7}, {"ffff", 6}}));
    expectBlock(handle, 3, encodeInternal(64, 0, 0, {1, 2}, {{"dddd", 4}}));
    expectSound(handle);

    // The cursor on cccc went with it into the left leaf; the one on dddd stayed on dddd.
    EXPECT_EQ(onMoved->cursorBlock, 1u);
    EXPECT_EQ(onMoved->cursorSlot, 2);
    ASSERT_EQ(cbtdata(onMoved, &data), 1);
    EXPECT_EQ(data, 3u);
    ASSERT_EQ(cbtnext(onMoved, &data), 1);
    EXPECT_EQ(data, 4u);
    ASSERT_EQ(cbtdata(onNext, &data), 1);
    EXPECT_EQ(data, 4u);
}

// A leaf that passes entries to its left sibling, or takes some from its left sibling, under a parent
// with room gets its new separator in the place of the old one: the parent holds the same bytes
// whether the separator is put back at once or by the repair of the level above. Under a full parent
// the longer separator does not fit once the old one is gone, and the parent splits.
TEST_F(UpdateLayout, ShiftedLeafGetsItsNewSeparatorOrItsParentSplits) {
    TreeShape shape;
    shape.blockSize = 64;
    shape.leafEntries = 2;
    // Leaves aaaa bbbb | cccc dddd | eeee ffff under root 4; fill the third one, then shift it.
    CbtHandle* handle =
        open({{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}, {"dddd", 4}, {"eeee", 5}, {"ffff", 6}}, shape);
    insert(handle, "gggg", 7);
    insert(handle, "hhhh", 8);
    insert(handle, "eeef", 9);
    expectHeader(handle, 4, 4, 1, 3, 0, 2);
    expectBlock(handle, 2, encodeLeaf(64, 1, 3, {{"cccc", 3}, {"dddd", 4}, {"eeee", 5}}));
    expectBlock(handle, 3, encodeLeaf(64, 2, 0, {{"eeef", 9}, {"ffff", 6}, {"gggg", 7}, {"hhhh", 8}}));
    expectBlock(handle, 4, encodeInternal(64, 0, 0, {1, 2, 3}, {{"cccc", 3}, {"eeef", 9}}));
    expectSound(handle);
    ASSERT_EQ(cbtcloseall(), 1);

    // The same leaves; fill the second one, whose last entry then moves into the third.
    handle = open({{"aaaa", 1}, {"bbbb", 2}, {"cccc", 3}, {"dddd", 4}, {"eeee", 5}, {"ffff", 6}}, shape);
    insert(handle, "cccd", 7);
    insert(handle, "cccf", 8);
    insert(handle, "ccce", 9);
    expectHeader(handle, 4, 4, 1, 3, 0, 2);
    expectBlock(handle, 2, encodeLeaf(64, 1, 3, {{"cccc", 3}, {"cccd", 7}, {"ccce", 9}, {"cccf", 8}}));
    expectBlock(handle, 3, encodeLeaf(64, 2, 0, {{"dddd", 4}, {"eeee", 5}, {"ffff", 6}}));
    expectBlock(handle, 4, encodeInternal(64, 0, 0, {1, 2, 3}, {{"cccc", 3}, {"dddd", 4}}));
    expectSound(handle);

    // Leaves aaaa bbbb | cccc dddd | eeee ffff | gggg hhhhhh under the full root 5: gggg goes to the
    // third leaf, and hhhhhh needs two bytes more than the root has once gggg's separator is gone.
    ASSERT_EQ(cbtcloseall(), 1);
    handle = open({{"aaaa", 1},
                   {"bbbb", 2},
                   {"cccc", 3},
                   {"dddd", 4},
                   {"eeee", 5},
                   {"ffff", 6},
                   {"gggg", 7},
                   {"hhhhhh", 8}},
                  shape);
    insert(handle, "iiii", 9);
    insert(handle, "jjj", 10);
    expectHeader(handle, 7, 7, 1, 4, 0, 3);
    expectBlock(handle, 3, encodeLeaf(64, 2, 4, {{"eeee", 5}, {"ffff", 6}, {"gggg", 7}}));
    expectBlock(handle, 4, encodeLeaf(64, 3, 0, {{"hhhhhh", 8}, {"iiii", 9}, {"jjj", 10}}));
    expectBlock(handle, 5, encodeInternal(64, 0, 6, {1, 2}, {{"cccc", 3}}));
    expectBlock(handle, 6, encodeInternal(64, 5, 0, {3, 4}, {{"hhhhhh", 8}}));
    expectBlock(handle, 7, encodeInternal(64, 0, 0, {5, 6}, {{"eeee", 5}}));
    expectSound(handle);
}

TEST_F(UpdateLayout, ShrunkLeafMergesIntoItsLeftNeighbourAndTheRootShrinks) {
    // 64-byte blocks merge below floor(3 x 48 / 4) = 36 bytes: a leaf of one 1-byte key takes 25.
    TreeShape shape;
    shape.blockSize = 64;
    shape.leafEntries = 1;
    // Leaves a | c | d under the root: move d into the second leaf by deleting and inserting.
    CbtHandle* handle = open({{"a", 1}, {"c", 3}, {"d", 4}}, shape);
    ASSERT_EQ(handle->file->height, 2);
    const BlockAddress rootBefore = handle->file->root;
    ASSERT_EQ(rootBefore, 4u); // leaves 1, 2, 3, the root 4
    remove(handle, "d", 4);    // the third leaf is freed at once
    insert(handle, "d", 4);    // into the second leaf, which has room
    CbtHandle* cursor = cbtopen(path().c_str(), nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(cursor, keyBytes("c"), 1, &data), 2);
    ASSERT_EQ(cursor->cursorBlock, 2u);

    remove(handle, "d", 4);
    // c joined a; the second leaf and then the root, left with its leftmost child only, were freed.
    expectHeader(handle, 1, 4, 1, 1, 4, 1);
    expectBlock(handle, 1, encodeLeaf(64, 0, 0, {{"a", 1}, {"c", 3}}));
    expectBlock(handle, 2, freeBlock(64, 3, 0, 0, 63));
    expectBlock(handle, 4, freeBlock(64, 2, 0, 0, 64));
    expectSound(handle);
    EXPECT_EQ(cursor->cursorBlock, 1u);
    EXPECT_EQ(cursor->cursorSlot, 1);
    ASSERT_EQ(cbtdata(cursor, &data), 1);
    EXPECT_EQ(data, 3u);
}

TEST_F(UpdateLayout, LastEntryFreesTheRootLeafAndTheNextInsertReusesIt) {
    CbtHandle* handle = create(512);
    insert(handle, "key", 1);
    remove(handle, "key", 1);
    expectHeader(handle, 0, 1, 0, 0, 1, 0);
    expectBlock(handle, 1, freeBlock(512, 0, 0, 0, 512));
    insert(handle, "other", 2);
    expectHeader(handle, 1, 1, 1, 1, 0, 1);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"other", 2}}));
    EXPECT_EQ(fileLength(path()), 1024u);
    expectSound(handle);
}

TEST_F(UpdateLayout, FreedBlocksAreReusedLastFreedFirst) {
    TreeShape shape;
    shape.blockSize = 64;
    shape.leafEntries = 1;
    shape.freeBlocks = 2;
    CbtHandle* handle = open({{"a", 1}, {"b", 2}}, shape);
    // Leaves 1 and 2, root 3, free blocks 4 then 5.
    ASSERT_EQ(handle->file->freeList, 4u);
    remove(handle, "b", 2); // frees leaf 2, then the root 3
    EXPECT_EQ(handle->file->freeList, 3u);
    for (const std::string key : {"c", "d", "e", "f", "g", "h"}) {
        insert(handle, key, 0);
    }
    // The split and the new root took 3 and 2, in that order; 4 and 5 wait on the list.
    EXPECT_EQ(handle->file->root, 2u);
    EXPECT_EQ(handle->file->lastLeaf, 3u);
    EXPECT_EQ(handle->file->freeList, 4u);
    EXPECT_EQ(handle->file->highestBlock, 5u);
    expectSound(handle);
}

TEST_F(UpdateLayout, EqualKeysShareOneStoredCopyWithinANode) {
    CbtHandle* handle = create(512);
    insert(handle, "abc", 1);
    insert(handle, "ABC", 2);
    insert(handle, "abc", 3);
    insert(handle, "abd", 4);
    const std::vector<uint8_t> shared =
        encodeLeaf(512, 0, 0, {{"abc", 1}, {"abc", 2}, {"abc", 3}, {"abd", 4}});
    expectBlock(handle, 1, shared);
    // Removing one of the slots that share the key frees only the slot; the last one frees the key.
    remove(handle, "abc", 2);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"abc", 1}, {"abc", 3}, {"abd", 4}}));
    remove(handle, "abc", 1);
    remove(handle, "abc", 3);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"abd", 4}}));
    expectSound(handle);
}

TEST_F(UpdateLayout, ZeroLengthKeysNeverHoldOnToTheirFollowersBytes) {
    CbtHandle* handle = create(512);
    insert(handle, "", 1);
    insert(handle, "A", 2);
    insert(handle, "B", 3);
    insert(handle, "", 4);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"", 1}, {"", 4}, {"A", 2}, {"B", 3}}));
    remove(handle, "A", 2);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"", 1}, {"", 4}, {"B", 3}}));
    remove(handle, "B", 3);
    expectBlock(handle, 1, encodeLeaf(512, 0, 0, {{"", 1}, {"", 4}}));
    expectSound(handle);
}

// After an insertion that appended to the tree, the next insertion through the same handle searches
// each node from its end. Entries in order, with keys equal under the folding (letter case) and equal
// keys with rising data, must leave the same bytes as the same insertions made each through a fresh
// handle, whose searches are all binary.
TEST_F(UpdateLayout, EntriesInOrderLeaveTheSameBytesThroughOneHandleAsThroughFreshOnes) {
    init();
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (uint32_t i = 0; i < 700; ++i) {
        std::string key = "key" + std::to_string(1000 + i / 3);
        if (i % 3 == 1) {
            key[0] = 'K'; // equal to the key before it under the folding, stored bytes different
        }
        entries.emplace_back(key, i);
    }
    const std::string appended = path("a.idx");
    const std::string fresh = path("b.idx");
    CbtHandle* one = cbtcreate(appended.c_str(), nullptr, 128);
    ASSERT_NE(one, nullptr);
    CbtHandle* other = cbtcreate(fresh.c_str(), nullptr, 128);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(cbtclose(other), 1);
    for (const auto& [key, data] : entries) {
        insert(one, key, data);
        CbtHandle* handle = cbtopen(fresh.c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
        insert(handle, key, data);
        ASSERT_EQ(cbtclose(handle), 1);
    }
    EXPECT_GE(one->file->height, 3);
    expectSound(one);
    ASSERT_EQ(cbtclose(one), 1);
    const std::string bytes = readFile(appended);
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == readFile(fresh));
}

} // namespace
