// The pool's lookup indexes give what a scan of the recency list gives: the block lookup through
// growth, shrinking, eviction, closes and reopened descriptors, and the release by data pointer.
#include "tests/blockstore/store_fixture.h"

#include <random>

namespace {

class IndexTest : public BlockStoreTest {
  protected:
    // The lookup as a linear scan from the most-recently-used end.
    static BlockBuffer* scanFor(const BufferPool* pool, int16_t descriptor, BlockAddress block) {
        for (BlockBuffer* buffer = pool->mostRecent; buffer != nullptr; buffer = buffer->older) {
            if (buffer->descriptor == descriptor && buffer->blockNumber == block) {
                return buffer;
            }
        }
        return nullptr;
    }

    // Every block a buffer holds, and some that none holds, is found as the scan finds it; every
    // buffer is found by its data pointer.
    static void expectIndexesAgreeWithTheList(BufferPool* pool, const std::vector<int16_t>& descriptors,
                                              BlockAddress blocks) {
        for (const int16_t descriptor : descriptors) {
            for (BlockAddress block = 0; block < blocks; ++block) {
                ASSERT_EQ(blockstore::findBlock(pool, descriptor, block), scanFor(pool, descriptor, block))
                    << "descriptor " << descriptor << " block " << block;
            }
        }
        for (BlockBuffer* buffer : recencyList(pool)) {
            ASSERT_EQ(blockstore::bufferOfData(pool, buffer->data), buffer);
        }
    }
};

TEST_F(IndexTest, RandomRunKeepsLookupsEqualToTheScanAndBlocksEqualToTheFiles) {
    constexpr BlockAddress blocks = 40;
    const std::vector<std::string> names{"a", "b", "c"};
    std::vector<std::vector<uint8_t>> contents;
    for (const std::string& name : names) {
        makeBlockFile(name, 32, blocks);
        contents.push_back(readFile(name));
    }
    BufferPool* pool = blkpoolcreate(32, 3);
    ASSERT_NE(pool, nullptr);
    std::vector<BlockFile*> files;
    for (const std::string& name : names) {
        files.push_back(blkopen(path(name).c_str(), pool));
        ASSERT_NE(files.back(), nullptr);
    }
    std::mt19937 random(7);
    for (int step = 0; step < 6000; ++step) {
        const size_t which = random() % files.size();
        BlockFile* file = files[which];
        const BlockAddress block = 1 + random() % (blocks - 1);
        switch (random() % 20) {
        case 0: // grow the pool
            blkpooladd(pool, static_cast<int16_t>(1 + random() % 8));
            break;
        case 1: // shrink it
            blkpoolremove(pool, static_cast<int16_t>(1 + random() % 6));
            break;
        case 2: { // close and reopen: the new descriptor is often the old one
            ASSERT_EQ(blkclose(file), 1);
            files[which] = blkopen(path(names[which]).c_str(), pool);
            ASSERT_NE(files[which], nullptr);
            break;
        }
        default: {
            uint8_t* data = blkget(file, block);
            if (data == nullptr) {
                ASSERT_EQ(blkerr, blkNoBuffer); // a pool shrunk to nothing
                break;
            }
            const size_t start = static_cast<size_t>(block) * 32;
            ASSERT_EQ(
                bytesAt(data, 32),
                std::vector<uint8_t>(contents[which].begin() + static_cast<std::ptrdiff_t>(start),
                                     contents[which].begin() + static_cast<std::ptrdiff_t>(start + 32)));
            if (random() % 3 == 0) {
                data[random() % 32] = static_cast<uint8_t>(random());
                std::copy(data, data + 32, contents[which].begin() + static_cast<std::ptrdiff_t>(start));
                ASSERT_EQ(blkput(file, data, static_cast<int>(random() % 2)), 1);
            } else {
                ASSERT_EQ(blkrelease(file, data), 1);
            }
        }
        }
        std::vector<int16_t> descriptors;
        for (const BlockFile* open : files) {
            descriptors.push_back(open->descriptor);
        }
        ASSERT_NO_FATAL_FAILURE(expectIndexesAgreeWithTheList(pool, descriptors, blocks));
    }
    for (BlockFile* file : files) {
        ASSERT_EQ(blkclose(file), 1);
    }
    for (size_t which = 0; which < names.size(); ++which) {
        EXPECT_EQ(readFile(names[which]), contents[which]) << names[which];
    }
}

TEST_F(IndexTest, TwoBuffersOfOneBlockResolveToTheMoreRecentOne) {
    makeBlockFile("f", 32, 4);
    BufferPool* pool = blkpoolcreate(32, 4);
    ASSERT_NE(pool, nullptr);
    BlockFile* file = blkopen(path("f").c_str(), pool);
    ASSERT_NE(file, nullptr);
    uint8_t* older = blkget(file, 2);
    ASSERT_NE(older, nullptr);
    ASSERT_EQ(blkrelease(file, older), 1);
    // A caller that breaks blknew's rule gets a second buffer for the cached block.
    uint8_t* newer = blknew(file, 2);
    ASSERT_NE(newer, nullptr);
    ASSERT_EQ(blkrelease(file, newer), 1);
    uint8_t* found = blkget(file, 2);
    EXPECT_EQ(found, newer);
    ASSERT_EQ(blkrelease(file, found), 1);
    // Once the older buffer moves to the most-recently-used end (here by a release of a pin taken on it
    // before), it is the one found.
    BlockBuffer* olderBuffer = blockstore::bufferOfData(pool, older);
    ASSERT_NE(olderBuffer, nullptr);
    ++olderBuffer->pinCount;
    ASSERT_EQ(blkrelease(file, older), 1);
    found = blkget(file, 2);
    EXPECT_EQ(found, older);
    EXPECT_EQ(found, scanFor(pool, file->descriptor, 2)->data);
    ASSERT_EQ(blkrelease(file, found), 1);
}

TEST_F(IndexTest, ReleaseFindsNoBufferOfAnotherPoolOrAFreedOne) {
    makeBlockFile("f", 32, 4);
    BufferPool* pool = blkpoolcreate(32, 2);
    BufferPool* other = blkpoolcreate(32, 2);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(other, nullptr);
    BlockFile* file = blkopen(path("f").c_str(), pool);
    BlockFile* otherFile = blkopen(path("f").c_str(), other);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(otherFile, nullptr);
    uint8_t* data = blkget(otherFile, 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(blkrelease(file, data), -1);
    EXPECT_EQ(blkerr, blkNotPinned);
    ASSERT_EQ(blkrelease(otherFile, data), 1);
    // A buffer removed from its pool is no longer found by its old data pointer.
    const uint8_t* removedData = blockstore::bufferOfData(other, data)->data;
    ASSERT_EQ(blkpoolremove(other, 2), 2);
    EXPECT_EQ(blockstore::bufferOfData(other, removedData), nullptr);
    EXPECT_EQ(blockstore::findBlock(other, otherFile->descriptor, 1), nullptr);
}

} // namespace
