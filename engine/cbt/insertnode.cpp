// Putting one entry into one node: straight in when it fits, else after passing entries to the right
// sibling, then to the left sibling (both only under the same parent), else by a split that adds a
// new right sibling, the split point chosen by the bytes the two halves will take.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

// cbtinsertnode calls in progress. A split inserts the entry again into one of the two halves, which
// may split again while the entry still does not fit. Insertions nest only through these splits (the
// level above is repaired after the insertion below has returned), and every nested split works on a
// node holding fewer slots than the one before, so a sound tree never nests deeper than a node has
// slots, plus the first insertion and the empty node that takes any entry. Anything deeper comes from
// a damaged node whose sizes do not add up, and ends as a damaged tree rather than growing the file.
int insertionsInProgress = 0;

int insertionLimit(uint16_t blockSize) {
    const int mostSlots = (blockSize - cbtNodeHeaderBytes) / 8;
    return mostSlots + 2;
}

struct InsertionDepth {
    InsertionDepth() { ++insertionsInProgress; }
    ~InsertionDepth() { --insertionsInProgress; }
    InsertionDepth(const InsertionDepth&) = delete;
    InsertionDepth& operator=(const InsertionDepth&) = delete;
};

// The insertion slot of the entry in a pinned node: the in-node search, and in an internal node where
// it gives slot 0, -1 when the entry is smaller than everything below the leftmost child. Gives the
// search result (0 = the entry is present) and the smallest-entry comparison (0 = it is the smallest
// entry below the node). 1 or -1.
int insertionSlot(CbtHandle* handle, const CbtEntry& entry, const uint8_t* node, int* slot, int* found,
                  int* smallest) {
    *found = cbtnodesearch(handle, entry, node, slot);
    *smallest = 1;
    if (!nodeIsLeaf(node) && *slot == 0) {
        if (cbtsmallestcompare(handle, entry, node, smallest) != 1) {
            return -1;
        }
        if (*smallest < 0) {
            *slot = -1;
        }
    }
    return 1;
}

// The slot of the internal node whose child is `child`, or -1. The slots are stepped through by
// address (the child link at byte 8 of each, as slotChild reads it): this runs on every shift.
int slotOfChild(const uint8_t* node, BlockAddress child) {
    const int count = nodeCount(node);
    const int size = nodeSlotBytes(node);
    const uint8_t* at = node + cbtNodeHeaderBytes;
    for (int slot = 0; slot < count; ++slot, at += size) {
        if (loadU32(at + 8) == child) {
            return slot;
        }
    }
    return -1;
}

// Drops the parent's slot for `child`, whose first entry changed or which came out of a shift. The
// slot is looked up by its child: a repair run inserts into one node several times with the parent
// slot of the descent, and an earlier shift of the run may have shortened the parent. Nothing is
// dropped when no slot has that child. 1 or -1 (cbterr 6, 8 or 20, cbtwhere = where).
int dropSeparator(CbtHandle* handle, BlockAddress parent, BlockAddress child, int16_t where) {
    uint8_t* node = cbtpinupdate(handle, parent, where);
    if (node == nullptr) {
        return -1;
    }
    if (const int slot = slotOfChild(node, child); slot >= 0) {
        cbtslotremove(node, slot);
        return cbtputnode(handle, node, where);
    }
    return cbtunpin(handle, node, where);
}

// After a shift between a leaf and a sibling under the same parent, the separator of the leaf whose
// first entry changed (`child`, pinned in childNode): dropped from the parent, as dropSeparator does,
// and put back at once when alone(parentNode, count) finds that the repair the level above makes
// next (cbtfixseparators on the parent with the descent's child slot) inserts this one separator
// and no other. That repair inserts slot 0 of the child, with the child as its own child, where the
// in-node search puts it; here that is done only when it puts it after the first slot with room for
// it, so that the repair would neither compare it with the smallest entry below the parent nor shift
// or split the parent. The bytes are those of the drop and the repair; what the repair would pin and
// walk is left out. cbtShiftRepaired when the separator was put back, cbtShiftStored when it was only
// dropped (the level above repairs it), or -1 (cbterr 6, 8 or 20, cbtwhere = where; or cbterr 20
// and cbtwhere 21 for a parent whose sizes do not add up).
template <typename Alone>
int replaceSeparator(CbtHandle* handle, BlockAddress parent, int16_t where, BlockAddress child,
                     const uint8_t* childNode, Alone alone) {
    uint8_t* parentNode = cbtpinupdate(handle, parent, where);
    if (parentNode == nullptr) {
        return -1;
    }
    const int dropped = slotOfChild(parentNode, child);
    if (dropped < 0) {
        return cbtunpin(handle, parentNode, where) == 1 ? cbtShiftStored : -1;
    }
    // The last slot of an internal node (a shift of the last leaf, as keys arriving in order make)
    // is only counted out while the node is looked at without it: the new separator usually goes
    // back into its place, and its key is then written over the old one (cbtreplacelastslot).
    const int before = nodeCount(parentNode);
    const bool countedOut = !nodeIsLeaf(parentNode) && dropped == before - 1;
    if (countedOut) {
        setNodeCount(parentNode, static_cast<int16_t>(before - 1));
    } else {
        cbtslotremove(parentNode, dropped);
    }
    const int count = nodeCount(parentNode);
    bool replaced = false;
    int insertAt = -1; // the slot the separator goes to when it is not written over the old one
    CbtEntry separator{};
    if (!nodeIsLeaf(parentNode) && parent != child && nodeCount(childNode) >= 1 && alone(parentNode, count)) {
        separator = {slotKey(childNode, 0), slotKeyLength(childNode, 0), slotData(childNode, 0), 1, child};
        int index = 0;
        if (cbtnodesearch(handle, separator, parentNode, &index) != 0 && index >= 1 &&
            cbtnodefits(handle, separator, parentNode, index, 0, count - 1) == 1) {
            replaced = countedOut && index == count && cbtreplacelastslot(handle, separator, parentNode);
            insertAt = replaced ? -1 : index;
        }
    }
    if (countedOut && !replaced) {
        setNodeCount(parentNode, static_cast<int16_t>(before));
        cbtslotremove(parentNode, dropped);
    }
    int result = replaced ? cbtShiftRepaired : cbtShiftStored;
    if (insertAt >= 1) {
        result = cbtslotinsert(handle, separator, parentNode, insertAt) == 1 ? cbtShiftRepaired : -1;
    }
    if (cbtputnode(handle, parentNode, where) != 1) {
        return -1;
    }
    return result;
}

// The first link and the next link of a block of the level being repaired, as that repair reads them:
// false when the block cannot be pinned or its next link is neither 0 nor a block of the file. The
// error triple is left as it was: the repair meets any failure again itself.
bool peekLinks(CbtHandle* handle, BlockAddress block, uint32_t* firstLink, BlockAddress* next) {
    const int16_t error = cbterr;
    const int16_t where = cbtwhere;
    uint8_t* bytes = cbtpin(handle, block, 42);
    if (bytes == nullptr) {
        cbterr = error;
        cbtwhere = where;
        return false;
    }
    *firstLink = nodeFirstLink(bytes);
    *next = nodeNext(bytes);
    if (blkrelease(handle->file->blockFile, bytes) != 1) {
        return false;
    }
    return *next == 0 || cbtlinkvalid(handle->file, *next);
}

// Whether the repair of the parent (child slot parentSlot, parentNode holding count slots once the
// right sibling's slot is dropped) walks the run of the right sibling alone, after a leaf `node` passed
// its last entries to it: the walk starts at the next of the child before parentSlot (the leaf when
// parentSlot is -1), steps over the leaf when it still has its slot, and ends at the next child with
// a separator, or with the parent's last child when the parent has no next node. Every node it visits
// is a leaf, once.
bool rightRunAlone(CbtHandle* handle, const uint8_t* parentNode, int count, BlockAddress parent,
                   int parentSlot, BlockAddress node, const uint8_t* buffer, BlockAddress rightBlock,
                   const uint8_t* right) {
    if (parent == node || node == rightBlock || nodeNext(buffer) != rightBlock) {
        return false;
    }
    int slot = parentSlot - 1 < -1 ? -1 : parentSlot - 1;
    if (slot >= count) {
        return false;
    }
    const BlockAddress before = nodeChild(parentNode, slot);
    const bool beforeIsNode = before == node;
    BlockAddress first = nodeNext(buffer);
    if (!beforeIsNode) {
        uint32_t firstLink = 0;
        if (before == 0 || before == parent || before == rightBlock ||
            !peekLinks(handle, before, &firstLink, &first) || firstLink != cbtLeafMarker) {
            return false;
        }
    }
    ++slot;
    if (slot < count && first == slotChild(parentNode, slot)) {
        if (first != node || beforeIsNode) {
            return false;
        }
        first = nodeNext(buffer);
        ++slot;
    }
    if (first != rightBlock) {
        return false;
    }
    BlockAddress end = 0;
    if (slot < count) {
        end = slotChild(parentNode, slot);
    } else if (nodeNext(parentNode) != 0) {
        return false;
    }
    return end != rightBlock && (end == 0 || cbtlinkvalid(handle->file, end)) && nodeNext(right) == end;
}

// Pins the sibling a shift moves entries into; it must be another node than the two the shift holds
// (the node and its parent) and of the node's kind. A link naming either is damage: entries would be
// moved within one buffer, between overlapping ranges.
uint8_t* pinSibling(CbtHandle* handle, BlockAddress sibling, BlockAddress block, const uint8_t* node,
                    BlockAddress parent, int16_t where) {
    if (sibling == block || sibling == parent) {
        cbtfail(20, where);
        return nullptr;
    }
    uint8_t* bytes = cbtpinupdate(handle, sibling, where);
    if (bytes != nullptr && nodeIsLeaf(bytes) != nodeIsLeaf(node)) {
        blkrelease(handle->file->blockFile, bytes);
        cbtfail(20, where);
        return nullptr;
    }
    return bytes;
}

// Stores the entry at the slot when it has room there: 1 stored, 0 no room, -1 failure.
int storeIfRoom(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot) {
    const int noRoom = cbtnoroom(handle, entry, node, slot);
    if (noRoom != 0) {
        return noRoom == 1 ? 0 : -1;
    }
    if (nodeIsLeaf(node)) {
        return cbtnodeinsert(handle, entry, block, node, slot);
    }
    return cbtslotinsert(handle, entry, node, slot);
}

// Moves the leaf's last entries into its right sibling while they fit there, the entry going into the
// leaf as soon as it has room. Result 1, 4, 5 or -1.
int shiftLeafRight(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot,
                   BlockAddress rightBlock, uint8_t* right) {
    int result = cbtStored;
    for (int last = nodeCount(node) - 1; last >= slot; --last) {
        const CbtEntry moved{slotKey(node, last), slotKeyLength(node, last), slotData(node, last), entry.flag,
                             0};
        const int noRoom = cbtnoroom(handle, moved, right, 0);
        if (noRoom != 0) {
            if (noRoom == -1) {
                return -1;
            }
            break;
        }
        if (cbtnodeinsert(handle, moved, rightBlock, right, 0) != 1) {
            return -1;
        }
        cbtnoderemove(handle, block, node, last);
        result = cbtShifted;
        const int stored = storeIfRoom(handle, entry, block, node, slot);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    if (nodeCount(node) == slot) {
        const int stored = storeIfRoom(handle, entry, rightBlock, right, 0);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    return result;
}

// The same for an internal node: each moved slot's child becomes the sibling's leftmost child. The
// leftmost child itself stays, so the loop ends at slot 0.
int shiftInternalRight(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot,
                       BlockAddress rightBlock, uint8_t* right) {
    int result = cbtStored;
    for (int last = nodeCount(node) - 1; last >= slot && last >= 0; --last) {
        const CbtEntry moved{slotKey(node, last), slotKeyLength(node, last), slotData(node, last), entry.flag,
                             slotChild(node, last)};
        const int noRoom = cbtnoroom(handle, moved, right, -1);
        if (noRoom != 0) {
            if (noRoom == -1) {
                return -1;
            }
            break;
        }
        if (cbtslotinsert(handle, moved, right, -1) != 1) {
            return -1;
        }
        cbtslotremove(node, last);
        result = cbtShifted;
        const int stored = storeIfRoom(handle, entry, block, node, slot);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    if (nodeCount(node) == slot) {
        const int stored = storeIfRoom(handle, entry, rightBlock, right, -1);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    return result;
}

// Moves the leaf's first entries to the end of its left sibling while they fit there. Cursors on a
// moved entry go with it, so that every cursor stays on its entry.
int shiftLeafLeft(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot,
                  BlockAddress leftBlock, uint8_t* left) {
    int result = cbtStored;
    while (slot > 0) {
        const CbtEntry moved{slotKey(node, 0), slotKeyLength(node, 0), slotData(node, 0), 1, 0};
        const int leftCount = nodeCount(left);
        const int noRoom = cbtnoroom(handle, moved, left, leftCount);
        if (noRoom != 0) {
            if (noRoom == -1) {
                return -1;
            }
            break;
        }
        if (cbtnodeinsert(handle, moved, leftBlock, left, leftCount) != 1) {
            return -1;
        }
        cbtcursorsmove(handle->file, block, 0, 0, leftBlock, leftCount);
        cbtnoderemove(handle, block, node, 0);
        result = cbtShifted;
        --slot;
        const int stored = storeIfRoom(handle, entry, block, node, slot);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    if (slot == 0) {
        const int stored = storeIfRoom(handle, entry, leftBlock, left, nodeCount(left));
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    return result;
}

// The same for an internal node: the leftmost child moves to the end of the left sibling with its
// separator, and the child of slot 0 becomes the leftmost child.
int shiftInternalLeft(CbtHandle* handle, const CbtEntry& entry, BlockAddress block, uint8_t* node, int slot,
                      BlockAddress leftBlock, uint8_t* left) {
    int result = cbtStored;
    while (slot >= 0) {
        CbtEntry moved{};
        uint8_t* separatorLeaf = nullptr;
        if (cbtseparatorof(handle, nodeFirstLink(node), entry.flag, 29, &moved, &separatorLeaf) != 1) {
            return -1;
        }
        const int leftCount = nodeCount(left);
        const int noRoom = cbtnoroom(handle, moved, left, leftCount);
        const int inserted = noRoom == 0 ? cbtslotinsert(handle, moved, left, leftCount) : 0;
        if (cbtunpin(handle, separatorLeaf, 29) != 1 || noRoom == -1 || inserted == -1) {
            return -1;
        }
        if (noRoom != 0) {
            break;
        }
        cbtslotremove(node, -1);
        result = cbtShifted;
        --slot;
        const int stored = storeIfRoom(handle, entry, block, node, slot);
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    if (slot == -1) {
        const int stored = storeIfRoom(handle, entry, leftBlock, left, nodeCount(left));
        if (stored != 0) {
            return stored == 1 ? cbtShiftStored : -1;
        }
    }
    return result;
}

} // namespace

int cbtinsertnode(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, BlockAddress parent,
                  int parentSlot) {
    if (insertionsInProgress >= insertionLimit(handle->file->blockSize)) {
        return cbtfail(20, 21);
    }
    const InsertionDepth depth;
    uint8_t* buffer = cbtpinupdate(handle, node, 21);
    if (buffer == nullptr) {
        return -1;
    }
    int slot = 0;
    int found = 0;
    int smallest = 0;
    if (insertionSlot(handle, entry, buffer, &slot, &found, &smallest) != 1) {
        blkrelease(handle->file->blockFile, buffer);
        return -1;
    }
    if (nodeIsLeaf(buffer)) {
        handle->appending = node == handle->file->lastLeaf && slot == nodeCount(buffer);
    }
    if (found == 0 || smallest == 0) {
        blkrelease(handle->file->blockFile, buffer);
        return cbtfail(18, 21);
    }
    if (nodeIsLeaf(buffer) && cbtisduplicate(handle, entry, buffer, slot) == 1) {
        blkrelease(handle->file->blockFile, buffer);
        return cbtfail(17, 21);
    }
    int result = cbtnoroom(handle, entry, buffer, slot);
    if (result == 0) {
        result = cbtnodeinsert(handle, entry, node, buffer, slot);
    } else if (result == 1) {
        result = cbtmakeroom(handle, entry, node, buffer, slot, parent, parentSlot);
    }
    if (blkput(handle->file->blockFile, buffer, 0) != 1 && result != -1) {
        return cbtfail(8, 21);
    }
    return result;
}

int cbtmakeroom(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                BlockAddress parent, int parentSlot) {
    // A separator that a shift of a leaf left missing may be put back at once when it is the only
    // one missing: an outermost insertion into a leaf comes from the descent, whose next step repairs
    // the parent.
    const bool outermostLeaf = insertionsInProgress == 1 && nodeIsLeaf(buffer);
    const int right = cbtshiftright(handle, entry, node, buffer, slot, parent, parentSlot, outermostLeaf);
    if (right == cbtShiftRepaired) {
        return cbtStored;
    }
    if (right == -1 || right == cbtShiftStored) {
        return right;
    }
    const bool repair = outermostLeaf && right == cbtStored;
    const int left = cbtshiftleft(handle, entry, node, buffer, slot, parent, parentSlot, repair);
    if (left == cbtShiftRepaired) {
        return cbtStored;
    }
    if (left == -1 || left == cbtShiftStored) {
        return left;
    }
    // The shifts moved entries away from both ends; after a shift into the left sibling of an
    // internal node the entry may now belong in front of the new leftmost child.
    int found = 0;
    int smallest = 0;
    if (insertionSlot(handle, entry, buffer, &slot, &found, &smallest) != 1) {
        return -1;
    }
    const int noRoom = cbtnoroom(handle, entry, buffer, slot);
    if (noRoom == -1) {
        return -1;
    }
    if (noRoom == 0) {
        if (cbtnodeinsert(handle, entry, node, buffer, slot) != 1) {
            return -1;
        }
        return right == cbtShifted || left == cbtShifted ? cbtShifted : cbtStored;
    }
    return cbtsplit(handle, entry, node, buffer, slot, parent, parentSlot);
}

int cbtshiftright(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                  BlockAddress parent, int parentSlot, bool repair) {
    if (parent == 0) {
        return cbtStored;
    }
    uint8_t* parentNode = cbtpinupdate(handle, parent, 28);
    if (parentNode == nullptr) {
        return -1;
    }
    const int parentCount = nodeCount(parentNode);
    if (cbtunpin(handle, parentNode, 28) != 1) {
        return -1;
    }
    if (parentSlot >= parentCount - 1) {
        return cbtStored;
    }
    const BlockAddress rightBlock = nodeNext(buffer);
    uint8_t* right = pinSibling(handle, rightBlock, node, buffer, parent, 28);
    if (right == nullptr) {
        return -1;
    }
    int result = nodeIsLeaf(buffer)
                     ? shiftLeafRight(handle, entry, node, buffer, slot, rightBlock, right)
                     : shiftInternalRight(handle, entry, node, buffer, slot, rightBlock, right);
    // The sibling's first entry changed: its separator goes, to be made again one level up.
    if (repair && result == cbtShiftStored) {
        result = replaceSeparator(handle, parent, 28, rightBlock, right,
                                  [&](const uint8_t* parentNode, int count) {
                                      return rightRunAlone(handle, parentNode, count, parent, parentSlot,
                                                           node, buffer, rightBlock, right);
                                  });
    } else if ((result == cbtShifted || result == cbtShiftStored) &&
               dropSeparator(handle, parent, rightBlock, 28) != 1) {
        result = -1;
    }
    if (blkput(handle->file->blockFile, right, 0) != 1 && result != -1) {
        return cbtfail(8, 28);
    }
    return result;
}

int cbtshiftleft(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
                 BlockAddress parent, int parentSlot, bool repair) {
    if (parent == 0 || parentSlot < 0) {
        return cbtStored;
    }
    const BlockAddress leftBlock = nodePrevious(buffer);
    uint8_t* left = pinSibling(handle, leftBlock, node, buffer, parent, 29);
    if (left == nullptr) {
        return -1;
    }
    int result = nodeIsLeaf(buffer) ? shiftLeafLeft(handle, entry, node, buffer, slot, leftBlock, left)
                                    : shiftInternalLeft(handle, entry, node, buffer, slot, leftBlock, left);
    // The node's first entry changed: its own separator goes.
    if (repair && result == cbtShiftStored) {
        // The repair walks from the next of the child before parentSlot to the child at parentSlot
        // once the node's slot is gone (or the first child of the parent's next node): the node
        // alone when that child before is the left sibling.
        result =
            replaceSeparator(handle, parent, 29, node, buffer, [&](const uint8_t* parentNode, int count) {
                if (parent == leftBlock || leftBlock == node || parentSlot < 0 || parentSlot - 1 >= count ||
                    nodeChild(parentNode, parentSlot - 1) != leftBlock || nodeNext(left) != node) {
                    return false;
                }
                const BlockAddress end = parentSlot < count ? slotChild(parentNode, parentSlot) : 0;
                return (parentSlot < count ? end != node : nodeNext(parentNode) == 0) &&
                       nodeNext(buffer) == end;
            });
    } else if ((result == cbtShifted || result == cbtShiftStored) &&
               dropSeparator(handle, parent, node, 29) != 1) {
        result = -1;
    }
    if (blkput(handle->file->blockFile, left, 0) != 1 && result != -1) {
        return cbtfail(8, 29);
    }
    return result;
}

int cbtsplit(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, uint8_t* buffer, int slot,
             BlockAddress parent, int parentSlot) {
    const bool leaf = nodeIsLeaf(buffer);
    const int count = nodeCount(buffer);
    const int slotSize = nodeSlotBytes(buffer);
    // The sums are taken in int: with blocks of 16 KB or more, two halves and an entry add up past
    // what 16 bits hold, and a wrapped sum would stop the balance walk too late or never. Below that
    // no sum reaches 32768, and every choice is the one 16-bit sums give.
    const int limit = handle->file->blockSize - cbtNodeHeaderBytes;
    const auto bytes = [&](int first, int last) { return cbtslotbytes(buffer, first, last); };
    const auto sharesEntry = [&](int with) { return cbtentryshares(handle, entry, buffer, with); };
    const auto keyLength = [&](int of) { return static_cast<int>(slotKeyLength(buffer, of)); };
    // What stays on the right of the insertion point: in an internal node the first slot of the new
    // node gives up its slot and key to become the leftmost child.
    const auto rightPart = [&](int from) {
        return leaf ? bytes(from, count - 1) : bytes(from + 1, count - 1);
    };

    const int left0 = bytes(0, slot - 1);
    bool entryMoves = left0 > rightPart(slot);
    int left1 = 0;
    if (!entryMoves) {
        left1 = left0 + slotSize + (slot > 0 && sharesEntry(slot - 1) ? 0 : entry.keyLength);
        entryMoves = left1 >= limit;
    }

    int keep = 0; // slots 0 ... keep - 1 stay in the node
    if (entryMoves) {
        // The entry goes into the new node with the slots from `keep` on; slots join it at its
        // front while that brings the two halves closer.
        // A leaf keeps at least slot 0 and an internal node its leftmost child; a key too long
        // for that was refused on insertion.
        if (slot < (leaf ? 1 : 0)) {
            return cbtfail(20, 21);
        }
        keep = slot;
        int leftBytes = bytes(0, slot - 1);
        const int entryBytes = leaf ? 8 + (slot < count && sharesEntry(slot) ? 0 : entry.keyLength) : 0;
        int rightBytes = bytes(slot, count - 1) + entryBytes;
        while (leftBytes > rightBytes && keep > 1) {
            int add = 0;
            if (leaf) {
                const bool shared =
                    keep == slot ? sharesEntry(keep - 1) : cbtslotsshare(buffer, keep - 1, keep);
                add = 8 + (shared ? 0 : keyLength(keep - 1));
            } else if (keep == slot) {
                // Slot keep - 1 becomes the leftmost child; the entry needs its slot and key.
                add = 12 + (slot == count || !sharesEntry(slot) ? entry.keyLength : 0);
            } else {
                const bool shared =
                    keep + 1 == slot ? sharesEntry(keep) : cbtslotsshare(buffer, keep, keep + 1);
                add = 12 + (shared ? 0 : keyLength(keep));
            }
            const int grown = rightBytes + add;
            if (grown >= limit || std::abs(leftBytes - rightBytes) <= std::abs(leftBytes - grown)) {
                break;
            }
            --keep;
            rightBytes = grown;
            leftBytes = bytes(0, keep - 1);
        }
    } else {
        // The entry stays in the node with the slots before `keep`; slots join it at its end while
        // that brings the two halves closer.
        keep = slot;
        int leftBytes = left1;
        int rightBytes = rightPart(keep);
        while (leftBytes < rightBytes && keep < count) {
            int add = slotSize;
            if (keep >= 0) {
                const bool shared =
                    keep == slot ? sharesEntry(keep) : keep > 0 && cbtslotsshare(buffer, keep - 1, keep);
                add += shared ? 0 : keyLength(keep);
            }
            const int grown = leftBytes + add;
            if (grown >= limit || std::abs(rightBytes - leftBytes) <= std::abs(rightBytes - grown)) {
                break;
            }
            ++keep;
            leftBytes = grown;
            rightBytes = rightPart(keep);
        }
        if (keep >= count) {
            // Nothing would move: the sizes of the node do not add up.
            return cbtfail(20, 21);
        }
    }
    if (cbtnewsibling(handle, node, buffer) != 1 || cbtmovetail(handle, node, count - keep) != 1) {
        return -1;
    }
    const BlockAddress target = entryMoves ? nodeNext(buffer) : node;
    return cbtinsertnode(handle, entry, target, parent, parentSlot) == -1 ? -1 : cbtSplit;
}

int cbtnewsibling(CbtHandle* handle, BlockAddress node, uint8_t* buffer) {
    // The new node goes between the node and its next one, whose previous link it takes over: a next
    // link naming the node itself is damage, found before a block is taken.
    const BlockAddress next = nodeNext(buffer);
    if (next == node) {
        return cbtfail(20, 23);
    }
    BlockAddress sibling = 0;
    uint8_t* bytes = cbtblockalloc(handle, &sibling);
    if (bytes == nullptr) {
        return -1;
    }
    const uint16_t blockSize = handle->file->blockSize;
    if (nodeIsLeaf(buffer)) {
        cbtinitleaf(bytes, node, next, blockSize);
    } else {
        cbtinitinternal(bytes, nodeFirstLink(buffer), node, next, blockSize);
    }
    if (cbtputnode(handle, bytes, 23) != 1) {
        return -1;
    }
    if (next == 0) {
        if (nodeIsLeaf(buffer)) {
            handle->file->lastLeaf = sibling;
        }
    } else if (cbtsetprevlink(handle, next, sibling) != 1) {
        return -1;
    }
    setNodeNext(buffer, sibling);
    return 1;
}

int cbtmovetail(CbtHandle* handle, BlockAddress node, int count) {
    if (count == 0) {
        return 1;
    }
    uint8_t* source = cbtpinupdate(handle, node, 34);
    if (source == nullptr) {
        return -1;
    }
    const BlockAddress siblingBlock = nodeNext(source);
    if (siblingBlock == node) {
        blkrelease(handle->file->blockFile, source);
        return cbtfail(20, 34);
    }
    uint8_t* sibling = cbtpinupdate(handle, siblingBlock, 34);
    if (sibling == nullptr) {
        blkrelease(handle->file->blockFile, source);
        return -1;
    }
    const uint16_t blockSize = handle->file->blockSize;
    const bool leaf = nodeIsLeaf(source);
    const int slots = nodeCount(source);
    const int slotSize = nodeSlotBytes(source);
    // In an internal node the first moved slot gives its child to the sibling as its leftmost child
    // and its key and data are dropped.
    const int copied = leaf ? count : count - 1;
    const int keep = slots - count;
    const int firstCopied = slots - copied;
    const int regionStart = copied > 0 ? slotKeyOffset(source, firstCopied) : blockSize;
    const int regionBytes = blockSize - regionStart;
    const bool siblingEmpty = nodeIsLeaf(sibling) == leaf && nodeCount(sibling) == (leaf ? 0 : -1);
    if (count < 0 || keep < (leaf ? 0 : -1) || !siblingEmpty ||
        cbtNodeHeaderBytes + copied * slotSize + regionBytes > blockSize) {
        blkrelease(handle->file->blockFile, sibling);
        blkrelease(handle->file->blockFile, source);
        return cbtfail(20, 34);
    }

    const int siblingKeys = blockSize - regionBytes;
    std::memcpy(sibling + siblingKeys, source + regionStart, regionBytes);
    setNodeKeyAreaStart(sibling, static_cast<uint16_t>(siblingKeys));
    if (!leaf) {
        setNodeFirstLink(sibling, nodeChild(source, slots - count));
    }
    int position = siblingKeys;
    for (int slot = 0; slot < copied; ++slot) {
        const int from = firstCopied + slot;
        std::memcpy(slotAt(sibling, slot), slotAt(source, from), slotSize);
        if (slot > 0 && cbtslotsshare(source, from - 1, from)) {
            setSlotKeyOffset(sibling, slot, slotKeyOffset(sibling, slot - 1));
        } else {
            setSlotKeyOffset(sibling, slot, static_cast<uint16_t>(position));
            position += slotKeyLength(source, from);
        }
    }
    setNodeCount(sibling, static_cast<int16_t>(copied));

    // The keys that stay move up against the end of the block.
    const int keyAreaStart = nodeKeyAreaStart(source);
    const int remainingEnd =
        keep > 0 ? slotKeyOffset(source, keep - 1) + slotKeyLength(source, keep - 1) : keyAreaStart;
    const int shift = blockSize - remainingEnd;
    std::memmove(source + keyAreaStart + shift, source + keyAreaStart, remainingEnd - keyAreaStart);
    std::memset(source + keyAreaStart, 0, shift);
    setNodeKeyAreaStart(source, static_cast<uint16_t>(keyAreaStart + shift));
    shiftKeyOffsets(source, keep, shift);
    const int firstVacated = keep > 0 ? keep : 0;
    std::memset(slotAt(source, firstVacated), 0, static_cast<size_t>(slots - firstVacated) * slotSize);
    setNodeCount(source, static_cast<int16_t>(keep));
    if (leaf) {
        cbtcursorsmove(handle->file, node, keep, INT_MAX, siblingBlock, -keep);
    }

    const int siblingPut = cbtputnode(handle, sibling, 34);
    const int sourcePut = cbtputnode(handle, source, 34);
    return siblingPut == 1 && sourcePut == 1 ? 1 : -1;
}
