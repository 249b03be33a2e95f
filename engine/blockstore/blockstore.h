// Block store: fixed-size block access to files through one shared cache of buffers.
//
// A file is opened as a BlockFile on a BufferPool; block n lies at byte n x the file's block size,
// taken in 64 bits; a block that does not end within the 32-bit file offsets cannot be read or written. A
// caller pins a block (blkget, blknew), reads or changes it in place, and releases it: unchanged
// (blkrelease), changed with the write deferred (blkput, write now 0), or changed and written at once
// (blkput, write now 1). Unpinned buffers are reused in least-recently- used order; a dirty buffer is written
// back when it is chosen for reuse, when its file is flushed or closed, and when the pool is destroyed.
// Failures are reported by the result and blkerr.
#pragma once

#include <cstdint>
#include <vector>

using BlockAddress = uint32_t;

// A buffer's block number when it holds no block.
inline constexpr BlockAddress noBlock = 0xFFFFFFFFu;

struct BlockFile;

// One cache buffer: this header, then the data area of the pool's buffer size in the same allocation.
// A buffer is free (descriptor -1, block number noBlock) or holds one block of one open file, clean or
// dirty, pinned or unpinned. The cache is keyed by (descriptor, block number).
//
// A descriptor is reused by the system once its file is closed, so no buffer may keep a closed file's
// descriptor: blkclose detaches every buffer of the file it closes, also when its final flush failed
// (dirty contents are then dropped: the file can no longer take them) and also when a block is still
// pinned. A pinned buffer detached that way keeps its pin and its data area until the holder releases
// it; it matches no lookup and is never written, so a file opened later on the same descriptor can
// neither read its blocks from it nor have them overwritten by it.
struct BlockBuffer {
    BlockBuffer* newer;       // toward the most-recently-used end; null there
    BlockBuffer* older;       // toward the least-recently-used end; null there
    int16_t pinCount;         // outstanding pins; 0 = may be reused
    int16_t descriptor;       // descriptor of the open file whose block is held; -1 = none
    BlockAddress blockNumber; // block held; noBlock = none
    int16_t byteCount;        // the file's block size when filled: the bytes that a write-back writes
    int16_t dirty;            // 1 = modified and not yet written; 0 = the block equals the file
    int16_t mark;             // check mark (see blkgetmarked); 0 while free and when filled
    uint8_t* data;            // the data area that follows this header
    // The pool's lookup indexes (see BufferPool): the next buffer in the same bucket of each, and the
    // pool's recency clock when the buffer last moved to the most-recently-used end.
    BlockBuffer* blockChain = nullptr;
    BlockBuffer* dataChain = nullptr;
    uint64_t recency = 0;
};

struct BufferPool {
    BufferPool* next;         // pool registry link
    BlockBuffer* leastRecent; // oldest end of the recency list; null when the pool has no buffers
    BlockBuffer* mostRecent;  // newest end
    int16_t bufferSize;       // bytes in the data area of every buffer; fixed at creation
    // Two hash indexes beside the recency list, so that finding a block or the buffer of a data
    // pointer costs the same at any pool size. blockIndex chains every buffer that holds a block by
    // (descriptor, block number); dataIndex chains every buffer by its data pointer. Both give what
    // the linear scans of the list would give: where two buffers hold one block (a caller broke the
    // rule of blknew), the one nearer the most-recently-used end wins, told by its recency stamp.
    // A table that could not grow keeps its size (longer chains, same results); an empty one stands
    // for a single bucket, spareBlockChain or spareDataChain.
    std::vector<BlockBuffer*> blockIndex;
    std::vector<BlockBuffer*> dataIndex;
    BlockBuffer* spareBlockChain = nullptr;
    BlockBuffer* spareDataChain = nullptr;
    uint32_t bufferCount = 0; // buffers on the recency list
    uint64_t clock = 0;       // counts moves to the most-recently-used end
};

struct BlockFile {
    BlockFile* next;    // block-file registry link
    int16_t descriptor; // open for reading and writing in binary mode (for reading only: readOnly)
    BufferPool* pool;   // the pool through which all of this file's blocks pass
    int16_t blockSize;  // from the first 2 bytes of the file; 1 to the pool's buffer size
    // Counts the blkput calls on the file's blocks, the one way their bytes change: a caller that keeps
    // values read from a block knows by it whether they may have changed since.
    uint64_t changes = 0;
    // Opened by blkopenreading: blkput refuses every change, so nothing is ever written to the file.
    bool readOnly = false;
};

// blkerr codes.
enum : int16_t {
    blkOk = 0,
    blkBadPool = 1,     // the pool is not on the pool registry
    blkNoMemory = 2,    // an allocation failed, or the buffer size is negative
    blkNoBuffer = 3,    // every buffer is pinned (or the block's pin count is at its limit)
    blkIoError = 4,     // open, seek, read or write failed, or transferred fewer bytes than asked
    blkNotPinned = 5,   // the data pointer is not a pinned block of the file's pool
    blkStillPinned = 6, // a file was closed while one of its blocks was pinned
    blkTooBig = 7,      // the file's block size is above the pool's buffer size, or not positive
    blkBadFile = 8,     // the block file (or the closed file a pinned block came from) is not open
};

extern int16_t blkerr;

// Pools. The pool registry holds every live pool; every call that reaches a pool finds it there first.

// Creates a pool of count buffers of bufferSize bytes each and puts it on the pool registry. Returns
// null with blkerr 2 when the record or any buffer cannot be allocated (nothing is left behind) or
// when bufferSize is negative.
BufferPool* blkpoolcreate(int16_t bufferSize, int16_t count);

// Adds up to count free, zero-filled buffers at the least-recently-used end. Returns the number added;
// fewer than count with blkerr 2 when an allocation failed; 0 with blkerr 1 for an unknown pool.
int16_t blkpooladd(BufferPool* pool, int16_t count);

// Frees up to count buffers chosen by the replacement rule (a dirty one is written back first; one
// whose write fails stays). Returns the number freed; blkerr 0 even when fewer than count could go.
int16_t blkpoolremove(BufferPool* pool, int16_t count);

// Writes back every dirty buffer, pinned or not, from the least-recently-used end (a failed write sets
// blkerr 4 and the walk goes on), frees every buffer and the pool. 1, or -1 when a write failed
// (the pool is gone all the same) or the pool is unknown (blkerr 1).
int blkpooldestroy(BufferPool* pool);

// Files. The block-file registry holds every open file.

// Opens an existing file for reading and writing (never creates it) on a registered pool. Its block
// size is the little-endian i16 in its first 2 bytes. Null with blkerr 1 (unknown pool), 2 (no
// memory), 4 (cannot be opened, or shorter than 2 bytes) or 7 (block size not positive or above the
// pool's buffer size).
BlockFile* blkopen(const char* path, BufferPool* pool);

// The same for a file opened for reading only: it may lie on a read-only file system or belong to
// another user. blkput refuses every change to its blocks (see there).
BlockFile* blkopenreading(const char* path, BufferPool* pool);

// Flushes the file, detaches all its buffers (see BlockBuffer), closes the descriptor and frees the
// record, also when a step fails. 1; -1 with blkerr 8 (not open: nothing happens), with the flush's
// blkerr when the flush failed, or with blkerr 6 when one of its blocks was still pinned.
int blkclose(BlockFile* file);

// Writes every dirty buffer of the file, pinned or not, in recency order from the least-recently-used
// end; the buffers stay cached. 1; -1 with blkerr 8, 1, or 4 when a write failed (that buffer stays
// dirty and the walk goes on).
int blkflush(BlockFile* file);

// Blocks. Each call first checks that the file is open (blkerr 8) and its pool registered (blkerr 1).

// Pins the block and returns its bytes (the file's block size of them are the block), reading it into
// a buffer chosen by the replacement rule on a cache miss. Null with blkerr 3 when no buffer is free,
// 4 when the block cannot be read whole (the chosen buffer stays free). A call that had to skip a
// dirty buffer whose write-back failed returns its block with blkerr 4.
uint8_t* blkget(BlockFile* file, BlockAddress block);

// Check marks. A layer above may record on a buffer that it has checked the block's bytes, so that it
// checks them once per read rather than at every pin: the mark is a number of that layer's choosing,
// 0 meaning "not checked". Every buffer starts at 0 when it is filled from the file (a blkget that
// reads) or handed out by blknew, so a mark never outlives the bytes it was given for; changes made
// in place and writes leave it as it is, so a caller whose change leaves the bytes unfit for the mark
// sets it back.

// blkget, also giving the buffer's check mark in *mark (left unchanged when the result is null).
uint8_t* blkgetmarked(BlockFile* file, BlockAddress block, int16_t* mark);

// Sets the check mark of a pinned block. 1; -1 with blkerr 5 (data is not a pinned block of the
// pool: nothing changes), 8 or 1.
int blksetmark(BlockFile* file, uint8_t* data, int16_t mark);

// Pins a buffer for a block that is not in the cache (the caller guarantees this), zero-filled over
// the whole buffer size; nothing is read or written. Null with blkerr 3 when no buffer is free.
uint8_t* blknew(BlockFile* file, BlockAddress block);

// Releases a pinned block that the caller changed. writeNow 0 marks it dirty; nonzero writes it at
// once and marks it clean. 1; -1 with blkerr 5 (data is not a pinned block of the pool: nothing
// changes), 4 (the write failed: the pin is dropped and the buffer stays dirty, where it was; on a file
// opened for reading only nothing is written, the pin is dropped and the change discarded), or 8
// (the block's file was closed meanwhile: the pin is dropped and the change discarded).
int blkput(BlockFile* file, uint8_t* data, int writeNow);

// Releases a pinned block that the caller did not change. 1; -1 with blkerr 5 (nothing changes).
int blkrelease(BlockFile* file, uint8_t* data);

// Releases a pinned block and drops what its buffer holds: once no pin is left on it, the buffer is
// free (clean, no block), so that the block is read from the file again at its next pin. For a block
// of blknew whose first write failed: nothing of it stays behind to be written later. 1; -1 with
// blkerr 5 (nothing changes).
int blkdiscard(BlockFile* file, uint8_t* data);

// Bytes that 32-bit file offsets reach: every block of a file ends at or below this.
inline constexpr uint64_t blkAddressableBytes = uint64_t{1} << 32;

// Whether block x size, taken in 64 bits, begins a block of size bytes that ends within blkAddressableBytes.
inline bool blkaddressable(BlockAddress block, int16_t size) {
    return size >= 0 && (uint64_t{block} + 1) * static_cast<uint64_t>(size) <= blkAddressableBytes;
}

// Raw block I/O at block x size: 1 when exactly size bytes moved, else -1 (also, with nothing read
// or written, for a block that is not addressable).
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
