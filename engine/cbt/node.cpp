// The node check, pinning with damage checks (once per read of a block), the node accessors and the node
// initialisers.
#include <cstring>

#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"
#include "engine/cbt/update.h"

namespace {

// The node check's test of the header: the count fits the slot area (-1 only in an internal node) and
// the key area start lies between the end of the slot table and the block size.
bool headerSound(const uint8_t* node, uint16_t blockSize) {
    if (blockSize < cbtNodeHeaderBytes) {
        return false;
    }
    const bool leaf = nodeIsLeaf(node);
    const int count = nodeCount(node);
    if (count < (leaf ? 0 : -1)) {
        return false;
    }
    const int slotBytes = leaf ? cbtLeafSlotBytes : cbtInternalSlotBytes;
    const int keyAreaStart = nodeKeyAreaStart(node);
    const int slotTableEnd = cbtNodeHeaderBytes + (count > 0 ? count : 0) * slotBytes;
    return slotTableEnd <= keyAreaStart && keyAreaStart <= blockSize;
}

} // namespace

bool cbtnodecheck(const uint8_t* node, uint16_t blockSize) {
    if (!headerSound(node, blockSize)) {
        return false;
    }
    const int count = nodeCount(node);
    const int slotBytes = nodeSlotBytes(node);
    const int keyAreaStart = nodeKeyAreaStart(node);
    const uint8_t* slot = node + cbtNodeHeaderBytes;
    for (int i = 0; i < count; ++i, slot += slotBytes) {
        const int offset = slotField16(slot);
        if (offset < keyAreaStart || offset + slotField16(slot + 2) > blockSize) {
            return false;
        }
    }
    return true;
}

bool cbtlinkvalid(const CbtFile* file, BlockAddress block) {
    return block != 0 && block <= file->highestBlock;
}

uint8_t* cbtpin(const CbtHandle* handle, BlockAddress block, int16_t where) {
    if (!cbtlinkvalid(handle->file, block)) {
        cbtfail(20, where);
        return nullptr;
    }
    uint8_t* node = blkget(handle->file->blockFile, block);
    if (node == nullptr) {
        cbtfail(6, where);
    }
    return node;
}

namespace {

// The checks a node's bytes passed since they were read, kept as the block store's check mark of its
// buffer. Only the node code of this layer changes a cached node, and its changes keep both checks
// true (a block that stops being a node, on the free list, has its mark cleared), so a node is
// checked once when it enters the cache rather than at every pin; damaged bytes can only come in
// through a read, which clears the mark.
constexpr int16_t nodeChecked = 1;   // the node check
constexpr int16_t layoutChecked = 2; // the node check, the layout and child checks

// cbtpin, then the checks up to `level` unless the buffer's mark shows them passed; a node that fails
// is released again and reported as a damaged tree (cbterr 20, cbtwhere = where).
uint8_t* pinChecked(const CbtHandle* handle, BlockAddress block, int16_t where, int16_t level) {
    if (!cbtlinkvalid(handle->file, block)) {
        cbtfail(20, where);
        return nullptr;
    }
    BlockFile* blockFile = handle->file->blockFile;
    int16_t mark = 0;
    uint8_t* node = blkgetmarked(blockFile, block, &mark);
    if (node == nullptr) {
        cbtfail(6, where);
        return nullptr;
    }
    if (mark >= level) {
        return node;
    }
    const uint16_t blockSize = handle->file->blockSize;
    // The layout check finds every slot's key inside the key area, so with it the node check needs
    // only its test of the header.
    const bool sound = level == layoutChecked ? headerSound(node, blockSize) &&
                                                    cbtnodelayout(node, blockSize) && cbtnodechildren(node)
                                              : cbtnodecheck(node, blockSize);
    if (!sound) {
        blkrelease(blockFile, node);
        cbtfail(20, where);
        return nullptr;
    }
    blksetmark(blockFile, node, level);
    return node;
}

} // namespace

uint8_t* cbtpinnode(const CbtHandle* handle, BlockAddress block, int16_t where) {
    return pinChecked(handle, block, where, nodeChecked);
}

uint8_t* cbtpinupdate(const CbtHandle* handle, BlockAddress block, int16_t where) {
    return pinChecked(handle, block, where, layoutChecked);
}

void cbtforgetchecks(const CbtHandle* handle, uint8_t* node) {
    blksetmark(handle->file->blockFile, node, 0);
}

int cbtunpin(const CbtHandle* handle, uint8_t* node, int16_t where) {
    if (blkrelease(handle->file->blockFile, node) != 1) {
        return cbtfail(9, where);
    }
    return 1;
}

namespace {

// Reads one field of the node header with the accessor's cbtwhere. A link that is neither 0 nor a
// block of the file is damage; so is a first link that is neither of those nor the leaf marker.
template <typename Read>
int readHeaderField(CbtHandle* handle, BlockAddress block, int16_t where, Read read) {
    uint8_t* node = cbtpin(handle, block, where);
    if (node == nullptr) {
        return -1;
    }
    const bool valid = read(node);
    if (cbtunpin(handle, node, where) != 1) {
        return -1;
    }
    return valid ? 1 : cbtfail(20, where);
}

bool linkOrNone(const CbtFile* file, BlockAddress link) {
    return link == 0 || cbtlinkvalid(file, link);
}

int setHeaderLink(CbtHandle* handle, BlockAddress block, int16_t where, int offset, BlockAddress link) {
    uint8_t* node = cbtpin(handle, block, where);
    if (node == nullptr) {
        return -1;
    }
    storeU32(node + offset, link);
    if (blkput(handle->file->blockFile, node, 0) != 1) {
        return cbtfail(8, where);
    }
    return 1;
}

} // namespace

int cbtreadfirstlink(CbtHandle* handle, BlockAddress node, uint32_t* link) {
    return readHeaderField(handle, node, 24, [&](const uint8_t* bytes) {
        *link = nodeFirstLink(bytes);
        return *link == cbtLeafMarker || linkOrNone(handle->file, *link);
    });
}

int cbtdescentnode(CbtHandle* handle, BlockAddress node, int depth, int16_t where) {
    uint32_t firstLink = 0;
    if (cbtreadfirstlink(handle, node, &firstLink) != 1) {
        return -1;
    }
    if (firstLink == cbtLeafMarker) {
        return 1;
    }
    // An internal node needs a level below it, which the tree's height must leave room for.
    if (firstLink == 0 || depth + 1 > handle->file->height) {
        return cbtfail(20, where);
    }
    return 0;
}

int cbtreadnextlink(CbtHandle* handle, BlockAddress node, BlockAddress* link) {
    return readHeaderField(handle, node, 39, [&](const uint8_t* bytes) {
        *link = nodeNext(bytes);
        return linkOrNone(handle->file, *link);
    });
}

int cbtreadprevlink(CbtHandle* handle, BlockAddress node, BlockAddress* link) {
    return readHeaderField(handle, node, 40, [&](const uint8_t* bytes) {
        *link = nodePrevious(bytes);
        return linkOrNone(handle->file, *link);
    });
}

int cbtreadcount(CbtHandle* handle, BlockAddress node, int16_t* count) {
    return readHeaderField(handle, node, 41, [&](const uint8_t* bytes) {
        *count = nodeCount(bytes);
        return true;
    });
}

int cbtsetnextlink(CbtHandle* handle, BlockAddress node, BlockAddress link) {
    return setHeaderLink(handle, node, 32, 8, link);
}

int cbtsetprevlink(CbtHandle* handle, BlockAddress node, BlockAddress link) {
    return setHeaderLink(handle, node, 33, 4, link);
}

void cbtinitleaf(uint8_t* node, BlockAddress previous, BlockAddress next, uint16_t keyAreaStart) {
    cbtinitinternal(node, cbtLeafMarker, previous, next, keyAreaStart);
    setNodeCount(node, 0);
}

void cbtinitinternal(uint8_t* node, BlockAddress leftmostChild, BlockAddress previous, BlockAddress next,
                     uint16_t keyAreaStart) {
    setNodeFirstLink(node, leftmostChild);
    setNodePrevious(node, previous);
    setNodeNext(node, next);
    setNodeCount(node, -1);
    setNodeKeyAreaStart(node, keyAreaStart);
    if (keyAreaStart > cbtNodeHeaderBytes) {
        std::memset(node + cbtNodeHeaderBytes, 0, keyAreaStart - cbtNodeHeaderBytes);
    }
}
