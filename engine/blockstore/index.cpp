// The pool's hash indexes: buffers by the block they hold and by their data pointer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/blockstore/internal.h"

namespace blockstore {

namespace {

// Multiplier for multiplicative hashing; bucketOf keeps the top bits of the product.
constexpr uint64_t mixer = 0x9E3779B97F4A7C15u;

// Bucket of a key in a table of `size` buckets (a power of two, or 0 for the spare bucket).
size_t bucketOf(uint64_t key, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int bits = std::countr_zero(size);
    // Takes the top log2(size) bits of the product. A table of 16 gives bits 4 and a shift of 60,
    // so buckets run 0 to 15. A table of 1 returns 0 directly, since a shift by 64 is not allowed.
    return bits == 0 ? 0 : static_cast<size_t>((key * mixer) >> (64 - bits));
}

uint64_t blockKey(int16_t descriptor, BlockAddress block) {
    // The descriptor goes through uint16_t so that -1 does not sign-extend over the block bits.
    // Each (descriptor, block) pair gets its own key.
    return (static_cast<uint64_t>(static_cast<uint16_t>(descriptor)) << 32) | block;
}

uint64_t dataKey(const uint8_t* data) {
    return reinterpret_cast<uintptr_t>(data);
}

// Returns a reference to the bucket head so callers can relink the chain in place.
BlockBuffer*& blockBucket(BufferPool* pool, int16_t descriptor, BlockAddress block) {
    if (pool->blockIndex.empty()) {
        return pool->spareBlockChain;
    }
    return pool->blockIndex[bucketOf(blockKey(descriptor, block), pool->blockIndex.size())];
}

BlockBuffer*& dataBucket(BufferPool* pool, const uint8_t* data) {
    if (pool->dataIndex.empty()) {
        return pool->spareDataChain;
    }
    return pool->dataIndex[bucketOf(dataKey(data), pool->dataIndex.size())];
}

// Takes a buffer out of a chain linked through `link`; a buffer that is not on it changes nothing.
void unchain(BlockBuffer*& head, BlockBuffer* buffer, BlockBuffer* BlockBuffer::*link) {
    // The pointer-to-member link lets this one walk serve both the block chain and the data chain.
    for (BlockBuffer** at = &head; *at != nullptr; at = &((*at)->*link)) {
        if (*at == buffer) {
            *at = buffer->*link;
            buffer->*link = nullptr;
            return;
        }
    }
}

} // namespace

BlockBuffer* findIndexedBlock(BufferPool* pool, int16_t descriptor, BlockAddress block) {
    BlockBuffer* found = nullptr;
    for (BlockBuffer* buffer = blockBucket(pool, descriptor, block); buffer != nullptr;
         buffer = buffer->blockChain) {
        // If two buffers hold the same block, the one with the newer recency stamp wins.
        if (buffer->descriptor == descriptor && buffer->blockNumber == block &&
            (found == nullptr || buffer->recency > found->recency)) {
            found = buffer;
        }
    }
    return found;
}

void assignBlock(BufferPool* pool, BlockBuffer* buffer, int16_t descriptor, BlockAddress block) {
    // Unchained before the key changes, because its bucket is computed from the old descriptor and
    // block; afterwards it could no longer be found to remove.
    if (buffer->descriptor >= 0) {
        unchain(blockBucket(pool, buffer->descriptor, buffer->blockNumber), buffer, &BlockBuffer::blockChain);
    }
    buffer->descriptor = descriptor;
    buffer->blockNumber = block;
    // Free buffers (descriptor -1) stay out of the block index.
    if (descriptor >= 0) {
        BlockBuffer*& head = blockBucket(pool, descriptor, block);
        buffer->blockChain = head;
        head = buffer;
    }
}

BlockBuffer* findIndexedData(BufferPool* pool, const uint8_t* data) {
    for (BlockBuffer* buffer = dataBucket(pool, data); buffer != nullptr; buffer = buffer->dataChain) {
        if (buffer->data == data) {
            return buffer;
        }
    }
    return nullptr;
}

void indexData(BufferPool* pool, BlockBuffer* buffer) {
    BlockBuffer*& head = dataBucket(pool, buffer->data);
    buffer->dataChain = head;
    head = buffer;
    // bufferCount is counted here, so it matches the buffers indexed by data pointer.
    ++pool->bufferCount;
}

void unindexBuffer(BufferPool* pool, BlockBuffer* buffer) {
    // Assigning -1 and noBlock unchains the buffer from the block index and leaves it free.
    assignBlock(pool, buffer, -1, noBlock);
    unchain(dataBucket(pool, buffer->data), buffer, &BlockBuffer::dataChain);
    --pool->bufferCount;
}

void growIndexes(BufferPool* pool) {
    // Two buckets per buffer keep the chains short; a table never shrinks.
    const size_t wanted = std::bit_ceil(static_cast<size_t>(pool->bufferCount) * 2);
    // Grows only upward. For example, 5 buffers want 10 buckets, rounded up to 16, and both tables
    // share that size.
    if (pool->bufferCount == 0 || pool->dataIndex.size() >= wanted) {
        return;
    }
    std::vector<BlockBuffer*> blockTable;
    std::vector<BlockBuffer*> dataTable;
    // Both tables are allocated before the pool is touched, so a failure keeps the old tables
    // intact and their results unchanged.
    try {
        blockTable.assign(wanted, nullptr);
        dataTable.assign(wanted, nullptr);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Rebuilds from the recency list. blockChain is reset first so that a free buffer carries no
    // stale link.
    for (BlockBuffer* buffer = pool->leastRecent; buffer != nullptr; buffer = buffer->newer) {
        BlockBuffer*& dataHead = dataTable[bucketOf(dataKey(buffer->data), wanted)];
        buffer->dataChain = dataHead;
        dataHead = buffer;
        buffer->blockChain = nullptr;
        if (buffer->descriptor >= 0) {
            BlockBuffer*& blockHead =
                blockTable[bucketOf(blockKey(buffer->descriptor, buffer->blockNumber), wanted)];
            buffer->blockChain = blockHead;
            blockHead = buffer;
        }
    }
    pool->blockIndex.swap(blockTable);
    pool->dataIndex.swap(dataTable);
    // Every buffer is now in the new tables, so the spare chains would be stale and are cleared.
    pool->spareBlockChain = nullptr;
    pool->spareDataChain = nullptr;
}

} // namespace blockstore
