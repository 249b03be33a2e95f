// Allocation failures. This program replaces the non-throwing operator new, through which the block
// store allocates its records and buffers, with one that can be told to fail.
#include "tests/blockstore/store_fixture.h"

#include <new>

namespace {

// Number of non-throwing allocations that still succeed; -1 = all do.
int allocationsLeft = -1;

// Lets `succeed` allocations through, then fails every one until the guard ends.
class FailAllocations {
  public:
    explicit FailAllocations(int succeed) { allocationsLeft = succeed; }
    ~FailAllocations() { allocationsLeft = -1; }
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;
};

} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (allocationsLeft == 0) {
        return nullptr;
    }
    if (allocationsLeft > 0) {
        --allocationsLeft;
    }
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

using MemoryTest = BlockStoreTest;

TEST_F(MemoryTest, CreateFailsWholeWhenThePoolOrAnyBufferCannotBeAllocated) {
    // 0: the pool record; 1 to 3: the record and some of the four buffers.
    for (int succeed = 0; succeed < 4; ++succeed) {
        SCOPED_TRACE(succeed);
        FailAllocations failing(succeed);
        blkerr = blkOk;
        EXPECT_EQ(blkpoolcreate(64, 4), nullptr);
        EXPECT_EQ(blkerr, blkNoMemory);
        EXPECT_EQ(blockstore::poolRegistry, nullptr);
    }
    FailAllocations failing(5);
    EXPECT_NE(blkpoolcreate(64, 4), nullptr);
    EXPECT_EQ(blkerr, blkOk);
}

TEST_F(MemoryTest, AddKeepsTheBuffersAllocatedBeforeTheFailure) {
    BufferPool* pool = blkpoolcreate(64, 1);
    ASSERT_NE(pool, nullptr);
    {
        FailAllocations failing(2);
        EXPECT_EQ(blkpooladd(pool, 5), 2);
        EXPECT_EQ(blkerr, blkNoMemory);
    }
    EXPECT_EQ(recencyList(pool).size(), 3u);
}

TEST_F(MemoryTest, OpenWithoutMemoryFailsAndOpensNothing) {
    makeBlockFile("a", 64, 2);
    BufferPool* pool = blkpoolcreate(64, 2);
    ASSERT_NE(pool, nullptr);
    const int before = dup(0);
    close(before);
    {
        FailAllocations failing(0);
        EXPECT_EQ(blkopen(path("a").c_str(), pool), nullptr);
        EXPECT_EQ(blkerr, blkNoMemory);
    }
    const int after = dup(0);
    close(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(blockstore::fileRegistry, nullptr);
}

} // namespace
