// Block access through the cache: hits and pins, reads, new blocks, releases, deferred writes, the
// recency order and the replacement rule.
#include "tests/blockstore/store_fixture.h"

#include <algorithm>
#include <limits>

namespace {

// A pool of `buffers` buffers of 128 bytes and one open file "f" of 8 blocks of 64 bytes, so that
// blocks are smaller than the buffers.
class BlockTest : public BlockStoreTest {
  public:
    void open(int16_t buffers) {
        makeBlockFile("f", 64, 8);
        pool = blkpoolcreate(128, buffers);
        ASSERT_NE(pool, nullptr);
        file = blkopen(path("f").c_str(), pool);
        ASSERT_NE(file, nullptr);
    }
    // Pins and releases a block unchanged.
    void touch(BlockAddress block) {
        uint8_t* data = blkget(file, block);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(blkrelease(file, data), 1);
    }

    BufferPool* pool = nullptr;
    BlockFile* file = nullptr;
};

TEST_F(BlockTest, GetReadsTheBlockAtBlockTimesBlockSize) {
    open(4);
    for (BlockAddress block : {5u, 0u, 7u}) {
        uint8_t* data = blkget(file, block);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(blkerr, blkOk);
        std::vector<uint8_t> expected = patternBlock(block, 64);
        if (block == 0) {
            expected[0] = 64;
            expected[1] = 0;
        }
        EXPECT_EQ(bytesAt(data, 64), expected);
        const BlockBuffer* buffer = bufferOf(data);
        EXPECT_EQ((BufferState{buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty}),
                  (BufferState{1, file->descriptor, block, 0}));
        EXPECT_EQ(buffer->byteCount, 64);
        EXPECT_EQ(pool->mostRecent, buffer);
        EXPECT_EQ(blkrelease(file, data), 1);
    }
}

TEST_F(BlockTest, CachedBlockComesBackPinnedOnceMorePerGet) {
    open(2);
    uint8_t* first = blkget(file, 1);
    uint8_t* second = blkget(file, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(bufferOf(first)->pinCount, 2);
    // A change to the buffer is seen by the next hit: no re-read.
    first[3] = 0xC3;
    ASSERT_EQ(blkrelease(file, first), 1);
    EXPECT_EQ(bufferOf(first)->pinCount, 1);

    // One pin is still held, so with the other buffer pinned nothing is left for a miss.
    uint8_t* other = blkget(file, 2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(blkget(file, 3), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    ASSERT_EQ(blkrelease(file, second), 1);
    uint8_t* third = blkget(file, 3);
    EXPECT_EQ(third, first);
    ASSERT_EQ(blkrelease(file, third), 1);
    ASSERT_EQ(blkrelease(file, other), 1);
}

TEST_F(BlockTest, PinCountStopsAtItsLimit) {
    open(1);
    uint8_t* data = nullptr;
    for (int pin = 0; pin < std::numeric_limits<int16_t>::max(); ++pin) {
        data = blkget(file, 1);
        ASSERT_NE(data, nullptr);
    }
    EXPECT_EQ(blkget(file, 1), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(bufferOf(data)->pinCount, std::numeric_limits<int16_t>::max());
    EXPECT_EQ(blkrelease(file, data), 1);
    EXPECT_EQ(bufferOf(data)->pinCount, std::numeric_limits<int16_t>::max() - 1);
}

TEST_F(BlockTest, PinningAndReleasingMoveABufferToTheMostRecentEnd) {
    open(3);
    touch(1);
    touch(2);
    touch(3);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{1, 2, 3}));
    touch(1);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{2, 3, 1}));
    uint8_t* two = blkget(file, 2);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{3, 1, 2}));
    // The least recently used unpinned buffer is the one reused.
    touch(4);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{1, 2, 4}));
    touch(5);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{2, 4, 5}));
    touch(6); // block 2 is pinned and skipped
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{2, 5, 6}));
    ASSERT_EQ(blkput(file, two, 0), 1);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{5, 6, 2}));
}

TEST_F(BlockTest, MissWithEveryBufferPinnedChangesNothing) {
    open(2);
    uint8_t* one = blkget(file, 1);
    uint8_t* two = blkget(file, 2);
    ASSERT_NE(two, nullptr);
    two[0] = 1;
    ASSERT_EQ(blkput(file, blkget(file, 2), 0), 1);
    const std::vector<BufferState> before = states(pool);
    EXPECT_EQ(blkget(file, 3), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(blknew(file, 8), nullptr);
    EXPECT_EQ(blkerr, blkNoBuffer);
    EXPECT_EQ(states(pool), before);
    EXPECT_EQ(blkrelease(file, one), 1);
    EXPECT_EQ(blkrelease(file, two), 1);
}

TEST_F(BlockTest, BlockPastTheEndFailsAndLeavesTheBufferFree) {
    open(2);
    writeFile("f", [] {
        std::vector<uint8_t> bytes(64 * 3 + 10, 0);
        bytes[0] = 64;
        return bytes;
    }());
    touch(1);
    touch(2);
    for (BlockAddress block : {3u, 9u, 0x00FFFFFFu}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(blkget(file, block), nullptr);
        EXPECT_EQ(blkerr, blkIoError);
        const BlockBuffer* chosen = pool->leastRecent;
        EXPECT_EQ((BufferState{chosen->pinCount, chosen->descriptor, chosen->blockNumber, chosen->dirty}),
                  (BufferState{0, -1, noBlock, 0}));
    }
    // The free buffer is taken by the next miss before any cached block.
    touch(0);
    EXPECT_EQ(blocks(pool), (std::vector<BlockAddress>{2, 0}));
}

TEST_F(BlockTest, NewBlockIsZeroFilledOverTheWholeBufferAndNothingIsRead) {
    open(1);
    uint8_t* used = blkget(file, 1);
    ASSERT_NE(used, nullptr);
    std::fill(used, used + 128, 0xFF);
    ASSERT_EQ(blkrelease(file, used), 1);
    const size_t sizeBefore = readFile("f").size();

    uint8_t* fresh = blknew(file, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_TRUE(std::all_of(fresh, fresh + 128, [](uint8_t b) { return b == 0; }));
    const BlockBuffer* buffer = bufferOf(fresh);
    EXPECT_EQ((BufferState{buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty}),
              (BufferState{1, file->descriptor, 8, 0}));
    EXPECT_EQ(readFile("f").size(), sizeBefore);

    // Written at once, only the block's 64 bytes reach the file, which grows by one block.
    std::fill(fresh, fresh + 128, 0x3C);
    EXPECT_EQ(blkput(file, fresh, 1), 1);
    EXPECT_EQ(buffer->dirty, 0);
    EXPECT_EQ(readFile("f").size(), sizeBefore + 64);
    EXPECT_EQ(fileBlock("f", 8, 64), std::vector<uint8_t>(64, 0x3C));
    // And it is cached: the next get is a hit on the same buffer.
    EXPECT_EQ(blkget(file, 8), fresh);
    EXPECT_EQ(blkrelease(file, fresh), 1);
}

// A discarded block leaves nothing behind: its buffer is free once the last pin goes, nothing is
// written, and the next get reads the block from the file.
TEST_F(BlockTest, DiscardDropsTheBlockOnceItsLastPinGoes) {
    open(2);
    uint8_t* data = blkget(file, 3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(blkget(file, 3), data);
    std::fill(data, data + 64, 0x5A);
    EXPECT_EQ(blkdiscard(file, data), 1);
    EXPECT_EQ(bufferOf(data)->blockNumber, 3u); // still pinned once: kept
    EXPECT_EQ(blkdiscard(file, data), 1);
    const BlockBuffer* buffer = bufferOf(data);
    EXPECT_EQ((BufferState{buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty}),
              (BufferState{0, -1, noBlock, 0}));
    EXPECT_EQ(blkdiscard(file, data), -1);
    EXPECT_EQ(blkerr, blkNotPinned);
    ASSERT_EQ(blkflush(file), 1);
    EXPECT_EQ(fileBlock("f", 3, 64), patternBlock(3, 64));
    uint8_t* again = blkget(file, 3);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(bytesAt(again, 64), patternBlock(3, 64));
    EXPECT_EQ(blkrelease(file, again), 1);
}

// A block released with a deferred write reaches the file at each of the moments that write dirty
// buffers back, and not before.
TEST_F(BlockTest, DeferredWriteReachesTheFileOnlyWhenWrittenBack) {
    struct Moment {
        const char* label;
        void (*writeBack)(BlockTest&);
    };
    const Moment moments[] = {
        {"replacement",
         [](BlockTest& t) {
             t.touch(2);
             t.touch(3);
         }},
        {"flush", [](BlockTest& t) { EXPECT_EQ(blkflush(t.file), 1); }},
        {"close", [](BlockTest& t) { EXPECT_EQ(blkclose(t.file), 1); }},
        {"pool destroy", [](BlockTest& t) { EXPECT_EQ(blkpooldestroy(t.pool), 1); }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.label);
        TearDown();
        SetUp();
        open(2);
        uint8_t* data = blkget(file, 1);
        ASSERT_NE(data, nullptr);
        data[10] = 0xD1;
        EXPECT_EQ(blkput(file, data, 0), 1);
        EXPECT_EQ(blkerr, blkOk);
        EXPECT_EQ(bufferOf(data)->dirty, 1);
        EXPECT_EQ(bufferOf(data)->pinCount, 0);
        touch(2);
        EXPECT_EQ(fileBlock("f", 1, 64), patternBlock(1, 64));
        moment.writeBack(*this);
        std::vector<uint8_t> expected = patternBlock(1, 64);
        expected[10] = 0xD1;
        EXPECT_EQ(fileBlock("f", 1, 64), expected);
    }
}

TEST_F(BlockTest, ReleaseRefusesPointersThatAreNotPinnedBlocksOfThePool) {
    open(2);
    uint8_t* held = blkget(file, 1);
    uint8_t* released = blkget(file, 2);
    ASSERT_EQ(blkrelease(file, released), 1);
    uint8_t outside[128] = {};
    BufferPool* otherPool = blkpoolcreate(128, 1);
    BlockFile* otherFile = blkopen(path("f").c_str(), otherPool);
    uint8_t* elsewhere = blkget(otherFile, 1);
    ASSERT_NE(elsewhere, nullptr);
    const std::vector<BufferState> before = states(pool);
    for (uint8_t* data : {released, outside, held + 1, elsewhere, static_cast<uint8_t*>(nullptr)}) {
        blkerr = blkOk;
        EXPECT_EQ(blkrelease(file, data), -1);
        EXPECT_EQ(blkerr, blkNotPinned);
        blkerr = blkOk;
        EXPECT_EQ(blkput(file, data, 1), -1);
        EXPECT_EQ(blkerr, blkNotPinned);
    }
    EXPECT_EQ(states(pool), before);
    EXPECT_EQ(bufferOf(elsewhere)->pinCount, 1);
    EXPECT_EQ(blkrelease(otherFile, elsewhere), 1);
    EXPECT_EQ(blkrelease(file, held), 1);
}

TEST_F(BlockTest, BlockOffsetsNeverWrap) {
    open(1);
    uint8_t bytes[64];
    // 0x04000000 x 64 = 2^32, past the 32-bit offsets: refused rather than wrapped to offset 0.
    std::fill(std::begin(bytes), std::end(bytes), uint8_t{0xAA});
    EXPECT_EQ(blkread(file->descriptor, 0x04000000u, 64, bytes), -1);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(blkread(file->descriptor, 0x04000003u, 64, bytes), -1);
    EXPECT_EQ(blkwrite(file->descriptor, 0x04000000u, 64, bytes), -1);
    EXPECT_EQ(blkwrite(file->descriptor, 0xFFFFFFFFu, 64, bytes), -1);
    ASSERT_EQ(blkread(file->descriptor, 0, 64, bytes), 1);
    EXPECT_EQ(bytes[0], 64);
    EXPECT_EQ(bytes[2], patternByte(0, 2));
    EXPECT_TRUE(blkaddressable(0x03FFFFFFu, 64));
    EXPECT_FALSE(blkaddressable(0x04000000u, 64));
    EXPECT_TRUE(blkaddressable(0, 32767));
    EXPECT_TRUE(blkaddressable(0xFFFFFFFFu, 1));
    EXPECT_FALSE(blkaddressable(0xFFFFFFFFu, 2));
    EXPECT_EQ(blkread(file->descriptor, 7, 65, bytes), -1); // one byte short at the end
    EXPECT_EQ(blkread(file->descriptor, 0, -1, bytes), -1);
    EXPECT_EQ(blkwrite(file->descriptor, 0, -1, bytes), -1);
    EXPECT_EQ(blkread(-1, 0, 2, bytes), -1);
    EXPECT_EQ(blkwrite(-1, 0, 2, bytes), -1);
}

} // namespace
