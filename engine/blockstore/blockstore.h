// Block store: fixed-size block access to files through one shared cache of buffers.
//
// A file is opened as a BlockFile on a BufferPool; block n lies at byte n x the file's block size
// (a 32-bit product). A caller pins a block (blkget, blknew), reads or changes it in place, and
// releases it: unchanged (blkrelease), changed with the write deferred (blkput, write now 0), or
// changed and written at once (blkput, write now 1). Unpinned buffers are reused in least-recently-
// used order; a dirty buffer is written back when it is chosen for reuse, when its file is flushed or
// closed, and when the pool is destroyed. Failures are reported by the result and blkerr.
#pragma once

#include <cstdint>

using BlockAddress = uint32_t;

// A buffer's block number when it holds no block.
inline constexpr BlockAddress noBlock = 0xFFFFFFFFu;

struct BlockFile;

// One cache buffer: this header, then the data area of the pool's buffer size in the same allocation.
struct BlockBuffer {
    BlockBuffer* newer;      // toward the most-recently-used end; null there
    BlockBuffer* older;      // toward the least-recently-used end; null there
    int16_t pinCount;        // outstanding pins; 0 = may be reused
    int16_t descriptor;      // descriptor of the file whose block is held; -1 = none
    const BlockFile* owner;  // the open file the block belongs to; null = none (the cache key)
    BlockAddress blockNumber; // block held; noBlock = none
    int16_t byteCount;       // block size of the owning file when the buffer was filled
    int16_t dirty;           // 1 = modified and not yet written
    uint8_t* data;           // the data area that follows this header
};

struct BufferPool {
    BufferPool* next;          // pool registry link
    BlockBuffer* leastRecent;  // oldest end of the recency list; null when the pool has no buffers
    BlockBuffer* mostRecent;   // newest end
    int16_t bufferSize;        // bytes in the data area of every buffer
};

struct BlockFile {
    BlockFile* next;   // block-file registry link
    int16_t descriptor; // open for reading and writing in binary mode
    BufferPool* pool;   // the pool through which all of this file's blocks pass
    int16_t blockSize;  // from the first 2 bytes of the file; never above the pool's buffer size
};

// blkerr codes.
enum : int16_t {
    blkOk = 0,
    blkBadPool = 1,      // the pool is not on the pool registry
    blkNoMemory = 2,
    blkNoBuffer = 3,     // every buffer is pinned
    blkIoError = 4,      // open, seek, read or write failed, or transferred fewer bytes than asked
    blkStillPinned = 6,  // a file was closed while one of its blocks was pinned
    blkTooBig = 7,       // the file's block size is above the pool's buffer size
    blkBadFile = 8,      // the block file is not on the block-file registry
};

extern int16_t blkerr;

// Pools.
BufferPool* blkpoolcreate(int16_t bufferSize, int16_t count);
int16_t blkpooladd(BufferPool* pool, int16_t count);
int16_t blkpoolremove(BufferPool* pool, int16_t count);
int blkpooldestroy(BufferPool* pool);

// Files.
BlockFile* blkopen(const char* path, BufferPool* pool);
int blkclose(BlockFile* file);
int blkflush(BlockFile* file);

// Blocks.
uint8_t* blkget(BlockFile* file, BlockAddress block);
uint8_t* blknew(BlockFile* file, BlockAddress block);
int blkput(BlockFile* file, uint8_t* data, int writeNow);
int blkrelease(BlockFile* file, uint8_t* data);

// Raw block I/O at block x size (a 32-bit product): 1 when exactly size bytes moved, else -1.
int blkread(int descriptor, BlockAddress block, int16_t size, uint8_t* destination);
int blkwrite(int descriptor, BlockAddress block, int16_t size, const uint8_t* source);

// Registry lists: singly linked through each item's `next` field, headed by a pointer.
template <typename Item> void listinsert(Item*& head, Item* item) {
    item->next = head;
    head = item;
}

template <typename Item> int listfind(const Item* head, const Item* item) {
    for (const Item* at = head; at != nullptr; at = at->next) {
        if (at == item) {
            return 1;
        }
    }
    return 0;
}

template <typename Item> int listremove(Item*& head, Item* item) {
    for (Item** link = &head; *link != nullptr; link = &(*link)->next) {
        if (*link == item) {
            *link = item->next;
            item->next = nullptr;
            return 1;
        }
    }
    return 0;
}
