// The sample tree of the damage and verifier tests, and patches of single fields of its blocks
// written straight into the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "tests/support/treebuilder.h"

inline constexpr uint16_t sampleBlockSize = 512;

// key100 .. key123 with data 1 .. 24.
inline std::vector<FixtureEntry> sampleEntries() {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 24; ++i) {
        entries.push_back({"key" + std::to_string(100 + i), static_cast<uint32_t>(i + 1)});
    }
    return entries;
}

// The sample entries, 4 per leaf and 2 separators per internal node in blocks of sampleBlockSize
// bytes: leaves 1-6, internal nodes 7 and 8, root 9 with the one separator key112 (data 13), then
// freeBlocks free blocks (10 -> 11 -> ...).
inline TreeLayout buildSample(const std::string& path, int freeBlocks = 0) {
    TreeShape shape;
    shape.blockSize = sampleBlockSize;
    shape.leafEntries = 4;
    shape.internalEntries = 2;
    shape.freeBlocks = freeBlocks;
    return buildTree(path, sampleEntries(), shape);
}

// Overwrites the 16-bit or 32-bit field at offset of a block.
inline void patchU16(const std::string& path, BlockAddress block, uint32_t offset, uint16_t value) {
    std::vector<uint8_t> bytes(2);
    storeU16(bytes.data(), value);
    writeBytes(path, block * sampleBlockSize + offset, bytes);
}

inline void patchU32(const std::string& path, BlockAddress block, uint32_t offset, uint32_t value) {
    std::vector<uint8_t> bytes(4);
    storeU32(bytes.data(), value);
    writeBytes(path, block * sampleBlockSize + offset, bytes);
}
