// Buffer pools: creation, growth, shrinking and destruction, the recency list and the replacement rule.
#include <cstring>
#include <new>

#include "engine/blockstore/internal.h"

int16_t blkerr = blkOk;

namespace blockstore {

BufferPool* poolRegistry = nullptr;
BlockFile* fileRegistry = nullptr;
const BlockFile* checkedFile = nullptr;

// The pool's end pointers stand in for a missing neighbour, so the end that had this buffer moves
// to its neighbour. The buffer's own links are cleared so that it can be relinked.
void unlinkBuffer(BufferPool* pool, BlockBuffer* buffer) {
    if (buffer->newer != nullptr) {
        buffer->newer->older = buffer->older;
    } else {
        pool->mostRecent = buffer->older;
    }
    if (buffer->older != nullptr) {
        buffer->older->newer = buffer->newer;
    } else {
        pool->leastRecent = buffer->newer;
    }
    buffer->newer = nullptr;
    buffer->older = nullptr;
}

// A buffer that was the only one on the list leaves it empty once unlinked, so it becomes both
// ends again.
void moveToMostRecent(BufferPool* pool, BlockBuffer* buffer) {
    unlinkBuffer(pool, buffer);
    buffer->older = pool->mostRecent;
    if (pool->mostRecent != nullptr) {
        pool->mostRecent->newer = buffer;
    } else {
        pool->leastRecent = buffer;
    }
    pool->mostRecent = buffer;
}

// Going through assignBlock with descriptor -1 drops the old descriptor and block from the block
// index, so findBlock can no longer return this buffer.
void detachBuffer(BufferPool* pool, BlockBuffer* buffer) {
    assignBlock(pool, buffer, -1, noBlock);
    buffer->dirty = 0;
    buffer->mark = 0;
}

int writeBack(BlockBuffer* buffer) {
    if (blkwrite(buffer->descriptor, buffer->blockNumber, buffer->byteCount, buffer->data) != 1) {
        blkerr = blkIoError;
        return -1;
    }
    buffer->dirty = 0;
    return 1;
}

// blkerr is reset first, so a blkIoError seen here comes only from a buffer skipped in this walk.
BlockBuffer* pickReplacement(BufferPool* pool) {
    blkerr = blkOk;
    for (BlockBuffer* buffer = pool->leastRecent; buffer != nullptr; buffer = buffer->newer) {
        if (buffer->pinCount != 0) {
            continue;
        }
        // A buffer whose write-back fails keeps its block and stays dirty, to be tried again at the
        // next replacement; the walk moves on so that one bad file does not stop the whole pool.
        if (buffer->dirty != 0 && writeBack(buffer) != 1) {
            continue;
        }
        detachBuffer(pool, buffer);
        return buffer;
    }
    blkerr = blkNoBuffer;
    return nullptr;
}

} // namespace blockstore

using namespace blockstore;

namespace {

// A buffer is one allocation: the header, then bufferSize bytes of data area.
void freeBuffer(BlockBuffer* buffer) {
    buffer->~BlockBuffer();
    ::operator delete(static_cast<void*>(buffer));
}

} // namespace

BufferPool* blkpoolcreate(int16_t bufferSize, int16_t count) {
    blkerr = blkOk;
    if (bufferSize < 0) {
        blkerr = blkNoMemory;
        return nullptr;
    }
    BufferPool* pool = new (std::nothrow) BufferPool{};
    if (pool == nullptr) {
        blkerr = blkNoMemory;
        return nullptr;
    }
    // The pool must be registered before blkpooladd runs, since blkpooladd refuses a pool missing
    // from the registry.
    listinsert(poolRegistry, pool);
    pool->bufferSize = bufferSize;
    const int16_t added = blkpooladd(pool, count);
    // A short add undoes everything: the buffers added so far are freed and the pool is
    // unregistered, so the caller gets either all count buffers or nothing. A negative count adds
    // none and still returns the pool.
    if (added < count) {
        blkpoolremove(pool, added);
        listremove(poolRegistry, pool);
        delete pool;
        blkerr = blkNoMemory;
        return nullptr;
    }
    return pool;
}

int16_t blkpooladd(BufferPool* pool, int16_t count) {
    if (listfind(poolRegistry, pool) == 0) {
        blkerr = blkBadPool;
        return 0;
    }
    blkerr = blkOk;
    int16_t added = 0;
    while (added < count) {
        void* memory =
            ::operator new(sizeof(BlockBuffer) + static_cast<size_t>(pool->bufferSize), std::nothrow);
        if (memory == nullptr) {
            blkerr = blkNoMemory;
            break;
        }
        uint8_t* data = static_cast<uint8_t*>(memory) + sizeof(BlockBuffer);
        std::memset(data, 0, static_cast<size_t>(pool->bufferSize));
        // The new buffer joins at the least-recently-used end, with the old end as its newer
        // neighbour. Fresh, unused buffers are therefore the first that pickReplacement takes.
        BlockBuffer* buffer =
            new (memory) BlockBuffer{pool->leastRecent, nullptr, 0, -1, noBlock, 0, 0, 0, data};
        if (pool->leastRecent != nullptr) {
            pool->leastRecent->older = buffer;
        } else {
            pool->mostRecent = buffer;
        }
        pool->leastRecent = buffer;
        indexData(pool, buffer);
        ++added;
    }
    // The tables grow once, after the loop, even when the add stopped short.
    growIndexes(pool);
    return added;
}

int16_t blkpoolremove(BufferPool* pool, int16_t count) {
    if (listfind(poolRegistry, pool) == 0) {
        blkerr = blkBadPool;
        return 0;
    }
    int16_t removed = 0;
    // Only buffers pickReplacement can free are removed: unpinned ones whose dirty block was
    // written back. The loop stops early when none is left.
    while (removed < count) {
        BlockBuffer* buffer = pickReplacement(pool);
        if (buffer == nullptr) {
            break;
        }
        unindexBuffer(pool, buffer);
        unlinkBuffer(pool, buffer);
        freeBuffer(buffer);
        ++removed;
    }
    blkerr = blkOk;
    return removed;
}

int blkpooldestroy(BufferPool* pool) {
    if (listfind(poolRegistry, pool) == 0) {
        blkerr = blkBadPool;
        return -1;
    }
    // checkedFile is forgotten before the pool is freed, keeping internal.h's promise that a
    // pointer equal to it is a live, open file.
    if (checkedFile != nullptr && checkedFile->pool == pool) {
        checkedFile = nullptr;
    }
    blkerr = blkOk;
    BlockBuffer* buffer = pool->leastRecent;
    while (buffer != nullptr) {
        // The next pointer is saved before the buffer is freed. Every buffer, pinned or not, is
        // freed.
        BlockBuffer* newer = buffer->newer;
        // A failed write sets blkerr and the walk goes on: every buffer is freed all the same.
        if (buffer->dirty != 0) {
            writeBack(buffer);
        }
        freeBuffer(buffer);
        buffer = newer;
    }
    listremove(poolRegistry, pool);
    delete pool;
    // The result is -1 when any write-back failed, even though the pool is gone.
    return blkerr == blkOk ? 1 : -1;
}
