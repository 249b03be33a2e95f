// Byte-level access to cbt blocks (layout in cbt.h). These accessors work on a pinned buffer and do
// not check their arguments: a node is checked with cbtnodecheck when it is first pinned after a read
// of its block, and from then on its count, key area start and every slot's key range are known to
// lie inside the block.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/blockstore/blockstore.h"
#include "platform/endian.h"

inline constexpr uint32_t cbtLeafMarker = 0xFFFFFFFFu;
inline constexpr int cbtHeaderBytes = 26;
inline constexpr int cbtNodeHeaderBytes = 16;
inline constexpr int cbtLeafSlotBytes = 8;
inline constexpr int cbtInternalSlotBytes = 12;

// Node header fields.
inline uint32_t nodeFirstLink(const uint8_t* node) {
    return loadU32(node);
}
inline bool nodeIsLeaf(const uint8_t* node) {
    return loadU32(node) == cbtLeafMarker;
}
inline BlockAddress nodePrevious(const uint8_t* node) {
    return loadU32(node + 4);
}
inline BlockAddress nodeNext(const uint8_t* node) {
    return loadU32(node + 8);
}
inline int16_t nodeCount(const uint8_t* node) {
    return loadI16(node + 12);
}
inline uint16_t nodeKeyAreaStart(const uint8_t* node) {
    return loadU16(node + 14);
}

inline void setNodeFirstLink(uint8_t* node, uint32_t link) {
    storeU32(node, link);
}
inline void setNodePrevious(uint8_t* node, BlockAddress block) {
    storeU32(node + 4, block);
}
inline void setNodeNext(uint8_t* node, BlockAddress block) {
    storeU32(node + 8, block);
}
inline void setNodeCount(uint8_t* node, int16_t count) {
    storeI16(node + 12, count);
}
inline void setNodeKeyAreaStart(uint8_t* node, uint16_t offset) {
    storeU16(node + 14, offset);
}

// Slots: 8 bytes in a leaf, 12 in an internal node; slot i starts at 16 + i x slot size.
inline int nodeSlotBytes(const uint8_t* node) {
    return nodeIsLeaf(node) ? cbtLeafSlotBytes : cbtInternalSlotBytes;
}
inline uint8_t* slotAt(uint8_t* node, int slot) {
    return node + cbtNodeHeaderBytes + slot * nodeSlotBytes(node);
}
inline const uint8_t* slotAt(const uint8_t* node, int slot) {
    return node + cbtNodeHeaderBytes + slot * nodeSlotBytes(node);
}

inline uint16_t slotKeyOffset(const uint8_t* node, int slot) {
    return loadU16(slotAt(node, slot));
}
inline uint16_t slotKeyLength(const uint8_t* node, int slot) {
    return loadU16(slotAt(node, slot) + 2);
}
inline uint32_t slotData(const uint8_t* node, int slot) {
    return loadU32(slotAt(node, slot) + 4);
}
inline BlockAddress slotChild(const uint8_t* node, int slot) {
    return loadU32(slotAt(node, slot) + 8);
}
inline const uint8_t* slotKey(const uint8_t* node, int slot) {
    return node + slotKeyOffset(node, slot);
}

inline void setSlotKeyOffset(uint8_t* node, int slot, uint16_t offset) {
    storeU16(slotAt(node, slot), offset);
}
inline void setSlotKeyLength(uint8_t* node, int slot, uint16_t length) {
    storeU16(slotAt(node, slot) + 2, length);
}
inline void setSlotData(uint8_t* node, int slot, uint32_t data) {
    storeU32(slotAt(node, slot) + 4, data);
}
inline void setSlotChild(uint8_t* node, int slot, BlockAddress child) {
    storeU32(slotAt(node, slot) + 8, child);
}

// A 16-bit field of a slot, for the loops that pass over every slot of a node: on a little-endian
// host the field's two bytes are its value in memory and are read as one.
inline uint16_t slotField16(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        return loadU16(p);
    }
}

// Adds delta to the 16-bit key offsets at the start of count slots of `size` bytes from `slot`, four
// slots a round: the offsets of a node move together whenever key bytes in front of a change move,
// often every slot of the node.
template <int size> inline void shiftKeyOffsetsOf(uint8_t* slot, int count, int delta) {
    const auto shift = [delta](uint8_t* at) {
        if constexpr (std::endian::native == std::endian::little) {
            uint16_t offset;
            std::memcpy(&offset, at, sizeof offset);
            offset = static_cast<uint16_t>(offset + delta);
            std::memcpy(at, &offset, sizeof offset);
        } else {
            storeU16(at, static_cast<uint16_t>(loadU16(at) + delta));
        }
    };
    int i = 0;
    for (; i + 4 <= count; i += 4, slot += 4 * size) {
        shift(slot);
        shift(slot + size);
        shift(slot + 2 * size);
        shift(slot + 3 * size);
    }
    for (; i < count; ++i, slot += size) {
        shift(slot);
    }
}

// Adds delta to the key offsets of slots 0 ... count - 1, when the key bytes in front of a change
// move together: the slot size is read once and the offsets stepped through directly. On a
// little-endian host an offset's two bytes are its value in memory, and are changed as one.
inline void shiftKeyOffsets(uint8_t* node, int count, int delta) {
    uint8_t* slots = node + cbtNodeHeaderBytes;
    if (nodeIsLeaf(node)) {
        shiftKeyOffsetsOf<cbtLeafSlotBytes>(slots, count, delta);
    } else {
        shiftKeyOffsetsOf<cbtInternalSlotBytes>(slots, count, delta);
    }
}

// The child of slot i of an internal node, with i = -1 naming the leftmost child.
inline BlockAddress nodeChild(const uint8_t* node, int slot) {
    return slot < 0 ? nodeFirstLink(node) : slotChild(node, slot);
}
