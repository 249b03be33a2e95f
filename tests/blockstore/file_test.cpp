// Block files: opening (the block size check), flushing, closing, and what becomes of a closed
// file's buffers when the system hands its descriptor to the next file opened.
#include "tests/blockstore/store_fixture.h"

namespace {

using FileTest = BlockStoreTest;

struct OpenCase {
    const char* label;
    std::vector<uint8_t> bytes; // the file's contents; empty with missing = true: no file
    bool missing;
    int16_t expectedError;
};

TEST_F(FileTest, OpenTakesTheBlockSizeFromTheFirstTwoBytes) {
    const std::vector<OpenCase> cases = {
        {"fits exactly", {0x00, 0x02, 9, 9}, false, blkOk},
        {"smaller than the buffers", {37, 0x00}, false, blkOk},
        {"above the buffer size", {0x00, 0x08}, false, blkTooBig},
        {"one above the buffer size", {0x01, 0x02}, false, blkTooBig},
        {"zero", {0x00, 0x00}, false, blkTooBig},
        {"negative as a 16-bit value", {0x00, 0x80}, false, blkTooBig},
        {"empty file", {}, false, blkIoError},
        {"one byte", {0x40}, false, blkIoError},
        {"no such file", {}, true, blkIoError},
    };
    BufferPool* pool = blkpoolcreate(512, 4);
    ASSERT_NE(pool, nullptr);
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.missing) {
            writeFile("f", c.bytes);
        } else {
            std::filesystem::remove(path("f"));
        }
        blkerr = -1;
        BlockFile* file = blkopen(path("f").c_str(), pool);
        EXPECT_EQ(blkerr, c.expectedError);
        if (c.expectedError != blkOk) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(blockstore::fileRegistry, nullptr);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->blockSize, static_cast<int16_t>(c.bytes[0] | c.bytes[1] << 8));
        EXPECT_EQ(file->pool, pool);
        EXPECT_EQ(blockstore::fileRegistry, file);
        EXPECT_EQ(blkclose(file), 1);
    }
    EXPECT_EQ(blkopen(nullptr, pool), nullptr);
    EXPECT_EQ(blkerr, blkIoError);
}

TEST_F(FileTest, FailedOpensLeaveNoDescriptorBehind) {
    BufferPool* pool = blkpoolcreate(512, 4);
    writeFile("big", {0x00, 0x08});
    writeFile("short", {0x01});
    const int before = dup(0);
    close(before);
    EXPECT_EQ(blkopen(path("big").c_str(), pool), nullptr);
    EXPECT_EQ(blkopen(path("short").c_str(), pool), nullptr);
    const int after = dup(0);
    close(after);
    EXPECT_EQ(after, before);
}

TEST_F(FileTest, CallsOnAFileThatIsNotOpenAreRefusedAndChangeNothing) {
    makeBlockFile("a", 64, 2);
    BufferPool* pool = blkpoolcreate(64, 2);
    BlockFile* file = blkopen(path("a").c_str(), pool);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(blkclose(file), 1);
    BlockFile never{nullptr, 0, pool, 64};
    uint8_t bytes[64] = {};
    for (BlockFile* bad : {file, &never, static_cast<BlockFile*>(nullptr)}) {
        const std::vector<BufferState> before = states(pool);
        blkerr = blkOk;
        EXPECT_EQ(blkclose(bad), -1);
        EXPECT_EQ(blkerr, blkBadFile);
        blkerr = blkOk;
        EXPECT_EQ(blkflush(bad), -1);
        EXPECT_EQ(blkerr, blkBadFile);
        blkerr = blkOk;
        EXPECT_EQ(blkget(bad, 1), nullptr);
        EXPECT_EQ(blkerr, blkBadFile);
        blkerr = blkOk;
        EXPECT_EQ(blknew(bad, 1), nullptr);
        EXPECT_EQ(blkerr, blkBadFile);
        blkerr = blkOk;
        EXPECT_EQ(blkput(bad, bytes, 1), -1);
        EXPECT_EQ(blkerr, blkBadFile);
        blkerr = blkOk;
        EXPECT_EQ(blkrelease(bad, bytes), -1);
        EXPECT_EQ(blkerr, blkBadFile);
        EXPECT_EQ(states(pool), before);
    }
    // The stdin descriptor 0 of `never` was not closed by the refused blkclose.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST_F(FileTest, FlushWritesThisFilesDirtyBlocksAndKeepsThemCached) {
    makeBlockFile("a", 64, 4);
    makeBlockFile("b", 64, 4);
    BufferPool* pool = blkpoolcreate(128, 6);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    BlockFile* b = blkopen(path("b").c_str(), pool);
    ASSERT_NE(b, nullptr);
    uint8_t* a1 = blkget(a, 1);
    uint8_t* a2 = blkget(a, 2);
    uint8_t* b1 = blkget(b, 1);
    ASSERT_NE(b1, nullptr);
    a1[0] = 0xA1;
    a2[0] = 0xA2;
    b1[0] = 0xB1;
    // Bytes past the block size belong to the buffer only and never reach the file.
    a1[100] = 0xEE;
    ASSERT_EQ(blkput(a, a1, 0), 1);
    ASSERT_EQ(blkput(b, b1, 0), 1);
    a2 = blkget(a, 2); // a2 now pinned twice
    ASSERT_EQ(blkput(a, a2, 0), 1);

    EXPECT_EQ(blkflush(a), 1);
    EXPECT_EQ(blkerr, blkOk);
    EXPECT_EQ(fileBlock("a", 1, 64)[0], 0xA1);
    EXPECT_EQ(fileBlock("a", 2, 64)[0], 0xA2);
    EXPECT_EQ(readFile("a").size(), 4u * 64);
    EXPECT_EQ(fileBlock("b", 1, 64), patternBlock(1, 64));
    for (const BlockBuffer* buffer : recencyList(pool)) {
        EXPECT_EQ(buffer->dirty, buffer->descriptor == b->descriptor ? 1 : 0);
    }
    // Still cached: the same buffers come back, the pinned one still pinned.
    EXPECT_EQ(blkget(a, 1), a1);
    EXPECT_EQ(bufferOf(a2)->pinCount, 1);
    EXPECT_EQ(blkrelease(a, a1), 1);
    EXPECT_EQ(blkrelease(a, a2), 1);
}

TEST_F(FileTest, CloseDetachesEveryBufferOfTheFileAndKeepsTheOthers) {
    makeBlockFile("a", 64, 4);
    makeBlockFile("b", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 6);
    BlockFile* a = blkopen(path("a").c_str(), pool);
    BlockFile* b = blkopen(path("b").c_str(), pool);
    for (BlockAddress block : {1u, 2u, 3u}) {
        uint8_t* data = blkget(a, block);
        ASSERT_NE(data, nullptr);
        data[1] = 0x5A;
        ASSERT_EQ(blkput(a, data, block == 2 ? 1 : 0), 1);
    }
    ASSERT_EQ(blkrelease(b, blkget(b, 1)), 1);

    EXPECT_EQ(blkclose(a), 1);
    EXPECT_EQ(blkerr, blkOk);
    for (BlockAddress block : {1u, 2u, 3u}) {
        EXPECT_EQ(fileBlock("a", block, 64)[1], 0x5A);
    }
    int held = 0;
    for (const BlockBuffer* buffer : recencyList(pool)) {
        EXPECT_EQ(buffer->dirty, 0);
        if (buffer->descriptor != -1) {
            EXPECT_EQ(buffer->descriptor, b->descriptor);
            ++held;
        } else {
            EXPECT_EQ(buffer->blockNumber, noBlock);
        }
    }
    EXPECT_EQ(held, 1);
    EXPECT_EQ(blockstore::fileRegistry, b);
}

// The descriptor of a closed file goes to the next file opened. Buffers that the closed file left
// behind (pinned at close, or dirty after a failed final flush) must not serve the new file's blocks
// nor be written into it.
TEST_F(FileTest, ClosedFilesPinnedBlockNeverReachesTheNextFileOnItsDescriptor) {
    makeBlockFile("old", 64, 4);
    makeBlockFile("new", 64, 4);
    const std::vector<uint8_t> newBefore = readFile("new");
    BufferPool* pool = blkpoolcreate(64, 4);
    BlockFile* old = blkopen(path("old").c_str(), pool);
    ASSERT_NE(old, nullptr);
    const int16_t descriptor = old->descriptor;
    uint8_t* held = blkget(old, 2);
    ASSERT_NE(held, nullptr);
    held[0] = 0x77;
    uint8_t* again = blkget(old, 2);
    ASSERT_EQ(blkput(old, again, 0), 1); // dirty and still pinned once

    EXPECT_EQ(blkclose(old), -1);
    EXPECT_EQ(blkerr, blkStillPinned);
    EXPECT_EQ(fileBlock("old", 2, 64)[0], 0x77); // the flush before the close wrote it
    EXPECT_EQ(bufferOf(held)->pinCount, 1);
    EXPECT_EQ(bufferOf(held)->descriptor, -1);

    BlockFile* next = blkopen(path("new").c_str(), pool);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->descriptor, descriptor);
    uint8_t* fresh = blkget(next, 2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(bytesAt(fresh, 64), patternBlock(2, 64));
    EXPECT_EQ(blkrelease(next, fresh), 1);

    // A change to the old pinned block is discarded, whichever open file it is handed back through.
    held[0] = 0x99;
    EXPECT_EQ(blkput(next, held, 1), -1);
    EXPECT_EQ(blkerr, blkBadFile);
    EXPECT_EQ(bufferOf(held)->pinCount, 0);
    EXPECT_EQ(bufferOf(held)->dirty, 0);
    // Neither file receives it, and every buffer ends free, the old one included.
    EXPECT_EQ(blkflush(next), 1);
    EXPECT_EQ(blkclose(next), 1);
    EXPECT_EQ(readFile("new"), newBefore);
    EXPECT_EQ(fileBlock("old", 2, 64)[0], 0x77);
    for (const BlockBuffer* buffer : recencyList(pool)) {
        EXPECT_EQ((BufferState{buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty}),
                  (BufferState{0, -1, noBlock, 0}));
    }
}

TEST_F(FileTest, ReleasingAClosedFilesPinUnchangedIsSafe) {
    makeBlockFile("old", 64, 4);
    makeBlockFile("new", 64, 4);
    BufferPool* pool = blkpoolcreate(64, 2);
    BlockFile* old = blkopen(path("old").c_str(), pool);
    uint8_t* held = blkget(old, 1);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(blkclose(old), -1);
    BlockFile* next = blkopen(path("new").c_str(), pool);
    ASSERT_NE(next, nullptr);
    // Only one buffer is free while the old pin is held; after its release both can be used.
    uint8_t* first = blkget(next, 1);
    EXPECT_EQ(blkget(next, 2), nullptr);
    EXPECT_EQ(blkrelease(next, held), 1);
    EXPECT_EQ(bufferOf(held)->pinCount, 0);
    uint8_t* second = blkget(next, 2);
    EXPECT_EQ(second, held);
    EXPECT_EQ(bytesAt(second, 64), patternBlock(2, 64));
    EXPECT_EQ(blkrelease(next, first), 1);
    EXPECT_EQ(blkrelease(next, second), 1);
    // Releasing it again is refused: it is no longer pinned.
    EXPECT_EQ(blkrelease(next, held), -1);
    EXPECT_EQ(blkerr, blkNotPinned);
}

TEST_F(FileTest, ClosedFilesDirtyBlocksAfterAFailedFlushAreDropped) {
    makeBlockFile("old", 64, 4);
    makeBlockFile("new", 64, 4);
    const std::vector<uint8_t> oldBefore = readFile("old");
    const std::vector<uint8_t> newBefore = readFile("new");
    BufferPool* pool = blkpoolcreate(64, 4);
    BlockFile* old = blkopen(path("old").c_str(), pool);
    ASSERT_NE(old, nullptr);
    const int16_t descriptor = old->descriptor;
    uint8_t* data = blkget(old, 3);
    ASSERT_NE(data, nullptr);
    data[0] = 0x66;
    ASSERT_EQ(blkput(old, data, 0), 1);
    makeReadOnly(old, "old");

    EXPECT_EQ(blkclose(old), -1);
    EXPECT_EQ(blkerr, blkIoError);
    EXPECT_EQ(readFile("old"), oldBefore);
    EXPECT_EQ(blockstore::fileRegistry, nullptr);

    BlockFile* next = blkopen(path("new").c_str(), pool);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->descriptor, descriptor);
    uint8_t* fresh = blkget(next, 3);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(bytesAt(fresh, 64), patternBlock(3, 64));
    EXPECT_EQ(blkrelease(next, fresh), 1);
    // Force every buffer through replacement, then flush, close and destroy: nothing is written.
    for (BlockAddress block = 0; block < 4; ++block) {
        ASSERT_EQ(blkrelease(next, blkget(next, block)), 1);
    }
    EXPECT_EQ(blkclose(next), 1);
    EXPECT_EQ(blkpooldestroy(pool), 1);
    EXPECT_EQ(readFile("new"), newBefore);
}

// A file opened for reading takes no change: the write is refused, the changed bytes leave the cache,
// and neither a flush nor the close writes anything.
TEST_F(FileTest, ReadOnlyFileRefusesEveryChange) {
    BufferPool* pool = blkpoolcreate(512, 4);
    const std::vector<uint8_t> bytes = {0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    writeFile("f", bytes);
    BlockFile* file = blkopenreading(path("f").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->readOnly);
    for (const int writeNow : {0, 1}) {
        uint8_t* block = blkget(file, 0);
        ASSERT_NE(block, nullptr);
        block[5] = 0xEE;
        EXPECT_EQ(blkput(file, block, writeNow), -1);
        EXPECT_EQ(blkerr, blkIoError);
        block = blkget(file, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block[5], 4); // read again from the file
        EXPECT_EQ(blkrelease(file, block), 1);
    }
    EXPECT_EQ(blkflush(file), 1);
    EXPECT_EQ(blkclose(file), 1);
    EXPECT_EQ(blkpooldestroy(pool), 1);
    EXPECT_EQ(readFile("f"), bytes);
}

} // namespace
