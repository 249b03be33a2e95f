// Steps shared by the block store's calls: the module's registries, the recency list and the
// replacement rule.
#pragma once

#include "engine/blockstore/blockstore.h"

namespace blockstore {

// Every live pool and every open block file.
extern BufferPool* poolRegistry;
extern BlockFile* fileRegistry;

// Takes a buffer off its pool's recency list, keeping both ends correct.
void unlinkBuffer(BufferPool* pool, BlockBuffer* buffer);

// Moves a buffer to the most-recently-used end; a buffer already there stays.
void makeMostRecent(BufferPool* pool, BlockBuffer* buffer);

// Makes a buffer free: no file, no block, clean, no check mark. Its pin count and data area are left as they
// are.
void detachBuffer(BlockBuffer* buffer);

// Writes a dirty buffer's block to its own descriptor, block number and byte count. 1 and the buffer
// clean; -1 with blkerr 4 and the buffer still dirty.
int writeBack(BlockBuffer* buffer);

// The replacement rule: from the least-recently-used end, the first unpinned buffer whose dirty
// contents (if any) could be written back, made free and left in place. Buffers whose write-back
// fails are skipped with blkerr 4, which stays set when a buffer is found; with none, blkerr 3 and null.
BlockBuffer* pickReplacement(BufferPool* pool);

} // namespace blockstore
