// Node entry storage: putting one entry into a node and taking one out, with the sharing of equal keys
// and the compaction of the key area; the size measures and fit tests; the cursor repair of every
// handle on the file; and the allocation and release of node blocks through the free list.
#include <algorithm>
#include <cstring>

#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

int slotSize(const uint8_t* node) {
    return nodeSlotBytes(node);
}

// Where an entry's key goes when it is put at `slot` of a node with `count` slots: the offset of an
// equal neighbour's key (the slot at the target first, then the one before it), or no sharing.
bool sharedOffset(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot, int count,
                  uint16_t* offset) {
    if (slot < count && cbtentryshares(handle, entry, node, slot)) {
        *offset = slotKeyOffset(node, slot);
        return true;
    }
    if (slot > 0 && cbtentryshares(handle, entry, node, slot - 1)) {
        *offset = slotKeyOffset(node, slot - 1);
        return true;
    }
    return false;
}

// Puts the entry at slot 0 ... count of the node, whose room the caller has tested. A node without
// the room is damaged (its sizes do not add up) and is left unchanged.
int placeEntry(const CbtHandle* handle, const CbtEntry& entry, uint8_t* node, int slot) {
    const uint16_t blockSize = handle->file->blockSize;
    const int count = std::max<int>(nodeCount(node), 0);
    const int size = slotSize(node);
    uint16_t offset = 0;
    const bool shared = sharedOffset(handle, entry, node, slot, count, &offset);
    const int keyBytes = shared ? 0 : entry.keyLength;
    const int keyAreaStart = nodeKeyAreaStart(node);
    if (keyAreaStart - keyBytes < cbtNodeHeaderBytes + (count + 1) * size) {
        return cbtfail(20, 21);
    }
    if (!shared) {
        // The key goes right before the key of the slot it is put in front of; everything below
        // moves down to make the gap.
        const int end = slot == count ? blockSize : slotKeyOffset(node, slot);
        std::memmove(node + keyAreaStart - keyBytes, node + keyAreaStart, end - keyAreaStart);
        if (keyBytes > 0) {
            std::memcpy(node + end - keyBytes, entry.key, keyBytes);
        }
        setNodeKeyAreaStart(node, static_cast<uint16_t>(keyAreaStart - keyBytes));
        shiftKeyOffsets(node, slot, -keyBytes);
        offset = static_cast<uint16_t>(end - keyBytes);
    }
    std::memmove(slotAt(node, slot + 1), slotAt(node, slot), static_cast<size_t>(count - slot) * size);
    setSlotKeyOffset(node, slot, offset);
    setSlotKeyLength(node, slot, entry.keyLength);
    setSlotData(node, slot, entry.data);
    if (!nodeIsLeaf(node)) {
        setSlotChild(node, slot, entry.child);
    }
    setNodeCount(node, static_cast<int16_t>(count + 1));
    return 1;
}

} // namespace

bool cbtslotsshare(const uint8_t* node, int slot1, int slot2) {
    return slotKeyOffset(node, slot1) == slotKeyOffset(node, slot2) &&
           slotKeyLength(node, slot1) == slotKeyLength(node, slot2);
}

bool cbtentryshares(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot) {
    return entry.keyLength == slotKeyLength(node, slot) && cbtkeyequalslot(handle, entry, node, slot) == 1;
}

bool cbtslotsequal(const CbtHandle* handle, const uint8_t* node1, int slot1, const uint8_t* node2,
                   int slot2) {
    return slotKeyLength(node1, slot1) == slotKeyLength(node2, slot2) &&
           cbtkeyequalslots(handle, node1, slot1, node2, slot2) == 1;
}

bool cbtnodelayout(const uint8_t* node, uint16_t blockSize) {
    const int count = nodeCount(node);
    int position = nodeKeyAreaStart(node);
    if (count > 0) {
        const int size = slotSize(node);
        // Each slot against the one before it: the same offset and length (the same four bytes,
        // compared as one raw word) share its key; any other key begins where the keys before it end.
        const uint8_t* slot = node + cbtNodeHeaderBytes;
        uint32_t previous;
        std::memcpy(&previous, slot, sizeof previous);
        if (slotField16(slot) != position) {
            return false;
        }
        position += slotField16(slot + 2);
        for (int i = 1; i < count; ++i) {
            slot += size;
            uint32_t fields;
            std::memcpy(&fields, slot, sizeof fields);
            if (fields == previous) {
                continue;
            }
            if (slotField16(slot) != position) {
                return false;
            }
            position += slotField16(slot + 2);
            previous = fields;
        }
    }
    return position == blockSize;
}

bool cbtnodechildren(const uint8_t* node) {
    if (nodeIsLeaf(node)) {
        return true;
    }
    const int count = nodeCount(node);
    const uint8_t* slot = node + cbtNodeHeaderBytes;
    for (int i = 0; i < count; ++i, slot += cbtInternalSlotBytes) {
        const BlockAddress child = loadU32(slot + 8);
        if (child == 0 || child == cbtLeafMarker) {
            return false;
        }
    }
    return true;
}

int cbtputnode(const CbtHandle* handle, uint8_t* node, int16_t where) {
    if (blkput(handle->file->blockFile, node, 0) != 1) {
        return cbtfail(8, where);
    }
    return 1;
}

int cbtseparatorof(CbtHandle* handle, BlockAddress subtree, int16_t flag, int16_t where, CbtEntry* separator,
                   uint8_t** leaf) {
    BlockAddress leafBlock = 0;
    if (cbtleftmostleaf(handle, subtree, &leafBlock) != 1) {
        return -1;
    }
    uint8_t* bytes = cbtpinupdate(handle, leafBlock, where);
    if (bytes == nullptr) {
        return -1;
    }
    if (!nodeIsLeaf(bytes) || nodeCount(bytes) < 1) {
        blkrelease(handle->file->blockFile, bytes);
        return cbtfail(20, where);
    }
    *separator = CbtEntry{slotKey(bytes, 0), slotKeyLength(bytes, 0), slotData(bytes, 0), flag, subtree};
    *leaf = bytes;
    return 1;
}

int cbtslotinsert(CbtHandle* handle, const CbtEntry& entry, uint8_t* node, int slot) {
    if (nodeIsLeaf(node) || slot >= 0) {
        return placeEntry(handle, entry, node, slot);
    }
    if (nodeCount(node) < 0) {
        setNodeFirstLink(node, entry.child);
        setNodeCount(node, 0);
        return 1;
    }
    // The entry's child goes in front of the old leftmost child, which now needs a slot with its
    // separator.
    CbtEntry separator{};
    uint8_t* leaf = nullptr;
    if (cbtseparatorof(handle, nodeFirstLink(node), entry.flag, 21, &separator, &leaf) != 1) {
        return -1;
    }
    const BlockAddress oldFirst = nodeFirstLink(node);
    setNodeFirstLink(node, entry.child);
    int result = placeEntry(handle, separator, node, 0);
    if (result != 1) {
        setNodeFirstLink(node, oldFirst);
    }
    if (cbtunpin(handle, leaf, 21) != 1) {
        result = -1;
    }
    return result;
}

void cbtslotremove(uint8_t* node, int slot) {
    const int count = nodeCount(node);
    if (!nodeIsLeaf(node) && slot < 0) {
        if (count == 0) {
            setNodeCount(node, -1);
            return;
        }
        if (count < 0) {
            return;
        }
        setNodeFirstLink(node, slotChild(node, 0));
        slot = 0;
    }
    if (count < 1 || slot < 0 || slot >= count) {
        return;
    }
    const int size = slotSize(node);
    const bool shared = (slot > 0 && cbtslotsshare(node, slot - 1, slot)) ||
                        (slot < count - 1 && cbtslotsshare(node, slot, slot + 1));
    const int offset = slotKeyOffset(node, slot);
    const int length = slotKeyLength(node, slot);
    std::memmove(slotAt(node, slot), slotAt(node, slot + 1), static_cast<size_t>(count - 1 - slot) * size);
    std::memset(slotAt(node, count - 1), 0, size);
    setNodeCount(node, static_cast<int16_t>(count - 1));
    if (shared || length == 0) {
        return;
    }
    // The keys in front of the removed one move up over it; the bytes left behind become zero.
    const int keyAreaStart = nodeKeyAreaStart(node);
    std::memmove(node + keyAreaStart + length, node + keyAreaStart, offset - keyAreaStart);
    std::memset(node + keyAreaStart, 0, length);
    setNodeKeyAreaStart(node, static_cast<uint16_t>(keyAreaStart + length));
    shiftKeyOffsets(node, slot, length);
}

bool cbtreplacelastslot(const CbtHandle* handle, const CbtEntry& entry, uint8_t* node) {
    const int slot = nodeCount(node);
    if (nodeIsLeaf(node) || slot < 0) {
        return false;
    }
    const int blockSize = handle->file->blockSize;
    const int keyAreaStart = nodeKeyAreaStart(node);
    const int oldOffset = slotKeyOffset(node, slot);
    const int oldLength = slotKeyLength(node, slot);
    const int newLength = entry.keyLength;
    if (oldLength == 0 || newLength == 0 || oldOffset + oldLength != blockSize || oldOffset < keyAreaStart ||
        (slot > 0 &&
         (cbtslotsshare(node, slot - 1, slot) || cbtentryshares(handle, entry, node, slot - 1)))) {
        return false;
    }
    // The removal moves the keys of the slots before up over the old key and zeroes the bytes it
    // leaves; the insertion moves them down again in front of the new key, which ends the block.
    const int shift = oldLength - newLength;
    if (keyAreaStart + shift < cbtNodeHeaderBytes + (slot + 1) * slotSize(node)) {
        return false;
    }
    if (shift != 0) {
        std::memmove(node + keyAreaStart + shift, node + keyAreaStart,
                     static_cast<size_t>(oldOffset - keyAreaStart));
        if (shift > 0) {
            std::memset(node + keyAreaStart, 0, static_cast<size_t>(shift));
        }
        setNodeKeyAreaStart(node, static_cast<uint16_t>(keyAreaStart + shift));
        shiftKeyOffsets(node, slot, shift);
    }
    std::memcpy(node + blockSize - newLength, entry.key, static_cast<size_t>(newLength));
    setSlotKeyOffset(node, slot, static_cast<uint16_t>(blockSize - newLength));
    setSlotKeyLength(node, slot, entry.keyLength);
    setSlotData(node, slot, entry.data);
    setSlotChild(node, slot, entry.child);
    setNodeCount(node, static_cast<int16_t>(slot + 1));
    return true;
}

int cbtnodeinsert(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot) {
    const int result = cbtslotinsert(handle, entry, node, slot);
    if (result == 1 && nodeIsLeaf(node)) {
        cbtcursorsinsert(handle->file, block, slot);
    }
    return result;
}

void cbtnoderemove(CbtHandle* handle, BlockAddress block, uint8_t* node, int slot) {
    cbtslotremove(node, slot);
    if (nodeIsLeaf(node)) {
        cbtcursorsremove(handle->file, block, slot, nodeCount(node), nodeNext(node));
    }
}

int cbtnodefits(const CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot, int first,
                int last) {
    const int free = handle->file->blockSize - cbtNodeHeaderBytes - cbtslotbytes(node, first, last);
    int need = slotSize(node) + entry.keyLength;
    if (first <= last && first <= slot && slot <= last + 1 &&
        ((slot > first && cbtentryshares(handle, entry, node, slot - 1)) ||
         (slot <= last && cbtentryshares(handle, entry, node, slot)))) {
        need = slotSize(node);
    }
    return free >= need ? 1 : 0;
}

int cbtnoroom(CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int slot) {
    const int count = nodeCount(node);
    const bool leaf = nodeIsLeaf(node);
    if ((leaf && count == 0) || (!leaf && count == -1)) {
        return 0;
    }
    if (leaf || slot >= 0) {
        return cbtnodefits(handle, entry, node, slot, 0, count - 1) == 1 ? 0 : 1;
    }
    // Slot -1 stores no key, but the old leftmost child moves to slot 0 with its separator.
    CbtEntry separator{};
    uint8_t* separatorLeaf = nullptr;
    if (cbtseparatorof(handle, nodeFirstLink(node), entry.flag, 21, &separator, &separatorLeaf) != 1) {
        return -1;
    }
    const int fits = cbtnodefits(handle, separator, node, 0, 0, count - 1);
    if (cbtunpin(handle, separatorLeaf, 21) != 1) {
        return -1;
    }
    return fits == 1 ? 0 : 1;
}

uint16_t cbtnodeused(const CbtHandle* handle, const uint8_t* node) {
    const int count = std::max<int>(nodeCount(node), 0);
    return static_cast<uint16_t>(cbtNodeHeaderBytes + count * slotSize(node) +
                                 (handle->file->blockSize - nodeKeyAreaStart(node)));
}

uint16_t cbtnodefree(const CbtHandle* handle, const uint8_t* node) {
    return static_cast<uint16_t>(handle->file->blockSize - cbtnodeused(handle, node));
}

int cbtslotbytes(const uint8_t* node, int first, int last) {
    first = std::max(first, 0);
    if (first > last) {
        return 0;
    }
    return (last - first + 1) * slotSize(node) +
           (slotKeyOffset(node, last) + slotKeyLength(node, last) - slotKeyOffset(node, first));
}

void cbtcursorsinsert(const CbtFile* file, BlockAddress block, int slot) {
    for (CbtHandle* handle = cbtstate.handles; handle != nullptr; handle = handle->next) {
        if (handle->file == file && handle->cursorState == cbtOnEntry && handle->cursorBlock == block &&
            handle->cursorSlot >= slot) {
            ++handle->cursorSlot;
        }
    }
}

void cbtcursorsremove(const CbtFile* file, BlockAddress block, int slot, int count, BlockAddress next) {
    for (CbtHandle* handle = cbtstate.handles; handle != nullptr; handle = handle->next) {
        if (handle->file != file || handle->cursorState != cbtOnEntry || handle->cursorBlock != block) {
            continue;
        }
        if (handle->cursorSlot > slot) {
            --handle->cursorSlot;
        }
        if (handle->cursorSlot == count) {
            if (next != 0) {
                handle->cursorBlock = next;
                handle->cursorSlot = 0;
            } else {
                handle->cursorState = cbtAfterLast;
                handle->cursorBlock = noBlock;
                handle->cursorSlot = -1;
            }
        }
    }
}

void cbtcursorsmove(const CbtFile* file, BlockAddress block, int first, int last, BlockAddress to,
                    int shift) {
    for (CbtHandle* handle = cbtstate.handles; handle != nullptr; handle = handle->next) {
        if (handle->file == file && handle->cursorState == cbtOnEntry && handle->cursorBlock == block &&
            handle->cursorSlot >= first && handle->cursorSlot <= last) {
            handle->cursorBlock = to;
            handle->cursorSlot = static_cast<int16_t>(handle->cursorSlot + shift);
        }
    }
}

uint8_t* cbtblockalloc(CbtHandle* handle, BlockAddress* block) {
    CbtFile* file = handle->file;
    if (file->freeList != 0) {
        const BlockAddress head = file->freeList;
        uint8_t* bytes = cbtpin(handle, head, 23);
        if (bytes == nullptr) {
            return nullptr;
        }
        // A free block reads 0 in its first link; anything else is a live node that a damaged list
        // would hand out a second time.
        if (nodeFirstLink(bytes) != 0) {
            blkrelease(file->blockFile, bytes);
            cbtfail(20, 23);
            return nullptr;
        }
        file->freeList = loadU32(bytes + 4);
        ++cbtcallallocations;
        *block = head;
        return bytes;
    }
    // The file grows at its end, one block at a time, and only while the new block ends within the
    // 32-bit file offsets: beyond them the tree file is full. The number is taken in 64 bits, so that
    // it cannot wrap to the header block.
    BlockFile* blockFile = file->blockFile;
    const uint64_t next = uint64_t{file->highestBlock} + 1;
    if ((next + 1) * static_cast<uint64_t>(blockFile->blockSize) > blkAddressableBytes) {
        cbtfail(7, 23);
        return nullptr;
    }
    const auto number = static_cast<BlockAddress>(next);
    uint8_t* bytes = blknew(blockFile, number);
    if (bytes == nullptr) {
        cbtfail(7, 23);
        return nullptr;
    }
    // The file grows by the zero block at once, so that the block exists on disk before any node
    // or header refers to it. Only a block that reached the file counts: after a failed write the
    // buffer is dropped, and the highest block stays where the file ends.
    if (blkwrite(blockFile->descriptor, number, blockFile->blockSize, bytes) != 1) {
        blkdiscard(blockFile, bytes);
        cbtfail(8, 23);
        return nullptr;
    }
    file->highestBlock = number;
    // The header needs the live highest block from now on.
    file->highestFromLength = false;
    ++cbtcallallocations;
    *block = number;
    return bytes;
}

int cbtblockfree(CbtHandle* handle, BlockAddress block, uint8_t* node) {
    CbtFile* file = handle->file;
    const BlockAddress previous = nodePrevious(node);
    const BlockAddress next = nodeNext(node);
    // Its neighbours are relinked around it: a link naming the node itself would relink the node.
    if (previous == block || next == block) {
        return cbtfail(20, previous == block ? 32 : 33);
    }
    if (nodeIsLeaf(node)) {
        if (previous == 0) {
            file->firstLeaf = next;
        }
        if (next == 0) {
            file->lastLeaf = previous;
        }
    }
    if (previous != 0 && cbtsetnextlink(handle, previous, next) != 1) {
        return -1;
    }
    if (next != 0 && cbtsetprevlink(handle, next, previous) != 1) {
        return -1;
    }
    storeU32(node + 4, file->freeList);
    storeU32(node, 0);
    cbtforgetchecks(handle, node);
    file->freeList = block;
    return 1;
}
