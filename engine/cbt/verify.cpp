// The tree verifier.
#include "engine/cbt/verify.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"
#include "platform/files.h"

namespace {

constexpr uint16_t minimumBlockSize = 37;

// A tree grows a level only when its root splits, which takes a full root, so real trees stay a few
// dozen levels deep. A larger height is damage, and the walk below recurses once per level.
constexpr int16_t maximumHeight = 128;

// An entry bound of a subtree: a separator copied out of its internal node.
struct Bound {
    // Points into the byte copy of the parent node that made the bound; that copy lives in the
    // parent's visit call, which lasts for the whole visit of the child.
    const uint8_t* key;
    uint16_t keyLength;
    uint32_t data;
};

// Marks each block as the walks reach it. The final scan of the free-list check then finds any
// block that neither walk reached.
enum : uint8_t { unseen = 0, inTree = 1, onFreeList = 2 };

// Holds the state of one verification. The first check that fails records its block and problem,
// and every caller returns at the first false, so the result keeps the first problem found.
struct TreeWalk {
    CbtHandle* handle;
    CbtFile* file;
    uint16_t blockSize;
    std::vector<uint8_t> owner;            // per block number: unseen, inTree or onFreeList
    std::vector<BlockAddress> lastOnLevel; // the node met last on each level (0 = none yet)
    std::vector<BlockAddress> nextOfLast;  // that node's next link
    // Starts as a passing result; only fail changes it.
    CbtVerifyResult result{true, 0, {}};

    bool fail(BlockAddress block, const char* problem) {
        result = CbtVerifyResult{false, block, problem};
        return false;
    }

    // Copies a block out of the pool, so that a deep walk holds no pins.
    bool readBlock(BlockAddress block, std::vector<uint8_t>& bytes) {
        uint8_t* data = blkget(file->blockFile, block);
        if (data == nullptr) {
            return fail(block, "block cannot be read");
        }
        // The copy keeps exactly one block of bytes, so the pin is released before any recursion.
        bytes.assign(data, data + blockSize);
        blkrelease(file->blockFile, data);
        return true;
    }

    // Orders the bound against the slot's entry by key, key length and data through the handle's
    // comparison. The slot-order and bound tests treat a result below zero as the bound coming
    // first.
    int compareWithSlot(const Bound& bound, const uint8_t* node, int slot) const {
        return cbtentrycompare(handle, bound.key, bound.keyLength, bound.data, slotKey(node, slot),
                               slotKeyLength(node, slot), slotData(node, slot));
    }

    bool checkLayout(BlockAddress block, const uint8_t* node, bool leaf, int count) {
        const int slotBytes = leaf ? cbtLeafSlotBytes : cbtInternalSlotBytes;
        const int keyAreaStart = nodeKeyAreaStart(node);
        // The count guard gives an empty slot table for count 0, the internal node that holds only
        // its leftmost child.
        const int slotTableEnd = cbtNodeHeaderBytes + (count > 0 ? count : 0) * slotBytes;
        if (slotTableEnd > keyAreaStart) {
            return fail(block, "slot table runs into the key area");
        }
        if (keyAreaStart > blockSize) {
            return fail(block, "key area starts beyond the block");
        }
        // Every byte between the slot table and the key area must be zero, as the removal step
        // leaves the bytes it gives up.
        for (int offset = slotTableEnd; offset < keyAreaStart; ++offset) {
            if (node[offset] != 0) {
                return fail(block, "free space holds nonzero bytes");
            }
        }
        // Keys follow one another in slot order from the key area start to the end of the block; a
        // slot may instead repeat its left neighbour's offset and length (a shared key).
        int expected = keyAreaStart;
        for (int slot = 0; slot < count; ++slot) {
            const int offset = slotKeyOffset(node, slot);
            const int length = slotKeyLength(node, slot);
            // A zero-length key is never taken as shared. For example, slots 0 and 1 both at
            // offset 100 with length 8: slot 1 is skipped, and expected stays at 108.
            const bool shared = slot > 0 && length > 0 && offset == slotKeyOffset(node, slot - 1) &&
                                length == slotKeyLength(node, slot - 1);
            if (shared) {
                continue;
            }
            if (offset != expected || offset + length > blockSize) {
                return fail(block, "key area not packed in slot order");
            }
            expected += length;
        }
        // With no slots, expected is the key area start itself, so an empty node must have its key
        // area start at the block size.
        if (expected != blockSize) {
            return fail(block, "key area does not end at the block size");
        }
        // The test is strict, so two equal entries in one node fail as out of order.
        for (int slot = 0; slot + 1 < count; ++slot) {
            const Bound left{slotKey(node, slot), slotKeyLength(node, slot), slotData(node, slot)};
            if (compareWithSlot(left, node, slot + 1) >= 0) {
                return fail(block, "slots out of order");
            }
        }
        return true;
    }

    // Checks the sibling links of a node against the node met before it on the same level.
    bool checkSiblings(BlockAddress block, const uint8_t* node, size_t level) {
        if (lastOnLevel.size() <= level) {
            lastOnLevel.resize(level + 1, 0);
            nextOfLast.resize(level + 1, 0);
        }
        if (nodePrevious(node) != lastOnLevel[level]) {
            return fail(block, "previous link does not name the node before it on its level");
        }
        // A wrong next link is charged to the earlier node, whose link it is.
        if (lastOnLevel[level] != 0 && nextOfLast[level] != block) {
            return fail(lastOnLevel[level], "next link does not name the node after it on its level");
        }
        lastOnLevel[level] = block;
        nextOfLast[level] = nodeNext(node);
        return true;
    }

    // Visits the subtree of a node at the given level (0 = the root), whose entries must lie in
    // [lower, upper) when the bounds are given.
    bool visit(BlockAddress parent, BlockAddress block, size_t level, const Bound* lower,
               const Bound* upper) {
        // Block 0 is the header and is never a node. The parent is named because its link is the
        // bad one; the root reports block 0.
        if (block == 0 || block > file->highestBlock) {
            return fail(parent, "child link outside the file");
        }
        // Marking the block before recursing stops a cycle or a shared child from being walked
        // again.
        if (owner[block] != unseen) {
            return fail(block, "node reached twice in the tree");
        }
        owner[block] = inTree;
        std::vector<uint8_t> bytes;
        if (!readBlock(block, bytes)) {
            return false;
        }
        const uint8_t* node = bytes.data();
        const bool leaf = nodeIsLeaf(node);
        const int count = nodeCount(node);
        // Level 0 is the root. For height 3 the levels are 0, 1 and 2, and only level 2 may hold
        // leaves.
        const bool bottom = level + 1 == static_cast<size_t>(file->height);
        if (leaf != bottom) {
            return fail(block, leaf ? "leaf above the bottom level" : "internal node on the leaf level");
        }
        if (leaf && count < 1) {
            return fail(block, "empty leaf");
        }
        // An internal node with count 0 holds only its leftmost child; the root may be such a node
        // after a deletion shrank the tree below it.
        if (!leaf && count < 0) {
            return fail(block, "internal node without a child");
        }
        if (!checkLayout(block, node, leaf, count) || !checkSiblings(block, node, level)) {
            return false;
        }
        if (leaf) {
            // The lower bound is inclusive and the upper exclusive. The slots are already known to
            // be in order, so testing the first and last entry covers the whole leaf.
            if (lower != nullptr && compareWithSlot(*lower, node, 0) > 0) {
                return fail(block, "entry below the separator of its subtree");
            }
            if (upper != nullptr && compareWithSlot(*upper, node, count - 1) <= 0) {
                return fail(block, "entry at or above the next separator");
            }
            return true;
        }
        // Slot -1 is the leftmost child. With count 2, the children get the ranges [lower, key 0),
        // [key 0, key 1) and [key 1, upper); the outer bounds are inherited from the parent.
        for (int slot = -1; slot < count; ++slot) {
            Bound low{};
            Bound high{};
            if (slot >= 0) {
                low = Bound{slotKey(node, slot), slotKeyLength(node, slot), slotData(node, slot)};
            }
            if (slot + 1 < count) {
                high =
                    Bound{slotKey(node, slot + 1), slotKeyLength(node, slot + 1), slotData(node, slot + 1)};
            }
            if (!visit(block, nodeChild(node, slot), level + 1, slot >= 0 ? &low : lower,
                       slot + 1 < count ? &high : upper)) {
                return false;
            }
        }
        return true;
    }

    bool checkHeader() {
        // The block size must lie between the minimum and the shared buffer size and must match
        // the block store's size.
        if (blockSize < minimumBlockSize || blockSize > static_cast<uint16_t>(cbtstate.bufferSize) ||
            blockSize != static_cast<uint16_t>(file->blockFile->blockSize)) {
            return fail(0, "block size out of range");
        }
        std::vector<uint8_t> header;
        if (!readBlock(0, header)) {
            return false;
        }
        // The stored check word sits at byte 24 of the header.
        const uint16_t stored = loadU16(header.data() + 24);
        if (cbtcheckword(header.data()) != stored) {
            return fail(0, "check word of the header block does not match");
        }
        if (loadU16(header.data()) != blockSize) {
            return fail(0, "header block names another block size");
        }
        for (size_t offset = cbtHeaderBytes; offset < header.size(); ++offset) {
            if (header[offset] != 0) {
                return fail(0, "header block holds nonzero bytes after the header");
            }
        }
        // The in-memory check word is compared only when every header field in memory equals the
        // one on disk. Otherwise memory holds changes that have not been written yet, and its word
        // may differ.
        const bool flushed =
            loadU32(header.data() + 2) == file->root && loadU32(header.data() + 6) == file->highestBlock &&
            loadU32(header.data() + 10) == file->firstLeaf && loadU32(header.data() + 14) == file->lastLeaf &&
            loadU32(header.data() + 18) == file->freeList && loadI16(header.data() + 22) == file->height;
        if (flushed && file->checkWord != stored) {
            return fail(0, "check word of the header in memory does not match");
        }
        // An empty tree must have root, height, first leaf and last leaf all 0, and a non-empty
        // tree none of them 0.
        const bool empty = file->root == 0;
        if (empty != (file->height == 0) || empty != (file->firstLeaf == 0) ||
            empty != (file->lastLeaf == 0)) {
            return fail(0, "root, height and first and last leaf disagree about an empty tree");
        }
        // Bounds the recursion depth of visit before any walk starts.
        if (file->height > maximumHeight) {
            return fail(0, "height beyond any tree the file can hold");
        }
        if (file->height < 0 || file->root > file->highestBlock || file->firstLeaf > file->highestBlock ||
            file->lastLeaf > file->highestBlock || file->freeList > file->highestBlock) {
            return fail(0, "header link or height out of range");
        }
        return true;
    }

    bool checkFileLength() {
        // Taken from the file's length at open; the header block says less until it is written again.
        if (file->highestFromLength) {
            return fail(0, "header's highest block is below the last block of the file");
        }
        // The block store reads and writes at explicit offsets, so moving the position is harmless.
        const int64_t length = fileSeekEnd(file->blockFile->descriptor);
        // For example, a block size of 512 and a highest block of 9 need a file of exactly 5,120
        // bytes.
        if (length != (static_cast<int64_t>(file->highestBlock) + 1) * blockSize) {
            return fail(0, "file length is not (highest block + 1) x block size");
        }
        return true;
    }

    bool checkTree() {
        if (file->root == 0) {
            return true;
        }
        if (!visit(0, file->root, 0, nullptr, nullptr)) {
            return false;
        }
        // Compares the number of levels the walk reached with the header's height.
        if (lastOnLevel.size() != static_cast<size_t>(file->height)) {
            return fail(file->root, "tree has fewer levels than the height");
        }
        for (size_t level = 0; level < lastOnLevel.size(); ++level) {
            if (nextOfLast[level] != 0) {
                return fail(lastOnLevel[level], "last node on its level has a next link");
            }
        }
        // The last node met on the bottom level is the rightmost leaf.
        if (file->lastLeaf != lastOnLevel.back()) {
            return fail(file->lastLeaf, "header's last leaf is not the rightmost leaf");
        }
        std::vector<uint8_t> bytes;
        if (!readBlock(file->firstLeaf, bytes)) {
            return false;
        }
        // On a level only the first node met may have a previous link of 0, so a tree leaf with
        // that link is the leftmost leaf.
        if (owner[file->firstLeaf] != inTree || !nodeIsLeaf(bytes.data()) ||
            nodePrevious(bytes.data()) != 0) {
            return fail(file->firstLeaf, "header's first leaf is not the leftmost leaf");
        }
        return true;
    }

    bool checkFreeList() {
        // A free block holds 0 in its first link and the next free block in its second. A chain
        // that returns to a marked block is a loop.
        for (BlockAddress block = file->freeList; block != 0;) {
            if (block > file->highestBlock) {
                return fail(block, "free list link outside the file");
            }
            if (owner[block] == inTree) {
                return fail(block, "free block is in the tree");
            }
            if (owner[block] == onFreeList) {
                return fail(block, "free list loops");
            }
            owner[block] = onFreeList;
            std::vector<uint8_t> bytes;
            if (!readBlock(block, bytes)) {
                return false;
            }
            if (loadU32(bytes.data()) != 0) {
                return fail(block, "free block without 0 in its first link");
            }
            block = loadU32(bytes.data() + 4);
        }
        // Block 0 was marked before the walks, so the scan starts at 1.
        for (BlockAddress block = 1; block <= file->highestBlock; ++block) {
            if (owner[block] == unseen) {
                return fail(block, "block neither in the tree nor on the free list");
            }
        }
        return true;
    }
};

} // namespace

CbtVerifyResult cbtverify(CbtHandle* handle) {
    if (listfind(cbtstate.handles, handle) == 0 || listfind(cbtstate.files, handle->file) == 0) {
        return CbtVerifyResult{false, 0, "not an open handle"};
    }
    // The owner table stays empty until the header and the file length have been checked.
    TreeWalk walk{handle, handle->file, handle->file->blockSize, {}, {}, {}, CbtVerifyResult{true, 0, {}}};
    // The file length bounds the highest block before anything is sized by it.
    if (walk.checkHeader() && walk.checkFileLength()) {
        // The table is sized only after the file length has confirmed the highest block, so a
        // damaged header cannot size it.
        walk.owner.assign(static_cast<size_t>(handle->file->highestBlock) + 1, unseen);
        walk.owner[0] = inTree;
        if (walk.checkTree()) {
            // Its result is already in walk.result, so the return value is not needed.
            walk.checkFreeList();
        }
    }
    return walk.result;
}

// Reads the header directly from the path, without the block store. An empty string means either
// that no problem was found or that the header could not be judged: unreadable, a bad check word
// or a block size below the minimum.
std::string cbtheaderproblem(const char* path) {
    const int descriptor = fileOpenReading(path);
    if (descriptor < 0) {
        return {};
    }
    uint8_t header[cbtHeaderBytes];
    const bool read = fileReadAt(descriptor, 0, header, cbtHeaderBytes) == cbtHeaderBytes;
    const int64_t length = fileSeekEnd(descriptor);
    fileClose(descriptor);
    const uint16_t blockSize = loadU16(header);
    if (!read || length < 0 || cbtcheckword(header) != loadU16(header + 24) || blockSize < minimumBlockSize) {
        return {};
    }
    const BlockAddress highest = loadU32(header + 6);
    // Counts whole blocks in the file, with the length capped at the addressable bytes. For
    // example, 5,120 bytes of 512-byte blocks give 10 blocks, so the highest block must be exactly
    // 9: 12 lies past the end, and 7 is below the last block.
    const uint64_t blocks = std::min(static_cast<uint64_t>(length), blkAddressableBytes) / blockSize;
    const std::string named = "highest block " + std::to_string(highest);
    if (highest >= blocks) {
        return named + " lies past the end of the file (" + std::to_string(blocks) + " blocks of " +
               std::to_string(blockSize) + " bytes)";
    }
    // These are the offsets of the root, first leaf, last leaf and free list, the same ones
    // checkHeader compares.
    for (const uint32_t offset : {2u, 10u, 14u, 18u}) {
        if (loadU32(header + offset) > highest) {
            return "root, first or last leaf or free list past the " + named;
        }
    }
    if (highest + 1 < blocks) {
        return named + " is below the last block of the file (" + std::to_string(blocks - 1) + ")";
    }
    return {};
}
