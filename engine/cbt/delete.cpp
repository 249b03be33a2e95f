// Deletion: the entry leaves its leaf; an emptied leaf is freed at once; a node left under the merge
// threshold is merged into its left neighbour (or takes in its right one) under the same parent when
// the two fit together within the threshold. On the way back up every parent drops the slots of freed
// children, and a root left with only its leftmost child gives way to that child.
#include <climits>
#include <cstring>

#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

// One level of the descent from internal node `node` (at `depth`, the root being 1).
int descendDelete(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, BlockAddress parent,
                  int parentSlot, int depth) {
    int slot = 0;
    const BlockAddress child = cbtchildchoice(handle, entry, node, &slot);
    if (child == noBlock) {
        return -1;
    }
    const int childIsLeaf = cbtdescentnode(handle, child, depth + 1, 27);
    if (childIsLeaf == -1) {
        return -1;
    }
    const int result = childIsLeaf == 1 ? cbtdeleteleaf(handle, entry, child, node, slot)
                                        : descendDelete(handle, entry, child, node, slot, depth + 1);
    if (result == cbtFreed) {
        return cbtpruneparent(handle, node, slot, parent, parentSlot);
    }
    return result;
}

// Whether a node (by number) has been freed: a free block reads 0 in its first link.
int isFreed(CbtHandle* handle, BlockAddress node, bool* freed) {
    uint32_t firstLink = 0;
    if (cbtreadfirstlink(handle, node, &firstLink) != 1) {
        return -1;
    }
    *freed = firstLink == 0;
    return 1;
}

} // namespace

uint16_t cbtmergethreshold(uint16_t blockSize) {
    // Taken in 32 bits: 3 x (block size - 16) passes 65535 from blocks of 21,862 bytes on, where a
    // 16-bit product would wrap to a small threshold; below that the result is the 16-bit one.
    return static_cast<uint16_t>(3 * (static_cast<uint32_t>(blockSize) - cbtNodeHeaderBytes) / 4);
}

int cbtdelete(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data) {
    cbtop = 15;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    const CbtEntry entry{key, keyLength, data, 0, 0};
    if (handle->file->root == 0) {
        return cbtfail(19, 25);
    }
    return cbtdeletedescend(handle, entry);
}

int cbtdeletedescend(CbtHandle* handle, const CbtEntry& entry) {
    const BlockAddress root = handle->file->root;
    const int rootIsLeaf = cbtdescentnode(handle, root, 1, 26);
    if (rootIsLeaf == -1) {
        return -1;
    }
    const int result = rootIsLeaf == 1 ? cbtdeleteleaf(handle, entry, root, 0, 0)
                                       : descendDelete(handle, entry, root, 0, 0, 1);
    if (result == cbtFreed) {
        return cbtshrinkroot(handle);
    }
    return result;
}

int cbtdeleteleaf(CbtHandle* handle, const CbtEntry& entry, BlockAddress leaf, BlockAddress parent,
                  int parentSlot) {
    uint8_t* node = cbtpinupdate(handle, leaf, 27);
    if (node == nullptr) {
        return -1;
    }
    int slot = 0;
    if (!nodeIsLeaf(node) || cbtnodesearch(handle, entry, node, &slot) != 0) {
        const int error = nodeIsLeaf(node) ? 21 : 20;
        blkrelease(handle->file->blockFile, node);
        return cbtfail(error, 27);
    }
    int result = 1;
    const bool last = nodeCount(node) == 1;
    cbtnoderemove(handle, leaf, node, slot);
    if (last) {
        if (cbtblockfree(handle, leaf, node) != 1) {
            blkput(handle->file->blockFile, node, 0);
            return -1;
        }
        result = cbtFreed;
    } else if (cbtnodeused(handle, node) < cbtmergethreshold(handle->file->blockSize)) {
        const int underflow = cbtunderflow(handle, parent, parentSlot);
        if (underflow == -1 || underflow == cbtFreed) {
            result = underflow;
        }
    }
    if (blkput(handle->file->blockFile, node, 0) != 1 && result != -1) {
        return cbtfail(8, 27);
    }
    return result;
}

int cbtunderflow(CbtHandle* handle, BlockAddress parent, int slot) {
    if (parent == 0) {
        return 1;
    }
    uint8_t* node = cbtpinupdate(handle, parent, 46);
    if (node == nullptr) {
        return -1;
    }
    const int count = nodeCount(node);
    if (nodeIsLeaf(node) || slot < -1 || slot >= count) {
        blkrelease(handle->file->blockFile, node);
        return cbtfail(20, 46);
    }
    const auto fail = [&]() {
        blkrelease(handle->file->blockFile, node);
        return -1;
    };
    // The children a merge pins with the parent still pinned here: a child naming the parent, or two
    // neighbours naming one node, is damage.
    const auto distinctChildren = [&](BlockAddress left, BlockAddress right) {
        return left != parent && right != parent && left != right;
    };
    int mergedLeft = 1;
    int mergedRight = 1;
    BlockAddress base = nodeFirstLink(node);
    if (slot >= 0) {
        // Merge into the left neighbour first; a node that cannot is not tried against its right
        // neighbour.
        const BlockAddress left = nodeChild(node, slot - 1);
        const BlockAddress shrunk = slotChild(node, slot);
        if (!distinctChildren(left, shrunk)) {
            blkrelease(handle->file->blockFile, node);
            return cbtfail(20, 46);
        }
        bool freed = false;
        if (isFreed(handle, shrunk, &freed) != 1) {
            return fail();
        }
        if (!freed) {
            mergedLeft = cbttrymerge(handle, left, shrunk);
            if (mergedLeft == -1) {
                return fail();
            }
            if (mergedLeft == 1) {
                return cbtunpin(handle, node, 46);
            }
        }
        base = left;
    }
    if (slot < count - 1) {
        bool freed = false;
        if (isFreed(handle, base, &freed) != 1) {
            return fail();
        }
        if (!freed) {
            if (!distinctChildren(base, slotChild(node, slot + 1))) {
                blkrelease(handle->file->blockFile, node);
                return cbtfail(20, 46);
            }
            mergedRight = cbttrymerge(handle, base, slotChild(node, slot + 1));
            if (mergedRight == -1) {
                return fail();
            }
        }
    }
    if (cbtunpin(handle, node, 46) != 1) {
        return -1;
    }
    return mergedLeft == cbtFreed || mergedRight == cbtFreed ? cbtFreed : 1;
}

int cbttrymerge(CbtHandle* handle, BlockAddress left, BlockAddress right) {
    uint32_t leftFirst = 0;
    int16_t leftCount = 0;
    if (cbtreadfirstlink(handle, left, &leftFirst) != 1 || cbtreadcount(handle, left, &leftCount) != 1) {
        return -1;
    }
    if (leftFirst != cbtLeafMarker && leftCount == 0) {
        int16_t rightCount = 0;
        if (cbtreadcount(handle, right, &rightCount) != 1) {
            return -1;
        }
        if (rightCount == 0) {
            return cbtmerge(handle, left, right) == 1 ? cbtFreed : -1;
        }
    }
    uint8_t* leftNode = cbtpinupdate(handle, left, 45);
    if (leftNode == nullptr) {
        return -1;
    }
    uint8_t* rightNode = cbtpinupdate(handle, right, 45);
    if (rightNode == nullptr) {
        blkrelease(handle->file->blockFile, leftNode);
        return -1;
    }
    const auto releaseBoth = [&]() {
        const int rightReleased = cbtunpin(handle, rightNode, 45);
        const int leftReleased = cbtunpin(handle, leftNode, 45);
        return rightReleased == 1 && leftReleased == 1 ? 1 : -1;
    };
    const int lCount = nodeCount(leftNode);
    const int rCount = nodeCount(rightNode);
    if (nodeIsLeaf(leftNode) != nodeIsLeaf(rightNode) || lCount < 0 || rCount < 0) {
        releaseBoth();
        return cbtfail(20, 45);
    }
    int adjust = 0;
    if (nodeIsLeaf(leftNode)) {
        // The right node's first key is not stored again when it equals the left node's last key.
        if (lCount > 0 && rCount > 0 && cbtslotsequal(handle, leftNode, lCount - 1, rightNode, 0)) {
            adjust = -slotKeyLength(rightNode, 0);
        }
    } else {
        // The right node's leftmost child needs a slot with its separator in the merged node.
        CbtEntry separator{};
        uint8_t* separatorLeaf = nullptr;
        if (cbtseparatorof(handle, nodeFirstLink(rightNode), 1, 31, &separator, &separatorLeaf) != 1) {
            releaseBoth();
            return -1;
        }
        const int keyLength = separator.keyLength;
        const bool sharesLeft = lCount > 0 && cbtentryshares(handle, separator, leftNode, lCount - 1);
        const bool sharesRight = rCount > 0 && cbtentryshares(handle, separator, rightNode, 0);
        if (sharesLeft && sharesRight) {
            adjust = 12 - keyLength;
        } else if (sharesLeft || sharesRight) {
            adjust = 12;
        } else {
            adjust = 12 + keyLength;
        }
        if (cbtunpin(handle, separatorLeaf, 31) != 1) {
            releaseBoth();
            return -1;
        }
    }
    // In int: two nodes of large blocks add up past what 16 bits hold.
    const int size = cbtslotbytes(leftNode, 0, lCount - 1) + cbtslotbytes(rightNode, 0, rCount - 1) + adjust +
                     cbtNodeHeaderBytes;
    if (releaseBoth() != 1) {
        return -1;
    }
    if (size < cbtmergethreshold(handle->file->blockSize)) {
        return cbtmerge(handle, left, right) == 1 ? cbtFreed : -1;
    }
    return 1;
}

int cbtmerge(CbtHandle* handle, BlockAddress expectedLeft, BlockAddress node) {
    const CbtFile* file = handle->file;
    const uint16_t blockSize = file->blockSize;
    uint8_t* right = cbtpinupdate(handle, node, 47);
    if (right == nullptr) {
        return -1;
    }
    // The node's previous link leads to the node it merges into: the child before it under the
    // parent, which the caller has found to be neither the node nor the parent. Another block there
    // could be the node itself or a node the caller holds, and the keys would move within one buffer.
    const BlockAddress leftBlock = nodePrevious(right);
    if (leftBlock != expectedLeft || leftBlock == node) {
        blkrelease(file->blockFile, right);
        return cbtfail(20, 35);
    }
    uint8_t* left = cbtpinupdate(handle, leftBlock, 35);
    if (left == nullptr) {
        blkrelease(file->blockFile, right);
        return -1;
    }
    const auto fail = [&](int16_t error) {
        blkrelease(file->blockFile, left);
        blkrelease(file->blockFile, right);
        return error == 0 ? -1 : cbtfail(error, 35);
    };
    const bool leaf = nodeIsLeaf(right);
    if (nodeIsLeaf(left) != leaf || nodeCount(left) < 0 || nodeCount(right) < 0) {
        return fail(20);
    }
    const int leftCountBefore = nodeCount(left);
    if (!leaf) {
        // The right node's leftmost child joins the left node with its separator first.
        CbtEntry separator{};
        uint8_t* separatorLeaf = nullptr;
        if (cbtseparatorof(handle, nodeFirstLink(right), 1, 35, &separator, &separatorLeaf) != 1) {
            return fail(0);
        }
        const int inserted = cbtslotinsert(handle, separator, left, nodeCount(left));
        if (cbtunpin(handle, separatorLeaf, 35) != 1 || inserted != 1) {
            return fail(0);
        }
    }
    const int leftCount = nodeCount(left);
    const int rightCount = nodeCount(right);
    const int slotSize = nodeSlotBytes(right);
    if (rightCount > 0) {
        // The right node's keys go behind the left node's keys, which move down to make room; its
        // first key is shared instead when it equals the left node's last key.
        const bool shareFirst = leftCount > 0 && cbtslotsequal(handle, left, leftCount - 1, right, 0);
        const int rightKeys = nodeKeyAreaStart(right);
        const int copyStart = rightKeys + (shareFirst ? slotKeyLength(right, 0) : 0);
        const int copyBytes = blockSize - copyStart;
        const int leftKeys = nodeKeyAreaStart(left);
        if (cbtNodeHeaderBytes + (leftCount + rightCount) * slotSize > leftKeys - copyBytes) {
            return fail(20);
        }
        std::memmove(left + leftKeys - copyBytes, left + leftKeys, blockSize - leftKeys);
        shiftKeyOffsets(left, leftCount, -copyBytes);
        std::memcpy(left + blockSize - copyBytes, right + copyStart, copyBytes);
        setNodeKeyAreaStart(left, static_cast<uint16_t>(leftKeys - copyBytes));
        int position = blockSize - copyBytes;
        for (int slot = 0; slot < rightCount; ++slot) {
            const int to = leftCount + slot;
            std::memcpy(slotAt(left, to), slotAt(right, slot), slotSize);
            if (slot == 0 && shareFirst) {
                setSlotKeyOffset(left, to, slotKeyOffset(left, to - 1));
            } else if (slot > 0 && cbtslotsshare(right, slot - 1, slot)) {
                setSlotKeyOffset(left, to, slotKeyOffset(left, to - 1));
            } else {
                setSlotKeyOffset(left, to, static_cast<uint16_t>(position));
                position += slotKeyLength(right, slot);
            }
        }
        setNodeCount(left, static_cast<int16_t>(leftCount + rightCount));
        std::memset(slotAt(right, 0), 0, static_cast<size_t>(rightCount) * slotSize);
        std::memset(right + rightKeys, 0, blockSize - rightKeys);
    }
    setNodeCount(right, 0);
    if (leaf) {
        cbtcursorsmove(file, node, 0, INT_MAX, leftBlock, leftCountBefore);
    }
    if (cbtputnode(handle, left, 35) != 1) {
        blkput(file->blockFile, right, 0);
        return -1;
    }
    if (cbtblockfree(handle, node, right) != 1) {
        blkput(file->blockFile, right, 0);
        return -1;
    }
    return cbtputnode(handle, right, 47);
}

int cbtpruneparent(CbtHandle* handle, BlockAddress node, int childSlot, BlockAddress parent, int parentSlot) {
    CbtFile* file = handle->file;
    uint8_t* bytes = cbtpinupdate(handle, node, 46);
    if (bytes == nullptr) {
        return -1;
    }
    const auto fail = [&]() {
        blkrelease(file->blockFile, bytes);
        return -1;
    };
    const int count = nodeCount(bytes);
    if (nodeIsLeaf(bytes) || childSlot < -1 || childSlot >= count) {
        blkrelease(file->blockFile, bytes);
        return cbtfail(20, 46);
    }
    // The first freed child is the changed one or the one after it (a right neighbour merged into
    // its left one).
    int slot = childSlot - 1 < -1 ? -1 : childSlot - 1;
    bool freed = false;
    if (isFreed(handle, nodeChild(bytes, slot), &freed) != 1) {
        return fail();
    }
    if (!freed) {
        ++slot;
        if (slot < count && isFreed(handle, slotChild(bytes, slot), &freed) != 1) {
            return fail();
        }
        if (slot >= count || !freed) {
            ++slot;
        }
    }
    // The next live child after the freed ones, found through the level's links, which no longer
    // include the freed nodes.
    BlockAddress expected = 0;
    if (slot == -1) {
        if (count > 0) {
            expected = slotChild(bytes, 0);
        } else if (nodeNext(bytes) != 0 && cbtreadfirstlink(handle, nodeNext(bytes), &expected) != 1) {
            return fail();
        }
    } else if (cbtreadnextlink(handle, nodeChild(bytes, slot - 1), &expected) != 1) {
        return fail();
    }
    while (slot < nodeCount(bytes) && nodeChild(bytes, slot) != expected) {
        cbtslotremove(bytes, slot);
    }

    int result = 1;
    const int left = nodeCount(bytes);
    if (left == -1) {
        // No child left: the node goes. A root without children leaves the tree empty.
        if (cbtblockfree(handle, node, bytes) != 1) {
            blkput(file->blockFile, bytes, 0);
            return -1;
        }
        if (parent == 0) {
            file->root = 0;
            file->firstLeaf = 0;
            file->lastLeaf = 0;
            file->height = 0;
        } else {
            result = cbtFreed;
        }
    } else if (parent == 0 && left == 0) {
        result = cbtFreed;
    }
    if (cbtputnode(handle, bytes, 46) != 1) {
        return -1;
    }
    if (parent != 0 && result == 1) {
        return cbtunderflow(handle, parent, parentSlot);
    }
    return result;
}

int cbtshrinkroot(CbtHandle* handle) {
    CbtFile* file = handle->file;
    const BlockAddress root = file->root;
    uint8_t* bytes = cbtpin(handle, root, 48);
    if (bytes == nullptr) {
        return -1;
    }
    int result = 1;
    const uint32_t firstLink = nodeFirstLink(bytes);
    if (firstLink == 0) {
        file->root = 0;
    } else if (firstLink == cbtLeafMarker || firstLink == root || !cbtlinkvalid(file, firstLink)) {
        blkrelease(file->blockFile, bytes);
        return cbtfail(20, 48);
    } else {
        file->root = firstLink;
        result = cbtblockfree(handle, root, bytes);
    }
    --file->height;
    if (blkput(file->blockFile, bytes, 0) != 1 && result != -1) {
        return cbtfail(8, 48);
    }
    return result;
}
