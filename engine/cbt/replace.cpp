// Replacement of one entry by another: in place when both belong to the same leaf and the new one
// fits there, otherwise a deletion followed by an insertion.
#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

// Finds the entry's leaf and slot: at the cursor when the cursor is on it, which spares the descent
// (a tree holds an entry once, so the descent would find the same place), through cbtlocate
// otherwise. A cursor leaf that cannot be read leaves the answer to the descent, and its error
// codes with it.
int locateEntry(CbtHandle* handle, const CbtEntry& entry, BlockAddress* leaf, int* slot) {
    if (handle->cursorState == cbtOnEntry) {
        const int16_t savedError = cbterr;
        const int16_t savedWhere = cbtwhere;
        if (uint8_t* bytes = cbtpinnode(handle, handle->cursorBlock, 20); bytes != nullptr) {
            const int at = handle->cursorSlot;
            const bool onEntry =
                nodeIsLeaf(bytes) && at >= 0 && at < nodeCount(bytes) &&
                cbtentrycompare(handle, entry.key, entry.keyLength, entry.data, slotKey(bytes, at),
                                slotKeyLength(bytes, at), slotData(bytes, at)) == 0;
            blkrelease(handle->file->blockFile, bytes);
            if (onEntry) {
                *leaf = handle->cursorBlock;
                *slot = at;
                return 2;
            }
        }
        cbterr = savedError;
        cbtwhere = savedWhere;
    }
    return cbtlocate(handle, entry, leaf, slot);
}

} // namespace

int cbtreplace(CbtHandle* handle, const uint8_t* oldKey, uint16_t oldLength, uint32_t oldData,
               const uint8_t* newKey, uint16_t newLength, uint32_t newData, int16_t flag) {
    cbtop = 16;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    if (!cbtkeylengthok(handle, newLength)) {
        return -1;
    }
    const CbtEntry oldEntry{oldKey, oldLength, oldData, flag, 0};
    const CbtEntry newEntry{newKey, newLength, newData, flag, 0};
    BlockAddress oldLeaf = 0;
    int oldSlot = 0;
    if (cbtentrycompare(handle, oldKey, oldLength, oldData, newKey, newLength, newData) == 0) {
        // Nothing changes in the tree; a cursor on the entry moves on as if it had been replaced.
        if (handle->cursorState != cbtOnEntry) {
            return 1;
        }
        if (locateEntry(handle, oldEntry, &oldLeaf, &oldSlot) != 2) {
            return -1;
        }
        if (handle->cursorBlock == oldLeaf && handle->cursorSlot == oldSlot) {
            uint32_t data = 0;
            const int stepped = cbtnext(handle, &data);
            cbtop = 16;
            if (stepped == -1) {
                return -1;
            }
        }
        return 1;
    }

    BlockAddress newLeaf = 0;
    int newSlot = 0;
    if (cbtlocate(handle, newEntry, &newLeaf, &newSlot) != 3) {
        return cbtfail(18, 21);
    }
    uint8_t* leaf = cbtpinupdate(handle, newLeaf, 20);
    if (leaf == nullptr) {
        return -1;
    }
    if (!nodeIsLeaf(leaf)) {
        blkrelease(handle->file->blockFile, leaf);
        return cbtfail(20, 20);
    }
    if (cbtisduplicate(handle, newEntry, leaf, newSlot) == 1) {
        blkrelease(handle->file->blockFile, leaf);
        return cbtfail(17, 21);
    }
    if (locateEntry(handle, oldEntry, &oldLeaf, &oldSlot) != 2) {
        blkrelease(handle->file->blockFile, leaf);
        return -1;
    }
    // The leaf is kept pinned only while it is changed in place: a deletion or insertion through
    // the tree pins up to four blocks of its own, and the layer may have no more than four buffers.
    if (oldLeaf != newLeaf) {
        if (cbtunpin(handle, leaf, 21) != 1) {
            return -1;
        }
        const int deleted = cbtdelete(handle, oldKey, oldLength, oldData);
        cbtop = 16;
        if (deleted != 1) {
            return -1;
        }
    } else {
        cbtnoderemove(handle, newLeaf, leaf, oldSlot);
        if (oldSlot < newSlot) {
            --newSlot;
        }
        if (cbtnodefits(handle, newEntry, leaf, newSlot, 0, nodeCount(leaf) - 1) == 1) {
            const int inserted = cbtnodeinsert(handle, newEntry, newLeaf, leaf, newSlot);
            if (cbtputnode(handle, leaf, 21) != 1 || inserted != 1) {
                return -1;
            }
            return 1;
        }
        if (cbtputnode(handle, leaf, 21) != 1) {
            return -1;
        }
    }
    const int inserted = cbtinsert(handle, newKey, newLength, newData, flag);
    cbtop = 16;
    if (inserted != 1) {
        return -1;
    }
    return 1;
}
