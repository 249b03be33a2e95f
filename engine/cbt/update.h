// The update steps of the cbt layer: the node entry primitives with cursor repair and the free-block
// list (storage.cpp), putting an entry into one node with redistribution and split (insertnode.cpp),
// tree-level insertion (insert.cpp), deletion with merge (delete.cpp) and replacement (replace.cpp).
//
// Every step works on nodes pinned through the block store and releases every pin it takes before it
// returns. Results are 1 for success and -1 for failure with cbterr and cbtwhere set, unless a step
// lists its own codes. A node pinned by an update step passes the node check and the layout check
// below, so its slots and keys may be moved in place without further bounds tests.
#pragma once

#include <cstdint>

#include "engine/cbt/internal.h"

// ---- Node entry storage (storage.cpp) ----

// Key sharing. Two slots of one node share one stored key exactly when their key offsets and their
// key lengths are equal; an entry may share the key of a slot when the handle's comparison finds the
// keys equal and their lengths are equal (a zero-length key, which stores nothing, never takes over
// the offset of a longer key).
bool cbtslotsshare(const uint8_t* node, int slot1, int slot2);
bool cbtentryshares(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot);
bool cbtslotsequal(const CbtHandle* handle, const uint8_t* node1, int slot1, const uint8_t* node2, int slot2);

// Layout check: the keys of the slots lie in slot order, contiguous from the key area start to the
// block size, a key repeated only by the neighbour that shares it; an empty node has no key bytes.
bool cbtnodelayout(const uint8_t* node, uint16_t blockSize);

// Child check of an internal node (true for a leaf): no slot's child is block 0 or the leaf marker.
// A slot's child becomes the leftmost child when the children before it move away (a shift into the
// left sibling, a split, a move to the front of the right sibling), and there the marker would turn
// the node into a leaf in the middle of an update, its slots then read as leaf slots.
bool cbtnodechildren(const uint8_t* node);

// cbtpinnode plus the layout and child checks (once per read of the block, as the node check): null
// with cbterr 6 or 20 and cbtwhere = where.
uint8_t* cbtpinupdate(const CbtHandle* handle, BlockAddress block, int16_t where);

// Releases a changed block with a deferred write: 1, or -1 with cbterr 8 and cbtwhere = where.
int cbtputnode(const CbtHandle* handle, uint8_t* node, int16_t where);

// The separator of a subtree: slot 0 of its leftmost leaf, which stays pinned in *leaf until the
// caller releases it (the separator's key points into it). 1, or -1 with cbterr 6, 9 or 20 and
// cbtwhere 31 (the way down) or `where` (the leaf).
int cbtseparatorof(CbtHandle* handle, BlockAddress subtree, int16_t flag, int16_t where, CbtEntry* separator,
                   uint8_t** leaf);

// Puts an entry into slot -1 ... count of a pinned node, sharing an equal neighbour's key (the slot
// before when the one at the target is not equal) or storing its bytes in key order. Slot -1 of an
// internal node makes the entry's child the leftmost child; the old leftmost child, if any, then gets
// its separator at slot 0. 1, or -1 (cbtwhere 31 or 21) for the separator's leaf, or cbterr 20 when
// the node has no room for it (the callers test the room first).
int cbtslotinsert(CbtHandle* handle, const CbtEntry& entry, uint8_t* node, int slot);

// Takes slot -1 ... count - 1 out of a pinned node; the key bytes go unless a neighbour shares them.
// Every slot and key byte given up becomes zero. Slot -1: the child of slot 0 becomes the leftmost
// child; a node with no slot left has no child (count -1).
void cbtslotremove(uint8_t* node, int slot);

// The last step of cbtslotremove of the last slot of an internal node followed by cbtslotinsert of
// the entry at the same slot, when the caller has only lowered the node's count by one (the slot and
// its key bytes still in place) to look at the node without it: writes the bytes that those two calls
// would give, moving the other keys once instead of up and back down, and restores the count. False,
// changing nothing, when that takes more than a move: a key shared with the slot before, a key of no
// bytes, a key that does not end the block, or no room for the entry.
bool cbtreplacelastslot(const CbtHandle* handle, const CbtEntry& entry, uint8_t* node);

// cbtslotinsert / cbtslotremove with the cursor repair of every handle on the file (leaves only).
int cbtnodeinsert(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot);
void cbtnoderemove(CbtHandle* handle, BlockAddress block, uint8_t* node, int slot);

// Whether the entry would fit at slot s of a node holding only its slots first ... last: 1 or 0.
int cbtnodefits(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot, int first,
                int last);

// Whether the entry lacks room at the slot: 0 = fits, 1 = does not fit, -1 = error (reading the
// separator of the old leftmost child for slot -1; cbtwhere 31 or 21).
int cbtnoroom(CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot);

// Used and free bytes of a node, and the bytes taken by its slots first ... last with their keys
// (0 for an empty run; a first slot below 0 counts as 0).
uint16_t cbtnodeused(const CbtHandle* handle, const uint8_t* node);
uint16_t cbtnodefree(const CbtHandle* handle, const uint8_t* node);
int cbtslotbytes(const uint8_t* node, int first, int last);

// Cursor repair for every handle on the file whose cursor is on an entry of the leaf `block`:
// after an entry went into slot `slot` (cursors at or after it move up by one);
void cbtcursorsinsert(const CbtFile* file, BlockAddress block, int slot);
// after slot `slot` was removed and the leaf holds `count` entries, `next` being its next leaf
// (cursors after it move down; a cursor left past the last entry goes to the next leaf or after the
// end);
void cbtcursorsremove(const CbtFile* file, BlockAddress block, int slot, int count, BlockAddress next);
// when the entries in slots `first` ... `last` moved to the leaf `to`, each by `shift` slots.
void cbtcursorsmove(const CbtFile* file, BlockAddress block, int first, int last, BlockAddress to, int shift);

// A block for a new node: the head of the free list, else a new zero block one past the highest,
// written at once. The pinned buffer with its number, or null with cbtwhere 23 (cbterr 6, 7, 8, or
// 20 for a free-list head that is not a free block of the file).
uint8_t* cbtblockalloc(CbtHandle* handle, BlockAddress* block);

// Unlinks a node from its level (and from the header's first and last leaf) and puts it at the head
// of the free list. The caller holds its buffer and releases it. 1, or -1 (cbtwhere 32 or 33; cbterr
// 20 when a link of the node names the node itself).
int cbtblockfree(CbtHandle* handle, BlockAddress block, uint8_t* node);

// ---- Node insertion (insertnode.cpp) ----

// Result codes of the node insertion steps.
enum : int {
    cbtStored = 1,       // stored; no separator of the parent is missing
    cbtSplit = 2,        // the node split; its new right sibling has no separator yet
    cbtShifted = 4,      // entries moved into a sibling, then the entry was stored in the node
    cbtShiftStored = 5,  // entries moved into a sibling and the entry was stored during the move
    cbtShiftRepaired = 6 // cbtShiftStored, and the one separator it left missing was put back
};

// Puts the entry into the node (leaf or internal) whose parent is `parent` (0 for the root), the
// node being the child of the parent's slot `parentSlot` (-1 = the leftmost child). Makes room by
// shifting into a sibling under the same parent, else by a split. A code above, or -1.
int cbtinsertnode(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, BlockAddress parent,
                  int parentSlot);
int cbtmakeroom(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                BlockAddress parent, int parentSlot);
// With repair (an outermost leaf insertion, which the descent's repair of the parent follows, and no
// other separator missing), a shift that stored the entry may put the separator it left missing back
// at once (cbtShiftRepaired) instead of leaving it to that repair.
int cbtshiftright(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                  BlockAddress parent, int parentSlot, bool repair);
int cbtshiftleft(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                 BlockAddress parent, int parentSlot, bool repair);
int cbtsplit(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
             BlockAddress parent, int parentSlot);
// A new, empty right sibling of the node, linked in on its level. 1 or -1.
int cbtnewsibling(CbtHandle* handle, BlockAddress node, uint8_t* buffer);
// Moves the node's last `count` slots into its new, empty right sibling. 1 or -1.
int cbtmovetail(CbtHandle* handle, BlockAddress node, int count);

// ---- Tree-level insertion (insert.cpp) ----

// Blocks cbtblockalloc has handed out since the current cbtinsert began. The separator repair of a
// level adds a separator for each node that the levels below made or shifted in this call: at most
// one per block taken so far and two for the shifts. A run that needs more walks children that lost
// their separators before the call, which only a damaged tree has, and its splits would grow the
// file without bound; it ends with cbterr 20 instead.
extern uint32_t cbtcallallocations;

int cbtinsertfirst(CbtHandle* handle, const CbtEntry& entry);
int cbtinsertdescend(CbtHandle* handle, const CbtEntry& entry);
int cbtaddseparator(CbtHandle* handle, BlockAddress node, const uint8_t* buffer, BlockAddress child,
                    BlockAddress parent, int parentSlot, int* slot);
int cbtfixseparators(CbtHandle* handle, BlockAddress node, int childSlot, BlockAddress parent,
                     int parentSlot);
int cbtgrowroot(CbtHandle* handle);

// ---- Deletion (delete.cpp) ----

// Result code of the deletion steps: a node below the parent was freed.
inline constexpr int cbtFreed = 3;

// floor(3 x (block size - 16) / 4), taken without wrapping (the 16-bit result below 21,862 bytes).
uint16_t cbtmergethreshold(uint16_t blockSize);

int cbtdeletedescend(CbtHandle* handle, const CbtEntry& entry);
int cbtdeleteleaf(CbtHandle* handle, const CbtEntry& entry, BlockAddress leaf, BlockAddress parent,
                  int parentSlot);
int cbtunderflow(CbtHandle* handle, BlockAddress parent, int slot);
int cbttrymerge(CbtHandle* handle, BlockAddress left, BlockAddress right);
// Merges the node into its previous node on the level, which must be `left`, the child before it
// under the same parent.
int cbtmerge(CbtHandle* handle, BlockAddress left, BlockAddress node);
int cbtpruneparent(CbtHandle* handle, BlockAddress node, int childSlot, BlockAddress parent, int parentSlot);
int cbtshrinkroot(CbtHandle* handle);
