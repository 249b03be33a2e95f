// Fixture builder for cbt files: writes trees straight in the file format described in
// engine/cbt/cbt.h, without the engine's update code, plus raw readers and writers of headers and
// blocks for damaged fixtures. Every call throws std::runtime_error when it cannot do its work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"

struct FixtureEntry {
    std::string key; // any bytes
    uint32_t data;
};

struct TreeShape {
    uint16_t blockSize = 512;
    int leafEntries = 4;     // entries per leaf; the last leaf takes the rest
    int internalEntries = 3; // separators per internal node (each node has one more child)
    int freeBlocks = 0;      // zeroed blocks after the tree, chained on the free list in block order
    CbtCompare compare = cbtdefaultcompare; // orders the entries and decides which keys are shared
};

// Where a built tree's blocks are.
struct TreeLayout {
    uint16_t blockSize = 0;
    std::vector<std::vector<BlockAddress>> levels; // levels[0] holds the root, the last the leaves
    std::vector<BlockAddress> freeBlocks;          // in free-list order from the head
    BlockAddress highestBlock = 0;

    BlockAddress root() const { return levels.empty() ? 0 : levels.front().front(); }
    int16_t height() const { return static_cast<int16_t>(levels.size()); }
    const std::vector<BlockAddress>& leaves() const { return levels.back(); }
};

// The twelve header words; the check word is computed when the header is encoded.
struct HeaderFields {
    uint16_t blockSize = 512;
    uint32_t root = 0;
    uint32_t highestBlock = 0;
    uint32_t firstLeaf = 0;
    uint32_t lastLeaf = 0;
    uint32_t freeList = 0;
    int16_t height = 0;
};

// Sorts the entries (key under the shape's comparison, then data as signed 32-bit integers) and writes
// a tree that holds them, packed leaf by leaf and level by level, leaves first in block order:
// blocks 1 .. L are the leaves, then each level above, the root last; free blocks follow. Adjacent
// entries with equal keys of equal length share one stored copy. No entries make an empty tree.
// Throws when two entries are equal or a node does not fit its block.
TreeLayout buildTree(const std::string& path, const std::vector<FixtureEntry>& entries,
                     const TreeShape& shape);

// Node images of blockSize bytes: entries in the order given, keys stored as buildTree stores them.
std::vector<uint8_t> encodeLeaf(uint16_t blockSize, BlockAddress previous, BlockAddress next,
                                const std::vector<FixtureEntry>& entries,
                                CbtCompare compare = cbtdefaultcompare);
// children[0] is the leftmost child; separators[i] goes with children[i + 1].
std::vector<uint8_t> encodeInternal(uint16_t blockSize, BlockAddress previous, BlockAddress next,
                                    const std::vector<BlockAddress>& children,
                                    const std::vector<FixtureEntry>& separators,
                                    CbtCompare compare = cbtdefaultcompare);

// The 26 header bytes with their check word.
std::vector<uint8_t> encodeHeader(const HeaderFields& fields);
uint16_t headerCheckWord(const uint8_t* header);

// Raw file access: bytes at an offset (the file grows as needed), whole blocks, the header.
void writeBytes(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path, uint32_t offset, uint32_t count);
void writeBlock(const std::string& path, uint16_t blockSize, BlockAddress block,
                const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBlock(const std::string& path, uint16_t blockSize, BlockAddress block);
void writeHeader(const std::string& path, const HeaderFields& fields);
uint64_t fileLength(const std::string& path);
