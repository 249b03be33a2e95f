// Steps shared by the block store's calls: the module's registries, the recency list and the
// replacement rule.
#pragma once

#include "engine/blockstore/blockstore.h"

namespace blockstore {

// Every live pool and every open block file.
extern BufferPool* poolRegistry;
extern BlockFile* fileRegistry;

// The block file that last passed the registry checks of the block calls (open, its pool
// registered), or null. It stays true while that file is open and its pool alive: blkclose forgets
// the file before freeing it and blkpooldestroy forgets a file of the pool it destroys, so a pointer
// equal to it is a live, open file and the registries need not be walked again.
extern const BlockFile* checkedFile;

// Takes a buffer off its pool's recency list, keeping both ends correct.
void unlinkBuffer(BufferPool* pool, BlockBuffer* buffer);

// Moves a buffer that is not at the most-recently-used end there (the recency stamp aside).
void moveToMostRecent(BufferPool* pool, BlockBuffer* buffer);

// Moves a buffer to the most-recently-used end; a buffer already there stays. Inline, since most
// pins and releases find their buffer there already.
inline void makeMostRecent(BufferPool* pool, BlockBuffer* buffer) {
    buffer->recency = ++pool->clock;
    if (pool->mostRecent != buffer) {
        moveToMostRecent(pool, buffer);
    }
}

// Makes a buffer free: no file, no block, clean, no check mark. Its pin count and data area are left as they
// are.
void detachBuffer(BufferPool* pool, BlockBuffer* buffer);

// The pool's indexes (see BufferPool). Every change of a buffer's descriptor or block number goes
// through assignBlock, and every buffer on the recency list is in the data index.

// findBlock and bufferOfData through the block index and the data index.
BlockBuffer* findIndexedBlock(BufferPool* pool, int16_t descriptor, BlockAddress block);
BlockBuffer* findIndexedData(BufferPool* pool, const uint8_t* data);

// The buffer holding the block, nearest the most-recently-used end; null when none does. A block
// pinned again right after its last use is in the most recent buffer, the one a scan from that end
// would meet first, and is found inline.
inline BlockBuffer* findBlock(BufferPool* pool, int16_t descriptor, BlockAddress block) {
    if (BlockBuffer* newest = pool->mostRecent;
        newest != nullptr && newest->descriptor == descriptor && newest->blockNumber == block) {
        return newest;
    }
    return findIndexedBlock(pool, descriptor, block);
}

// Gives a buffer a descriptor and block number (descriptor -1: none), keeping the block index true.
void assignBlock(BufferPool* pool, BlockBuffer* buffer, int16_t descriptor, BlockAddress block);

// The pool's buffer whose data area is data, pinned or not; null when no buffer of the pool has it.
// Most releases give back the block pinned last, whose buffer is the most recent one.
inline BlockBuffer* bufferOfData(BufferPool* pool, const uint8_t* data) {
    if (pool->mostRecent != nullptr && pool->mostRecent->data == data) {
        return pool->mostRecent;
    }
    return findIndexedData(pool, data);
}

// Enters a new buffer of the recency list in the data index and counts it.
void indexData(BufferPool* pool, BlockBuffer* buffer);

// Takes a buffer that is about to be freed out of both indexes and the count.
void unindexBuffer(BufferPool* pool, BlockBuffer* buffer);

// Grows the tables to two buckets per buffer when memory allows; otherwise they keep their size.
void growIndexes(BufferPool* pool);

// Writes a dirty buffer's block to its own descriptor, block number and byte count. 1 and the buffer
// clean; -1 with blkerr 4 and the buffer still dirty.
int writeBack(BlockBuffer* buffer);

// The replacement rule: from the least-recently-used end, the first unpinned buffer whose dirty
// contents (if any) could be written back, made free and left in place. Buffers whose write-back
// fails are skipped with blkerr 4, which stays set when a buffer is found; with none, blkerr 3 and null.
BlockBuffer* pickReplacement(BufferPool* pool);

} // namespace blockstore
