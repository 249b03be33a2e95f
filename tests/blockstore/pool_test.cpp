// Buffer pools: creation, growth, shrinking, destruction and the checks on the pool passed.
#include "tests/blockstore/store_fixture.h"

#include <algorithm>

namespace {

using PoolTest = BlockStoreTest;

// recencyList runs from the least-recent end, so the buffers added later must show up in front of
// the first three.
TEST_F(PoolTest, NewBuffersAreFreeZeroFilledAndEnterAtTheLeastRecentEnd) {
    BufferPool* pool = blkpoolcreate(100, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(pool->bufferSize, 100);
    const std::vector<BlockBuffer*> first = recencyList(pool);
    ASSERT_EQ(first.size(), 3u);
    for (const BlockBuffer* buffer : first) {
        EXPECT_EQ((BufferState{buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty}),
                  (BufferState{0, -1, noBlock, 0}));
        // A new buffer's data is zeroed over the whole buffer size, not only over the bytes a
        // block would use.
        EXPECT_TRUE(std::all_of(buffer->data, buffer->data + 100, [](uint8_t b) { return b == 0; }));
    }

    EXPECT_EQ(blkpooladd(pool, 2), 2);
    EXPECT_EQ(blkerr, blkOk);
    const std::vector<BlockBuffer*> grown = recencyList(pool);
    ASSERT_EQ(grown.size(), 5u);
    // The two added buffers take grown[0] and grown[1]; the original three keep their order behind
    // them, at grown[2] to grown[4].
    EXPECT_TRUE(std::equal(first.begin(), first.end(), grown.end() - 3));
}

TEST_F(PoolTest, EveryPoolCallRefusesAPoolThatIsNotRegistered) {
    BufferPool* gone = blkpoolcreate(64, 2);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(blkpooldestroy(gone), 1);
    // The pool `never` is zero-initialized and was never passed through blkpoolcreate, so it is
    // refused because it is not in the registry, whatever its fields hold.
    BufferPool never{};
    const std::string file = makeBlockFile("a", 64, 2);
    for (BufferPool* pool : {gone, &never, static_cast<BufferPool*>(nullptr)}) {
        blkerr = blkOk;
        // On a refused pool, add and remove report 0 buffers, while destroy reports -1 and open
        // returns nullptr.
        EXPECT_EQ(blkpooladd(pool, 1), 0);
        EXPECT_EQ(blkerr, blkBadPool);
        blkerr = blkOk;
        EXPECT_EQ(blkpoolremove(pool, 1), 0);
        EXPECT_EQ(blkerr, blkBadPool);
        blkerr = blkOk;
        EXPECT_EQ(blkpooldestroy(pool), -1);
        EXPECT_EQ(blkerr, blkBadPool);
        blkerr = blkOk;
        EXPECT_EQ(blkopen(file.c_str(), pool), nullptr);
        EXPECT_EQ(blkerr, blkBadPool);
    }
    // The refused blkpooladd attached no buffers to `never`.
    EXPECT_EQ(never.leastRecent, nullptr);
}

// A negative buffer size is reported as blkNoMemory, and no pool is left in the registry.
TEST_F(PoolTest, NegativeBufferSizeIsRefused) {
    EXPECT_EQ(blkpoolcreate(-1, 4), nullptr);
    EXPECT_EQ(blkerr, blkNoMemory);
    EXPECT_EQ(blockstore::poolRegistry, nullptr);
}

TEST_F(PoolTest, RemoveFreesOnlyUnpinnedBuffersWritingDirtyOnesFirst) {
    const std::string name = "a";
    makeBlockFile(name, 64, 4);
    BufferPool* pool = blkpoolcreate(64, 4);
    BlockFile* file = blkopen(path(name).c_str(), pool);
    ASSERT_NE(file, nullptr);
    uint8_t* one = blkget(file, 1);
    uint8_t* two = blkget(file, 2);
    uint8_t* three = blkget(file, 3);
    ASSERT_NE(three, nullptr);
    three[5] = 0xAB;
    ASSERT_EQ(blkput(file, three, 0), 1);

    // Of the 4 buffers, only 2 are unpinned: the one blkput released for block 3 and the one never
    // used. So asking for 5 frees just those 2. Block 3 is dirty, so it is written to the file
    // before its buffer goes.
    EXPECT_EQ(blkpoolremove(pool, 5), 2);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(fileBlock(name, 3, 64)[5], 0xAB);
    std::vector<BlockBuffer*> left = recencyList(pool);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->data, one);
    EXPECT_EQ(left[1]->data, two);

    // Nothing left to reuse: a miss fails, and a further remove frees nothing without an error.
    EXPECT_EQ(blkget(file, 0), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    // Freeing nothing because every buffer is pinned returns 0 but leaves blkerr at blkOk.
    EXPECT_EQ(blkpoolremove(pool, 1), 0);
    EXPECT_EQ(blkerr, blkOk);

    EXPECT_EQ(blkrelease(file, one), 1);
    EXPECT_EQ(blkrelease(file, two), 1);
    // With both pins released, removing 2 frees the last buffers and leaves both ends of the list
    // null.
    EXPECT_EQ(blkpoolremove(pool, 2), 2);
    EXPECT_EQ(pool->leastRecent, nullptr);
    EXPECT_EQ(pool->mostRecent, nullptr);
}

TEST_F(PoolTest, PoolWithoutBuffersFailsEveryMiss) {
    makeBlockFile("a", 64, 2);
    // A pool with zero buffers is valid: creating it and opening a file on it both succeed.
    BufferPool* pool = blkpoolcreate(64, 0);
    ASSERT_NE(pool, nullptr);
    BlockFile* file = blkopen(path("a").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(blkget(file, 1), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(blknew(file, 2), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(blkclose(file), 1);
}

TEST_F(PoolTest, DestroyWritesBackDirtyBuffersPinnedOrNotAndUnregisters) {
    const std::string name = "a";
    makeBlockFile(name, 64, 4);
    BufferPool* pool = blkpoolcreate(64, 4);
    BlockFile* file = blkopen(path(name).c_str(), pool);
    ASSERT_NE(file, nullptr);
    uint8_t* released = blkget(file, 1);
    uint8_t* stillPinned = blkget(file, 2);
    ASSERT_NE(stillPinned, nullptr);
    released[0] = 0x11;
    ASSERT_EQ(blkput(file, released, 0), 1);
    stillPinned[63] = 0x22;
    uint8_t* again = blkget(file, 2);
    // Block 2 was pinned twice, so this put drops one pin and leaves it dirty and still pinned.
    ASSERT_EQ(blkput(file, again, 0), 1);

    EXPECT_EQ(blkpooldestroy(pool), 1);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(fileBlock(name, 1, 64)[0], 0x11);
    EXPECT_EQ(fileBlock(name, 2, 64)[63], 0x22);
    EXPECT_EQ(blockstore::poolRegistry, nullptr);

    // The file outlives its pool: its block calls report the missing pool, and closing it still
    // releases the descriptor and the record.
    EXPECT_EQ(blkget(file, 1), nullptr);
    // blkget, blkflush and blkclose on the orphaned file all fail with blkBadPool.
    EXPECT_EQ(blkerr, blkBadPool);
    EXPECT_EQ(blkflush(file), -1);
    EXPECT_EQ(blkerr, blkBadPool);
    EXPECT_EQ(blkclose(file), -1);
    EXPECT_EQ(blkerr, blkBadPool);
    // Even though blkclose returned -1, the file record is gone from the registry.
    EXPECT_EQ(blockstore::fileRegistry, nullptr);
}

} // namespace
