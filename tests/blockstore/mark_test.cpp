// Check marks: a mark stays with the bytes it was set for while they stay cached, and every buffer
// filled from the file or handed out by blknew starts unmarked.
#include "tests/blockstore/store_fixture.h"

namespace {

// One buffer of 64 bytes and the file "f" of 4 blocks of 64 bytes, so that every pin of another
// block reuses the buffer.
class MarkTest : public BlockStoreTest {
  public:
    void SetUp() override {
        BlockStoreTest::SetUp();
        makeBlockFile("f", 64, 4);
        pool = blkpoolcreate(64, 1);
        ASSERT_NE(pool, nullptr);
        file = blkopen(path("f").c_str(), pool);
        ASSERT_NE(file, nullptr);
    }

    // Pins the block, returns its mark and releases it (-1 when the pin fails).
    int16_t markOf(BlockAddress block) {
        int16_t mark = -1;
        uint8_t* data = blkgetmarked(file, block, &mark);
        if (data == nullptr || blkrelease(file, data) != 1) {
            return -1;
        }
        return mark;
    }

    // Pins the block, marks it and releases it.
    void setMark(BlockAddress block, int16_t mark) {
        uint8_t* data = blkget(file, block);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(blksetmark(file, data, mark), 1);
        ASSERT_EQ(blkrelease(file, data), 1);
    }

    BufferPool* pool = nullptr;
    BlockFile* file = nullptr;
};

TEST_F(MarkTest, MarkLastsWhileTheBlockStaysCachedThroughChangesAndWrites) {
    EXPECT_EQ(markOf(1), 0);
    setMark(1, 3);
    EXPECT_EQ(markOf(1), 3);
    uint8_t* data = blkget(file, 1);
    ASSERT_NE(data, nullptr);
    data[20] = 0xAB;
    ASSERT_EQ(blkput(file, data, 1), 1);
    ASSERT_EQ(blkflush(file), 1);
    EXPECT_EQ(markOf(1), 3);
}

TEST_F(MarkTest, EveryFreshlyFilledBufferStartsUnmarked) {
    // Another block read into the marked buffer, and the marked block read back after it.
    setMark(1, 3);
    EXPECT_EQ(markOf(2), 0);
    setMark(2, 4);
    EXPECT_EQ(markOf(1), 0);

    // A new block in the marked buffer, still unmarked when it is pinned again from the cache.
    setMark(1, 3);
    uint8_t* fresh = blknew(file, 4);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(blkput(file, fresh, 1), 1);
    EXPECT_EQ(markOf(4), 0);

    // The file closed and opened again: its blocks are read anew.
    setMark(4, 5);
    ASSERT_EQ(blkclose(file), 1);
    file = blkopen(path("f").c_str(), pool);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(markOf(4), 0);
}

TEST_F(MarkTest, SetMarkRefusesWhatIsNotAPinnedBlock) {
    uint8_t* data = blkget(file, 1);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(blksetmark(file, data, 2), 1);
    ASSERT_EQ(blkrelease(file, data), 1);
    uint8_t foreign[64] = {};
    for (uint8_t* pointer : {data, data + 1, foreign}) {
        blkerr = blkOk;
        EXPECT_EQ(blksetmark(file, pointer, 7), -1);
        EXPECT_EQ(blkerr, blkNotPinned);
    }
    EXPECT_EQ(markOf(1), 2);
}

} // namespace
