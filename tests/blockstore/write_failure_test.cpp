// Writes that fail: a dirty buffer stays dirty and cached, the walks go on, and the errors reach
// the caller. Writes are made to fail by putting a read-only descriptor under a block file, or by a
// file-size limit that cuts a write short or refuses it.
#include "tests/blockstore/store_fixture.h"
#include "tests/support/file_size_limit.h"

namespace {

using WriteFailureTest = BlockStoreTest;

// Changes a block and releases it with a deferred write.
void dirty(BlockFile* file, BlockAddress block, uint8_t value) {
    uint8_t* data = blkget(file, block);
    ASSERT_NE(data, nullptr);
    data[0] = value;
    ASSERT_EQ(blkput(file, data, 0), 1);
}

TEST_F(WriteFailureTest, ReplacementSkipsABufferWhoseWriteBackFails) {
    makeBlockFile("a", 64, 4);
    makeBlockFile("b", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 2);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    BlockFile* b = blkopen(path("b").c_str(), pool);
    ASSERT_NE(b, nullptr);
    dirty(a, 1, 0xA1);
    makeReadOnly(a, "a");
    ASSERT_EQ(blkrelease(b, blkget(b, 1)), 1);

    // a's block is the least recently used, but cannot be written: b's clean buffer is taken, and the
    // call succeeds with blkerr 4 left set.
    uint8_t* b2 = blkget(b, 2);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(blkerr, blkIoError);
    EXPECT_EQ(bytesAt(b2, 64), patternBlock(2, 64));
    uint8_t* a1 = blkget(a, 1);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(a1[0], 0xA1);
    EXPECT_EQ(bufferOf(a1)->dirty, 1);
    ASSERT_EQ(blkrelease(a, a1), 1);

    // With it the only unpinned buffer, a miss finds none, and nothing changes.
    const std::vector<BufferState> before = states(pool);
    EXPECT_EQ(blkget(b, 3), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(blknew(b, 4), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(states(pool), before);
    EXPECT_EQ(fileBlock("a", 1, 64), patternBlock(1, 64));

    // It is tried again at the next replacement, which now succeeds.
    makeWritable(a, "a");
    uint8_t* b3 = blkget(b, 3);
    ASSERT_NE(b3, nullptr);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(b3, a1);
    EXPECT_EQ(fileBlock("a", 1, 64)[0], 0xA1);
    EXPECT_EQ(blkrelease(b, b3), 1);
    EXPECT_EQ(blkrelease(b, b2), 1);
}

TEST_F(WriteFailureTest, FlushGoesOnAfterAFailedOrShortWrite) {
    makeBlockFile("a", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 4);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    ASSERT_NE(a, nullptr);
    // Blocks 4 and 5 lie past the limit below (block 4 straddles it), block 1 inside it; the flush
    // meets them least recently used first: 5, 4, 1.
    for (BlockAddress block : {5u, 4u}) {
        uint8_t* data = blknew(a, block);
        ASSERT_NE(data, nullptr);
        data[0] = static_cast<uint8_t>(block);
        ASSERT_EQ(blkput(a, data, 0), 1);
    }
    dirty(a, 1, 0xF1);
    {
        FileSizeLimit limit(4 * 64 + 10);
        EXPECT_EQ(blkflush(a), -1);
        EXPECT_EQ(blkerr, blkIoError);
    }
    EXPECT_EQ(fileBlock("a", 1, 64)[0], 0xF1);
    EXPECT_EQ(states(pool), (std::vector<BufferState>{{0, -1, noBlock, 0},
                                                      {0, a->descriptor, 5, 1},
                                                      {0, a->descriptor, 4, 1},
                                                      {0, a->descriptor, 1, 0}}));
    EXPECT_EQ(blkflush(a), 1);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(readFile("a").size(), 6u * 64);
    EXPECT_EQ(fileBlock("a", 4, 64)[0], 4);
    EXPECT_EQ(fileBlock("a", 5, 64)[0], 5);
}

TEST_F(WriteFailureTest, PutWithAFailedImmediateWriteDropsThePinAndKeepsTheChange) {
    makeBlockFile("a", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 3);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    uint8_t* two = blkget(a, 2);
    uint8_t* three = blkget(a, 3);
    ASSERT_NE(three, nullptr);
    two[0] = 0x22;
    makeReadOnly(a, "a");
    EXPECT_EQ(blkput(a, two, 1), -1);
    EXPECT_EQ(blkerr, blkIoError);
    EXPECT_EQ(bufferOf(two)->pinCount, 0);
    EXPECT_EQ(bufferOf(two)->dirty, 1);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{noBlock, 2, 3})); // not moved
    EXPECT_EQ(fileBlock("a", 2, 64), patternBlock(2, 64));

    makeWritable(a, "a");
    EXPECT_EQ(blkflush(a), 1);
    EXPECT_EQ(fileBlock("a", 2, 64)[0], 0x22);
    EXPECT_EQ(blkrelease(a, three), 1);
}

TEST_F(WriteFailureTest, RemoveAndDestroyGoOnPastAFailingBuffer) {
    makeBlockFile("a", 64, 4);
    makeBlockFile("b", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 5);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    BlockFile* b = blkopen(path("b").c_str(), pool);
    ASSERT_NE(b, nullptr);
    dirty(a, 1, 0xA1);
    dirty(b, 1, 0xB1);
    dirty(a, 2, 0xA2);
    dirty(b, 2, 0xB2);
    makeReadOnly(a, "a");

    // From the least recently used: free, a1, b1, a2, b2. The free buffer and b1 go, a1 is skipped,
    // and blkerr ends 0.
    EXPECT_EQ(blkpoolremove(pool, 2), 2);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(fileBlock("b", 1, 64)[0], 0xB1);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{1, 2, 2}));

    // a's two buffers fail; b's after them is still written, and every buffer is freed.
    EXPECT_EQ(blkpooldestroy(pool), -1);
    EXPECT_EQ(blkerr, blkIoError);
    EXPECT_EQ(fileBlock("b", 2, 64)[0], 0xB2);
    EXPECT_EQ(readFile("a").size(), 4u * 64);
    EXPECT_EQ(fileBlock("a", 1, 64), patternBlock(1, 64));
    EXPECT_EQ(fileBlock("a", 2, 64), patternBlock(2, 64));
    EXPECT_EQ(blockstore::poolRegistry, nullptr);
}

} // namespace
