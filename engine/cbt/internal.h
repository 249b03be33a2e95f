// Module state of the cbt layer and the internal steps shared by its files: the header procedures,
// the node check and accessors, and the search steps that the update steps reuse.
#pragma once

#include <cstdint>

#include "engine/cbt/cbt.h"

// The module state (all empty or 0 when the layer is not initialised).
struct CbtState {
    BufferPool* pool;
    int16_t bufferSize;
    int16_t bufferCount;
    CbtFile* files;     // file registry
    CbtHandle* handles; // handle registry
    // The handle that last passed cbtvalidate, or null: it is on the handle registry and its file on
    // the file registry until the handle or its file is freed, and both forget it before that, so a
    // pointer equal to it passes again without walking the registries.
    const CbtHandle* checkedHandle;
};
extern CbtState cbtstate;

// The entry in transit between the search and update steps. The key bytes are owned by the caller
// (or lie in a pinned buffer) and stay readable while a step uses them.
struct CbtEntry {
    const uint8_t* key;
    uint16_t keyLength;
    uint32_t data;      // compared as a signed 32-bit integer
    int16_t flag;       // nonzero: equal keys allowed next to this entry
    BlockAddress child; // the subtree right of the entry, when it goes into an internal node
};

// Handle validation: 1, or -1 with cbterr 15 (handle) or 14 (file) and cbtwhere 10.
int cbtvalidate(const CbtHandle* handle);

// Sets cbterr and cbtwhere and returns -1, for the failure paths.
int cbtfail(int16_t error, int16_t where);

// Pins a block of the handle's file. Null with cbtwhere = where and cbterr 20 when the block number
// is 0 or above the highest block (a damaged link: block 0 is the header), or cbterr 6 when the
// block store cannot get it.
uint8_t* cbtpin(const CbtHandle* handle, BlockAddress block, int16_t where);

// cbtpin, then the node check; a node that fails it is released again and reported as a damaged tree
// (cbterr 20, cbtwhere = where). The check runs once per read of the block from the file: the
// buffer's check mark records that it passed.
uint8_t* cbtpinnode(const CbtHandle* handle, BlockAddress block, int16_t where);

// Clears the check mark of a pinned block whose bytes stop being a node (it goes on the free list),
// so that a damaged link to it is caught by the checks at its next pin.
void cbtforgetchecks(const CbtHandle* handle, uint8_t* node);

// Releases a block pinned and not changed: 1, or -1 with cbterr 9 and cbtwhere = where.
int cbtunpin(const CbtHandle* handle, uint8_t* node, int16_t where);

// Whether a link read from a node names a block of the file (1 to the highest block).
bool cbtlinkvalid(const CbtFile* file, BlockAddress block);

// The node check, run on every node when it is first pinned after a read: the count fits the slot area
// (-1 only in an internal node), the key area start lies between the end of the slot table and the
// block size, and every slot's key lies inside [key area start, block size). Returns true when the
// node may be read with the accessors of node.h. A node that fails is reported by the caller as a
// damaged tree (cbterr 20, with the caller's cbtwhere).
bool cbtnodecheck(const uint8_t* node, uint16_t blockSize);

// Drops a handle without flushing (after a failed close): off the registry and freed; when it was
// the last handle of its file, the block file is closed, whatever the result, and the CbtFile freed.
void cbtdiscard(CbtHandle* handle);

// Header procedures: 1 or -1 with cbterr and cbtwhere 7 (read), 8 (write), 9 (initialise). The read
// also checks the header's block numbers against the file's length (cbterr 20 for blocks the file
// lacks; a file longer than its header gets its highest block from the file, see CbtFile).
int cbtheaderread(CbtFile* file);
int cbtheaderwrite(CbtFile* file);
int cbtheaderinit(CbtFile* file, uint16_t blockSize);
uint16_t cbtcheckword(const uint8_t* header);

// Node accessors: pin the node, read or set one field, release it. 1 or -1 with cbterr 6, 8 or 9
// and their own cbtwhere (24, 39, 40, 41, 32, 33). They touch only the 16-byte node header, which
// every block holds, so they do not run the node check: a freed block reads 0 in its first link.
// A node number of 0 or above the highest block, and a link read that is neither 0 nor a block of
// the file (nor the leaf marker, for the first link), are a damaged tree (cbterr 20).
int cbtreadfirstlink(CbtHandle* handle, BlockAddress node, uint32_t* link);
int cbtreadnextlink(CbtHandle* handle, BlockAddress node, BlockAddress* link);
int cbtreadprevlink(CbtHandle* handle, BlockAddress node, BlockAddress* link);
int cbtreadcount(CbtHandle* handle, BlockAddress node, int16_t* count);
int cbtsetnextlink(CbtHandle* handle, BlockAddress node, BlockAddress link);
int cbtsetprevlink(CbtHandle* handle, BlockAddress node, BlockAddress link);

// What a node met on the way down from the root is, at `depth` (the root being 1), by its first
// link: 1 a leaf, 0 an internal node. -1 when the link cannot be read, or with cbterr 20 and
// cbtwhere = where when the block is freed or an internal node stands at the leaves' depth.
int cbtdescentnode(CbtHandle* handle, BlockAddress node, int depth, int16_t where);

// Node initialisers on a pinned buffer (no I/O). An empty node is all free space between its header
// and its key area start, so the initialisers clear those bytes: a block reused from the free list
// keeps no bytes of its earlier life.
void cbtinitleaf(uint8_t* node, BlockAddress previous, BlockAddress next, uint16_t keyAreaStart);
void cbtinitinternal(uint8_t* node, BlockAddress leftmostChild, BlockAddress previous, BlockAddress next,
                     uint16_t keyAreaStart);

// Search steps.

// Compares the search entry with a stored key and data: the handle's comparison, then the data as
// signed 32-bit integers. -1, 0 or 1.
int cbtentrycompare(const CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data,
                    const uint8_t* storedKey, uint16_t storedLength, uint32_t storedData);

// Set by cbtinsert while it runs when the handle's last insertion appended to the tree: the in-node
// searches then compare with the node's last slot first, where in-order insertions end, and go on
// with the binary search only when the entry is not greater than it.
extern bool cbtsearchfromend;

// In-node binary search of a pinned node: returns 0 with the index of an equal entry, -1 with the
// index of the first greater slot, or 1 with index = count when the entry is greater than every slot.
int cbtnodesearch(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int* index);

// Descent: positions the cursor on the first entry at or after the entry. 1 or -3 or -1.
int cbtdescend(CbtHandle* handle, const CbtEntry& entry);

// Locate: 2 with (leaf, index) of an equal entry, 3 with (leaf, insertion index) and cbterr 21,
// or -1. Does not touch the cursor.
int cbtlocate(CbtHandle* handle, const CbtEntry& entry, BlockAddress* leaf, int* index);

// Child choice for one descent step: the child of the last slot not greater than the entry, with its
// slot (-1 = the leftmost child); noBlock on failure (cbtwhere 30).
BlockAddress cbtchildchoice(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, int* slot);

// The leftmost leaf of a subtree: 1 with the leaf, or -1 (cbtwhere 31).
int cbtleftmostleaf(CbtHandle* handle, BlockAddress block, BlockAddress* leaf);

// Compares the entry with the smallest entry below a pinned internal node: 1 with the result (-1
// when the node has no child yet), or -1 (cbtwhere 31).
int cbtsmallestcompare(CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int* result);

// Key equality of an entry and a slot, and of two slots (of one or of two nodes): 1 or 0.
int cbtkeyequalslot(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot);
int cbtkeyequalslots(const CbtHandle* handle, const uint8_t* node1, int slot1, const uint8_t* node2,
                     int slot2);

// Shareable neighbour: 1 with the key offset of slot index or index - 1 when its key equals the
// entry's key, else 0.
int cbtshareable(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int index,
                 uint16_t* keyOffset);

// Duplicate test: 1 when the entry's flag is 0 and its key equals the key of slot index or index - 1.
int cbtisduplicate(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int index);
