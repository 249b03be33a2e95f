// Tree-level insertion: the first leaf of an empty tree, the descent to the leaf that takes the
// entry, and on the way back the separators that shifts and splits left missing, level by level,
// with new roots on top while the top level holds more than one node.
#include <array>
#include <cstring>
#include <unordered_set>

#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

// The key of the separator being inserted by cbtaddseparator: the leaf it comes from is released
// before the insertion, which may pin other blocks. Separator insertions do not nest (a repair run
// inserts one separator at a time), so one copy serves them all. A key is shorter than the largest
// buffer.
std::array<uint8_t, 32768> separatorKey;

// The separators a repair run may add: see cbtcallallocations.
uint32_t separatorsAllowed() {
    return cbtcallallocations + 2;
}

// Reads the next link of a block on the level being repaired (cbtwhere 42).
int nextOnLevel(CbtHandle* handle, BlockAddress block, BlockAddress* next) {
    uint8_t* bytes = cbtpin(handle, block, 42);
    if (bytes == nullptr) {
        return -1;
    }
    *next = nodeNext(bytes);
    if (cbtunpin(handle, bytes, 42) != 1) {
        return -1;
    }
    return *next == 0 || cbtlinkvalid(handle->file, *next) ? 1 : cbtfail(20, 42);
}

// Guards a walk along the next links of one level: every node is met once, is of the kind that the
// walk started on (leaves or internal nodes), and the walk takes no more steps than the file had
// blocks when it began, a bound that the splits made during the walk do not raise. A link that
// breaks any of these comes from a damaged file, and the walk ends with cbterr 20 instead of adding
// separators (and growing the file) forever.
class LevelWalk {
  public:
    LevelWalk(const CbtFile* file, int16_t where) : limit_(file->highestBlock), where_(where) {}

    // Admits the next node of the walk: 1, or -1 with cbterr 20 (or the failure of reading its first
    // link) and cbtwhere = where.
    int visit(CbtHandle* handle, BlockAddress node) {
        if (node == 0 || ++steps_ > limit_ || !firstVisit(node)) {
            return cbtfail(20, where_);
        }
        uint32_t firstLink = 0;
        if (cbtreadfirstlink(handle, node, &firstLink) != 1) {
            cbtwhere = where_;
            return -1;
        }
        const int kind = firstLink == cbtLeafMarker ? 1 : 0;
        if (firstLink == 0 || (kind_ != -1 && kind != kind_)) {
            return cbtfail(20, where_);
        }
        kind_ = kind;
        return 1;
    }

  private:
    // Whether the node is met for the first time, noting it. Most walks meet a few nodes, which a
    // short list holds; longer ones go on in a set.
    bool firstVisit(BlockAddress node) {
        for (uint32_t i = 0; i < recentCount_; ++i) {
            if (recent_[i] == node) {
                return false;
            }
        }
        if (recentCount_ < recent_.size()) {
            recent_[recentCount_++] = node;
            return true;
        }
        return seen_.insert(node).second;
    }

    BlockAddress limit_;
    std::array<BlockAddress, 8> recent_{};
    uint32_t recentCount_ = 0;
    uint32_t steps_ = 0;
    int kind_ = -1; // 1 leaves, 0 internal nodes, -1 not known yet
    int16_t where_;
    std::unordered_set<BlockAddress> seen_;
};

// Whether a node code asks the level above for separator repair.
bool separatorsMissing(int code) {
    return code == cbtSplit || code == cbtShifted || code == cbtShiftStored;
}

// One level of the descent: the entry goes into the subtree of internal node `node` (at `depth`
// from the root, which is 1), whose parent is `parent` with the node at `parentSlot`.
int descendInsert(CbtHandle* handle, const CbtEntry& entry, BlockAddress node, BlockAddress parent,
                  int parentSlot, int depth) {
    int slot = 0;
    const BlockAddress child = cbtchildchoice(handle, entry, node, &slot);
    if (child == noBlock) {
        return -1;
    }
    const int childIsLeaf = cbtdescentnode(handle, child, depth + 1, 21);
    if (childIsLeaf == -1) {
        return -1;
    }
    const int result = childIsLeaf == 1 ? cbtinsertnode(handle, entry, child, node, slot)
                                        : descendInsert(handle, entry, child, node, slot, depth + 1);
    if (separatorsMissing(result)) {
        return cbtfixseparators(handle, node, slot, parent, parentSlot);
    }
    return result;
}

} // namespace

uint32_t cbtcallallocations = 0;

bool cbtkeylengthok(const CbtHandle* handle, uint16_t keyLength) {
    return static_cast<uint16_t>(cbtstate.bufferSize - 28) >= keyLength &&
           keyLength <= handle->file->blockSize - 29;
}

int cbtinsert(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t data, int16_t flag) {
    cbtop = 14;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    if (!cbtkeylengthok(handle, keyLength)) {
        return -1;
    }
    const CbtEntry entry{key, keyLength, data, flag, 0};
    cbtcallallocations = 0;
    cbtsearchfromend = handle->appending;
    const int result =
        handle->file->root == 0 ? cbtinsertfirst(handle, entry) : cbtinsertdescend(handle, entry);
    cbtsearchfromend = false;
    return result;
}

int cbtinsertfirst(CbtHandle* handle, const CbtEntry& entry) {
    CbtFile* file = handle->file;
    BlockAddress block = 0;
    uint8_t* bytes = cbtblockalloc(handle, &block);
    if (bytes == nullptr) {
        cbtwhere = 22;
        return -1;
    }
    cbtinitleaf(bytes, 0, 0, file->blockSize);
    if (blkput(file->blockFile, bytes, 0) != 1) {
        return cbtfail(8, 22);
    }
    file->root = block;
    file->firstLeaf = block;
    file->lastLeaf = block;
    file->height = 1;
    return cbtinsertnode(handle, entry, block, 0, 0) == cbtStored ? 1 : -1;
}

int cbtinsertdescend(CbtHandle* handle, const CbtEntry& entry) {
    const BlockAddress root = handle->file->root;
    const int rootIsLeaf = cbtdescentnode(handle, root, 1, 21);
    if (rootIsLeaf == -1) {
        return -1;
    }
    const int result = rootIsLeaf == 1 ? cbtinsertnode(handle, entry, root, 0, 0)
                                       : descendInsert(handle, entry, root, 0, 0, 1);
    if (result == -1) {
        return -1;
    }
    if (separatorsMissing(result) && cbtgrowroot(handle) != 1) {
        return -1;
    }
    return 1;
}

int cbtaddseparator(CbtHandle* handle, BlockAddress node, const uint8_t* buffer, BlockAddress child,
                    BlockAddress parent, int parentSlot, int* slot) {
    BlockAddress leafBlock = 0;
    if (cbtleftmostleaf(handle, child, &leafBlock) != 1) {
        return -1;
    }
    uint8_t* leaf = cbtpinupdate(handle, leafBlock, 42);
    if (leaf == nullptr) {
        return -1;
    }
    if (nodeCount(leaf) < 1) {
        blkrelease(handle->file->blockFile, leaf);
        return cbtfail(20, 42);
    }
    const uint16_t keyLength = slotKeyLength(leaf, 0);
    std::memcpy(separatorKey.data(), slotKey(leaf, 0), keyLength);
    const CbtEntry separator{separatorKey.data(), keyLength, slotData(leaf, 0), 1, child};
    if (cbtunpin(handle, leaf, 42) != 1) {
        return -1;
    }
    const int result = cbtinsertnode(handle, separator, node, parent, parentSlot);
    if (result == -1) {
        // The separator of a child without one cannot be present already: finding it means the
        // node's slots do not match the level below them.
        if (cbterr == 18) {
            cbtfail(20, 42);
        }
        return -1;
    }
    cbtnodesearch(handle, separator, buffer, slot);
    return result;
}

int cbtfixseparators(CbtHandle* handle, BlockAddress node, int childSlot, BlockAddress parent,
                     int parentSlot) {
    const CbtFile* file = handle->file;
    uint8_t* buffer = cbtpinupdate(handle, node, 42);
    if (buffer == nullptr) {
        return -1;
    }
    const auto fail = [&]() {
        blkrelease(file->blockFile, buffer);
        return -1;
    };
    // The run of children without a separator starts after the last child before the changed one
    // that still has its separator.
    int slot = childSlot - 1 < -1 ? -1 : childSlot - 1;
    if (slot >= nodeCount(buffer)) {
        blkrelease(file->blockFile, buffer);
        return cbtfail(20, 42);
    }
    LevelWalk walk(file, 42);
    BlockAddress first = 0;
    if (walk.visit(handle, nodeChild(buffer, slot)) != 1 ||
        nextOnLevel(handle, nodeChild(buffer, slot), &first) != 1) {
        return fail();
    }
    ++slot;
    if (slot < nodeCount(buffer) && first == slotChild(buffer, slot)) {
        if (walk.visit(handle, first) != 1 || nextOnLevel(handle, first, &first) != 1) {
            return fail();
        }
        ++slot;
    }
    // It ends at the next child that has one, or at the first child of the next node.
    BlockAddress end = 0;
    if (slot < nodeCount(buffer)) {
        end = slotChild(buffer, slot);
    } else if (nodeNext(buffer) != 0) {
        uint32_t firstLink = 0;
        if (cbtreadfirstlink(handle, nodeNext(buffer), &firstLink) != 1) {
            cbtwhere = 42;
            return fail();
        }
        end = firstLink;
    }

    int result = cbtStored;
    const uint32_t allowed = separatorsAllowed();
    uint32_t added = 0;
    for (BlockAddress child = first; child != end;) {
        // A child is on the level below: one naming the node being filled or its parent is damage.
        if (child == node || child == parent) {
            blkrelease(file->blockFile, buffer);
            return cbtfail(20, 42);
        }
        if (walk.visit(handle, child) != 1) {
            return fail();
        }
        if (++added > allowed) {
            blkrelease(file->blockFile, buffer);
            return cbtfail(20, 42);
        }
        int separatorSlot = 0;
        const int code = cbtaddseparator(handle, node, buffer, child, parent, parentSlot, &separatorSlot);
        if (code == -1) {
            return fail();
        }
        if (separatorsMissing(code)) {
            result = code;
            if (separatorSlot >= nodeCount(buffer)) {
                // The separator went past everything that stayed in this node: the rest of the
                // run belongs to its next node.
                const BlockAddress next = nodeNext(buffer);
                if (cbtunpin(handle, buffer, 42) != 1) {
                    return -1;
                }
                node = next;
                buffer = cbtpinupdate(handle, node, 42);
                if (buffer == nullptr) {
                    return -1;
                }
            }
        }
        if (nextOnLevel(handle, child, &child) != 1) {
            return fail();
        }
    }
    if (cbtunpin(handle, buffer, 42) != 1) {
        return -1;
    }
    return result;
}

int cbtgrowroot(CbtHandle* handle) {
    CbtFile* file = handle->file;
    // Each round adds one level; a tree of 32-bit block numbers is never that high.
    for (int round = 0; round < 64; ++round) {
        const BlockAddress old = file->root;
        BlockAddress root = 0;
        uint8_t* bytes = cbtblockalloc(handle, &root);
        if (bytes == nullptr) {
            cbtwhere = 38;
            return -1;
        }
        cbtinitinternal(bytes, old, 0, 0, file->blockSize);
        setNodeCount(bytes, 0);
        if (blkput(file->blockFile, bytes, 0) != 1) {
            return cbtfail(8, 38);
        }
        file->root = root;
        ++file->height;

        BlockAddress child = 0;
        if (cbtreadnextlink(handle, old, &child) != 1) {
            cbtwhere = 38;
            return -1;
        }
        BlockAddress target = root;
        uint8_t* buffer = cbtpinupdate(handle, target, 38);
        if (buffer == nullptr) {
            return -1;
        }
        LevelWalk walk(file, 38);
        const uint32_t allowed = separatorsAllowed();
        uint32_t added = 0;
        if (walk.visit(handle, old) != 1) {
            blkrelease(file->blockFile, buffer);
            return -1;
        }
        while (child != 0) {
            // The old top level lies below the new root: a link naming the node being filled is damage.
            if (child == target) {
                blkrelease(file->blockFile, buffer);
                return cbtfail(20, 38);
            }
            if (walk.visit(handle, child) != 1) {
                blkrelease(file->blockFile, buffer);
                return -1;
            }
            if (++added > allowed) {
                blkrelease(file->blockFile, buffer);
                return cbtfail(20, 38);
            }
            int slot = 0;
            const int code = cbtaddseparator(handle, target, buffer, child, 0, 0, &slot);
            if (code == -1) {
                blkrelease(file->blockFile, buffer);
                cbtwhere = 38;
                return -1;
            }
            if (code == cbtSplit) {
                // The separators that follow are greater than everything in the target: they go
                // to its new right sibling.
                const BlockAddress next = nodeNext(buffer);
                if (cbtunpin(handle, buffer, 38) != 1) {
                    return -1;
                }
                target = next;
                buffer = cbtpinupdate(handle, target, 38);
                if (buffer == nullptr) {
                    return -1;
                }
            }
            if (cbtreadnextlink(handle, child, &child) != 1) {
                blkrelease(file->blockFile, buffer);
                cbtwhere = 38;
                return -1;
            }
        }
        if (cbtunpin(handle, buffer, 38) != 1) {
            return -1;
        }
        if (file->root == target) {
            return 1;
        }
    }
    return cbtfail(20, 38);
}
