// The search steps: entry comparison, in-node binary search, descent, locate, child choice, leftmost
// leaf, smallest-entry comparison and the key equality tests shared with the update steps.
#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"

// When set, each in-node search first compares the entry with the last slot, and an entry that
// sorts after it gets index = count and result 1 from that one comparison, with no binary search.
bool cbtsearchfromend = false;

namespace {

// The most nodes a path from the root to a leaf may hold: the height, and never more than there are
// blocks, so that child links that loop end as a damaged tree.
uint32_t depthLimit(const CbtFile* file) {
    // A height of 0 or less gives limit 0, so the first pass of any descent already fails with
    // error 20.
    if (file->height <= 0) {
        return 0;
    }
    const auto height = static_cast<uint32_t>(file->height);
    // The smaller of height and highest block: height 3 with highest block 2 gives 2, so a loop of
    // child links ends after two pinned nodes.
    return height < file->highestBlock ? height : file->highestBlock;
}

// Descends from the root to the leaf where the entry belongs, one pinned node at a time. Gives the
// leaf, the in-node search result and index there, and the leaf's next link. 1, or -1 with cbterr
// 6 or 20 and cbtwhere = where. The root must not be 0.
int descendToLeaf(CbtHandle* handle, const CbtEntry& entry, int16_t where, BlockAddress* leaf, int* result,
                  int* index, BlockAddress* nextLeaf) {
    const CbtFile* file = handle->file;
    const uint32_t limit = depthLimit(file);
    BlockAddress block = file->root;
    for (uint32_t depth = 1;; ++depth) {
        if (depth > limit) {
            return cbtfail(20, where);
        }
        uint8_t* node = cbtpinnode(handle, block, where);
        if (node == nullptr) {
            return -1;
        }
        *result = cbtnodesearch(handle, entry, node, index);
        if (nodeIsLeaf(node)) {
            *leaf = block;
            *nextLeaf = nodeNext(node);
            blkrelease(file->blockFile, node);
            return 1;
        }
        // An exact match goes to that slot's child; otherwise index is the first slot greater than
        // the entry, so the child of index - 1 is taken. Example: result -1 at index 0 gives slot
        // -1, the first link.
        const int slot = *result == 0 ? *index : *index - 1;
        const BlockAddress child = nodeChild(node, slot);
        blkrelease(file->blockFile, node);
        block = child;
    }
}

} // namespace

// Orders by key first and then by data taken as signed 32-bit values: data 0xFFFFFFFF reads as -1
// and sorts before 0.
int cbtentrycompare(const CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data,
                    const uint8_t* storedKey, uint16_t storedLength, uint32_t storedData) {
    // Any negative or positive result counts as -1 or 1: the binary search makes progress only on
    // these three values.
    const int16_t keyOrder = handle->compare(key, keyLength, storedKey, storedLength);
    if (keyOrder != 0) {
        return keyOrder < 0 ? -1 : 1;
    }
    const auto searched = static_cast<int32_t>(data);
    const auto stored = static_cast<int32_t>(storedData);
    if (searched == stored) {
        return 0;
    }
    return searched < stored ? -1 : 1;
}

int cbtnodesearch(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int* index) {
    *index = 0;
    const int count = nodeCount(node);
    // A leaf with no entries (count 0) or an internal node with no slots (count 0 or -1) gives
    // index 0 and result 1.
    if (count <= 0) {
        return 1;
    }
    // The slot size is read once for the whole search.
    const int size = nodeSlotBytes(node);
    const auto compareSlot = [&](int slot) {
        const uint8_t* at = node + cbtNodeHeaderBytes + slot * size;
        return cbtentrycompare(handle, entry.key, entry.keyLength, entry.data, node + loadU16(at),
                               loadU16(at + 2), loadU32(at + 4));
    };
    if (cbtsearchfromend && compareSlot(count - 1) > 0) {
        *index = count;
        return 1;
    }
    int low = 0;
    int high = count - 1;
    int middle = 0;
    int order = 0;
    while (high >= low) {
        middle = (low + high) / 2;
        order = compareSlot(middle);
        if (order < 0) {
            high = middle - 1;
        } else if (order == 0) {
            *index = middle;
            return 0;
        } else {
            low = middle + 1;
        }
    }
    // The result is 0 at an exact match, -1 with index < count, where the slot at index is the
    // first one greater, or 1 with index = count. Keys 10, 20, 30 searched for 25: middles 1 then
    // 2, the loop ends at order -1, slot 2 is compared again, giving index 2 and -1. Searched for
    // 35: middle ends at 3 = count, giving index 3 and 1.
    if (order > 0) {
        ++middle;
    }
    if (middle < count) {
        order = compareSlot(middle);
    }
    *index = middle;
    return order;
}

// Puts the cursor on the first entry at or after the given one, or after the last entry when there
// is none or the tree is empty.
int cbtdescend(CbtHandle* handle, const CbtEntry& entry) {
    if (handle->file->root == 0) {
        handle->cursorState = cbtAfterLast;
        handle->cursorBlock = noBlock;
        handle->cursorSlot = -1;
        return cbtAfterLast;
    }
    BlockAddress leaf = 0;
    BlockAddress nextLeaf = 0;
    int result = 0;
    int index = 0;
    if (descendToLeaf(handle, entry, 20, &leaf, &result, &index, &nextLeaf) != 1) {
        return -1;
    }
    // A positive result means index = count: the entry sorts after every slot of its leaf.
    if (result > 0) {
        // Greater than every entry of the leaf: the first entry at or after it is the first of
        // the next leaf, if any.
        if (nextLeaf == 0) {
            handle->cursorState = cbtAfterLast;
            handle->cursorBlock = noBlock;
            handle->cursorSlot = -1;
            return cbtAfterLast;
        }
        // The next link is checked before it becomes the cursor block, so a damaged link fails
        // here with error 20.
        if (!cbtlinkvalid(handle->file, nextLeaf)) {
            return cbtfail(20, 20);
        }
        leaf = nextLeaf;
        index = 0;
    }
    handle->cursorState = cbtOnEntry;
    handle->cursorBlock = leaf;
    handle->cursorSlot = static_cast<int16_t>(index);
    handle->walk = CbtWalkGuard{};
    return 1;
}

// Returns 2 on an exact match, or 3 when the entry is absent, with leaf and index giving its
// insertion point; -1 on failure, with error 19 for an empty tree.
int cbtlocate(CbtHandle* handle, const CbtEntry& entry, BlockAddress* leaf, int* index) {
    if (handle->file->root == 0) {
        return cbtfail(19, 20);
    }
    BlockAddress nextLeaf = 0;
    int result = 0;
    if (descendToLeaf(handle, entry, 20, leaf, &result, index, &nextLeaf) != 1) {
        return -1;
    }
    if (result == 0) {
        return 2;
    }
    // The not-found code 21 is recorded in the error triple even though 3 is returned, so a caller
    // that expects absence sees cbterr 21.
    cbtfail(21, 20);
    return 3;
}

// Makes the descent's choice for one internal node: the child for the entry and, in slot, the slot
// chosen, where -1 names the first link. Gives noBlock on failure, with cbtwhere 30.
BlockAddress cbtchildchoice(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, int* slot) {
    uint8_t* bytes = cbtpinnode(handle, node, 30);
    if (bytes == nullptr) {
        return noBlock;
    }
    if (nodeIsLeaf(bytes)) {
        blkrelease(handle->file->blockFile, bytes);
        cbtfail(20, 30);
        return noBlock;
    }
    int index = 0;
    if (cbtnodesearch(handle, entry, bytes, &index) != 0) {
        --index;
    }
    // The child is read before the unpin, since the buffer may not be used after it.
    const BlockAddress child = nodeChild(bytes, index);
    if (cbtunpin(handle, bytes, 30) != 1) {
        return noBlock;
    }
    if (!cbtlinkvalid(handle->file, child)) {
        cbtfail(20, 30);
        return noBlock;
    }
    *slot = index;
    return child;
}

// Follows first links from block until a node whose first link is the leaf marker, bounded by the
// same depth limit as the descent.
int cbtleftmostleaf(CbtHandle* handle, BlockAddress block, BlockAddress* leaf) {
    const uint32_t limit = depthLimit(handle->file);
    for (uint32_t depth = 1;; ++depth) {
        if (depth > limit) {
            return cbtfail(20, 31);
        }
        uint8_t* node = cbtpinnode(handle, block, 31);
        if (node == nullptr) {
            return -1;
        }
        const uint32_t firstLink = nodeFirstLink(node);
        if (cbtunpin(handle, node, 31) != 1) {
            return -1;
        }
        if (firstLink == cbtLeafMarker) {
            *leaf = block;
            return 1;
        }
        block = firstLink;
    }
}

int cbtsmallestcompare(CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int* result) {
    // An internal node with count -1 has no children, and the entry counts as smaller than its
    // subtree.
    if (nodeCount(node) == -1) {
        *result = -1;
        return 1;
    }
    BlockAddress leaf = 0;
    if (cbtleftmostleaf(handle, nodeFirstLink(node), &leaf) != 1) {
        return -1;
    }
    uint8_t* bytes = cbtpinnode(handle, leaf, 31);
    if (bytes == nullptr) {
        return -1;
    }
    // The leftmost leaf of a non-empty subtree must hold an entry; an empty one is treated as
    // damage, error 20.
    if (nodeCount(bytes) < 1) {
        blkrelease(handle->file->blockFile, bytes);
        return cbtfail(20, 31);
    }
    *result = cbtentrycompare(handle, entry.key, entry.keyLength, entry.data, slotKey(bytes, 0),
                              slotKeyLength(bytes, 0), slotData(bytes, 0));
    return cbtunpin(handle, bytes, 31);
}

// Compares keys only; the data values play no part.
int cbtkeyequalslot(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot) {
    return handle->compare(entry.key, entry.keyLength, slotKey(node, slot), slotKeyLength(node, slot)) == 0
               ? 1
               : 0;
}

int cbtkeyequalslots(const CbtHandle* handle, const uint8_t* node1, int slot1, const uint8_t* node2,
                     int slot2) {
    return handle->compare(slotKey(node1, slot1), slotKeyLength(node1, slot1), slotKey(node2, slot2),
                           slotKeyLength(node2, slot2)) == 0
               ? 1
               : 0;
}

// An equal key is looked for at index first and then at index - 1, and the offset of the first one
// found is returned, so a new entry can use that key's bytes instead of its own.
int cbtshareable(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int index,
                 uint16_t* keyOffset) {
    const int count = nodeCount(node);
    if (index >= 0 && index < count && cbtkeyequalslot(handle, entry, node, index) == 1) {
        *keyOffset = slotKeyOffset(node, index);
        return 1;
    }
    if (index > 0 && index - 1 < count && cbtkeyequalslot(handle, entry, node, index - 1) == 1) {
        *keyOffset = slotKeyOffset(node, index - 1);
        return 1;
    }
    return 0;
}

// With flag 0 an equal key at the insertion point or just before it counts as a duplicate; any
// other flag lets equal keys in. Only these two slots of this node are looked at.
int cbtisduplicate(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int index) {
    if (entry.flag != 0) {
        return 0;
    }
    const int count = nodeCount(node);
    if (index >= 0 && index < count && cbtkeyequalslot(handle, entry, node, index) == 1) {
        return 1;
    }
    return index > 0 && index - 1 < count && cbtkeyequalslot(handle, entry, node, index - 1) == 1 ? 1 : 0;
}
