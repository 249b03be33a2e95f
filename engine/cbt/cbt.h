// cbt files: B+-trees of variable-length keys with 32-bit data, stored in fixed-size blocks through
// the block store's one buffer pool. Any number of handles may be open on one file; each has its own
// key comparison and its own cursor, which insertions and deletions through any handle keep on its
// entry. Failures are reported by the result and the error triple cbterr, cbtwhere, cbtop.
//
// File layout (all integers little-endian; u = unsigned, i = signed):
//
// Block 0, the header, then zero bytes to the end of the block:
//   offset size  field
//   0      u16   block size in bytes (at least 37)
//   2      u32   root: block number of the root node; 0 = the tree is empty
//   6      u32   highest block number in use (block 0 counts); a new block gets this + 1
//   10     u32   first leaf (holds the smallest entry)
//   14     u32   last leaf
//   18     u32   head of the free-block list; 0 = empty
//   22     i16   height: number of node levels; 1 = the root is a leaf; 0 = empty tree
//   24     u16   check word: XOR of the twelve u16 words at offsets 0, 2, ..., 22
//
// Node block (leaf and internal alike):
//   offset size  leaf                         internal node
//   0      u32   0xFFFFFFFF (leaf marker)     block number of the leftmost child
//   4      u32   previous node on the level   same
//   8      u32   next node on the level       same
//   12     i16   number of entries            number of entries; -1 = no child at all, 0 = leftmost
//                                             child only
//   14     u16   key area start: offset of the lowest key byte; the block size when no key bytes
//   16     ...   8-byte slots                 12-byte slots
//
//   leaf slot:     u16 key offset, u16 key length, u32 data
//   internal slot: u16 key offset, u16 key length, u32 data, u32 child (subtree to the right)
//
// Keys lie between the key area start and the end of the block, in slot order, contiguous: slot 0's
// key begins at the key area start and the last slot's key ends at the block size. Neighbouring slots
// with equal keys may share one stored copy (same offset and length); a key of length 0 stores nothing.
// Free space lies between the end of the slot table and the key area start.
//
// Free block: u32 0 at offset 0, u32 next free block at offset 4 (0 = end of the list).
//
// Entries are ordered by key under the handle's comparison, then by data as signed 32-bit integers.
// All leaves are at the same depth and linked both ways in entry order; so are the internal nodes of
// each level. An internal entry is a lower bound of its child's subtree. Every leaf of a non-empty
// tree holds at least one entry; the root is 0 exactly when the tree is empty.
#pragma once

#include <cstdint>

#include "engine/blockstore/blockstore.h"

// Key comparison: exactly -1 (key1 sorts first), 0 (equal) or 1. Inside the layer key1 is the key
// searched for or inserted, key2 a stored key.
using CbtCompare = int16_t (*)(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2);

// One open tree file, shared by all the handles on its path.
struct CbtFile {
    // The live header (block 0), changed here by the updates and written back by cbtflush.
    uint16_t blockSize;
    BlockAddress root;
    BlockAddress highestBlock;
    BlockAddress firstLeaf;
    BlockAddress lastLeaf;
    BlockAddress freeList;
    int16_t height;
    uint16_t checkWord;

    CbtFile* next;        // file registry link
    int16_t openCount;    // handles open on this file
    BlockFile* blockFile; // null until the file is opened through the block store
    char* path;           // the path exactly as given to the call that made the record (owned)
    // Set at open when the file held blocks past the header's highest block (what a run stopped
    // between a block's allocation and the next header write leaves): highestBlock was then taken
    // from the file's length, so that a new block goes after every block the file holds, and the
    // header's own value is kept in headerHighestBlock. The header is written with that value until
    // the file grows or a header word names a block past it, so that a program that only reads
    // leaves the file as it found it; the flag is cleared then. While it is set the verifier reports
    // the disagreement.
    bool highestFromLength;
    BlockAddress headerHighestBlock;
};

// Cursor states.
enum : int16_t {
    cbtOnEntry = 1,
    cbtBeforeFirst = -2,
    cbtAfterLast = -3,
};

// Private to the cursor steps: counts the leaves a walk has crossed in one direction since the
// cursor was last positioned, so that a walk over sibling links that loop ends as a damaged tree.
// The count restarts when the direction changes or a block was allocated or freed meanwhile (the
// highest block or the free-list head moved), since updates may then move the cursor back.
struct CbtWalkGuard {
    uint32_t crossings;
    int16_t direction;         // 1 forward, -1 backward, 0 none yet
    BlockAddress highestBlock; // the file's highest block and free-list head at the last crossing
    BlockAddress freeList;
};

// Private to the cursor steps: the entry under the cursor as last read from its leaf, so that its
// data and the start of its key can be asked for again without pinning the leaf. It stands for the
// entry while the cursor is on the same block and slot and the file has taken no blkput since.
struct CbtEntryMemo {
    static constexpr int keyStartBytes = 8;
    BlockAddress block = noBlock;
    int16_t slot = -1;
    uint64_t changes = 0; // the block file's count of changes when read
    uint32_t data = 0;
    uint16_t keyLength = 0;
    uint8_t keyStart[keyStartBytes] = {}; // the first bytes of the key, up to keyLength
};

struct CbtHandle {
    CbtHandle* next;          // handle registry link
    CbtFile* file;            // the shared file
    CbtCompare compare;       // used for every search and update through this handle
    int16_t cursorState;      // cbtOnEntry, cbtBeforeFirst or cbtAfterLast
    BlockAddress cursorBlock; // leaf of the current entry; noBlock when not on an entry
    int16_t cursorSlot;       // slot in that leaf; -1 when not on an entry
    CbtWalkGuard walk;        // private to the cursor steps
    bool appending;           // private to the insertion: the last one put its entry after every
                              // other entry of the last leaf
    CbtEntryMemo memo;        // private to the cursor steps
};

// The error triple: what failed, where, and in which public call.
extern int16_t cbterr;
extern int16_t cbtwhere;
extern int16_t cbtop;

// Layer and pool.
int cbtinit(int16_t bufferCount, int16_t bufferSize);
int16_t cbtbuffersize();
int16_t cbtbuffercount();
int16_t cbtaddbuffers(int16_t count);
int16_t cbtremovebuffers(int16_t count);
int cbtcloseall();

// Files and handles.
CbtHandle* cbtcreate(const char* path, CbtCompare compare, int16_t blockSize);
CbtHandle* cbtopen(const char* path, CbtCompare compare);

// cbtopen for a reader: a file not yet open is opened for reading only (blkopenreading), so that it
// may lie on a read-only file system or belong to another user; every change to it then fails with
// the block store's write error. A file already open is shared as cbtopen shares it.
CbtHandle* cbtopenreading(const char* path, CbtCompare compare);
int cbtflush(CbtHandle* handle);
int cbtclose(CbtHandle* handle);
int32_t cbtblocksize(const char* path);

// Letters a-z fold to A-Z; a proper prefix sorts first.
int16_t cbtdefaultcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2);

// Search and cursor: 1 on an entry, 2 exact, 3 next greater, -2 before the first, -3 after the last,
// -1 failure. Data out is written only on 1, 2 or 3.
int cbtfind(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t* data);
int cbtfindentry(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t* data);
int cbtnext(CbtHandle* handle, uint32_t* data);
int cbtprev(CbtHandle* handle, uint32_t* data);
int cbtlast(CbtHandle* handle, uint32_t* data);
int cbtdata(CbtHandle* handle, uint32_t* data);
int cbtkey(CbtHandle* handle, uint8_t* buffer, int16_t bufferSize);
int cbtkeylen(CbtHandle* handle, uint16_t* length);

// Whether cbtinsert and cbtreplace accept a key of this length into the handle's file: at most the
// pool's buffer size - 28, and at most the file's block size - 29 (a node must hold the key with one
// internal slot, and an internal node must still split around it). The handle must be valid. A caller
// that changes several files may check every key first, so that a refused key changes nothing.
bool cbtkeylengthok(const CbtHandle* handle, uint16_t keyLength);

// Updates: 1 or -1. A nonzero flag allows a key equal to a neighbour's key (with other data).
int cbtinsert(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data, int16_t flag);
int cbtdelete(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data);
int cbtreplace(CbtHandle* handle, const uint8_t* oldKey, uint16_t oldLength, uint32_t oldData,
               const uint8_t* newKey, uint16_t newLength, uint32_t newData, int16_t flag);
