/*
 * Builds cbt tree files for tests by encoding each node image directly and writing the blocks in
 * address order. placeSlots lays out the slot array after a 16-byte node header and packs keys at
 * the block's end, letting a key equal to its predecessor reuse that copy; encodeLeaf and
 * encodeInternal fill the other header words and call it. buildTree sorts and checks the entries,
 * numbers the leaves from block 1, builds parent levels from their children's first entries until
 * one node remains, appends chained free blocks and writes the header into block 0.
 */
#include "tests/support/treebuilder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/endian.h"

namespace {

constexpr int nodeHeaderBytes = 16;

const uint8_t* bytesOf(const std::string& key) {
    return reinterpret_cast<const uint8_t*>(key.data());
}

// Length is checked first, so compare only decides between keys of equal length; keys that compare
// equal but differ in length are stored separately.
bool sameKey(CbtCompare compare, const std::string& a, const std::string& b) {
    return a.size() == b.size() && compare(bytesOf(a), static_cast<uint16_t>(a.size()), bytesOf(b),
                                           static_cast<uint16_t>(b.size())) == 0;
}

// Writes the slots and keys of a node image whose 16-byte header is filled in except for the count
// and the key area start. Keys are stored in slot order up to the end of the block.
void placeSlots(std::vector<uint8_t>& node, int slotBytes, const std::vector<FixtureEntry>& entries,
                const std::vector<BlockAddress>* children, CbtCompare compare) {
    const auto blockSize = static_cast<int>(node.size());
    // First pass: a non-empty key equal to the one before it is marked shared and adds no bytes,
    // so keyBytes counts only stored copies; empty keys are never shared and add nothing either.
    std::vector<bool> shared(entries.size(), false);
    int keyBytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        shared[i] = i > 0 && !entries[i].key.empty() && sameKey(compare, entries[i].key, entries[i - 1].key);
        if (!shared[i]) {
            keyBytes += static_cast<int>(entries[i].key.size());
        }
    }
    const int keyAreaStart = blockSize - keyBytes;
    // Keys fill the block's tail, and the slot array after the header must end at or before the
    // first key. Example: keys "ab", "ab", "c" in a 512-byte leaf give keyBytes 3, key area start
    // 509, and slots ending at 16 + 3 * 8 = 40.
    if (nodeHeaderBytes + static_cast<int>(entries.size()) * slotBytes > keyAreaStart) {
        throw std::runtime_error("node does not fit its block");
    }
    storeI16(node.data() + 12, static_cast<int16_t>(entries.size()));
    storeU16(node.data() + 14, static_cast<uint16_t>(keyAreaStart));
    int offset = keyAreaStart;
    int previousOffset = offset;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A shared key points at the offset its predecessor used, so a run of equal keys all point
        // at the run's first copy; in the example the slots get 509, 509 and 511.
        const int keyOffset = shared[i] ? previousOffset : offset;
        if (!shared[i]) {
            std::copy(entries[i].key.begin(), entries[i].key.end(), node.begin() + offset);
            offset += static_cast<int>(entries[i].key.size());
        }
        previousOffset = keyOffset;
        // Slot layout: key offset, key length, data word, and for internal nodes the child after
        // the separator in bytes 8 to 11, children[0] being kept in header word 0 by
        // encodeInternal.
        uint8_t* slot = node.data() + nodeHeaderBytes + i * slotBytes;
        storeU16(slot, static_cast<uint16_t>(keyOffset));
        storeU16(slot + 2, static_cast<uint16_t>(entries[i].key.size()));
        storeU32(slot + 4, entries[i].data);
        if (children != nullptr) {
            storeU32(slot + 8, (*children)[i + 1]);
        }
    }
}

} // namespace

std::vector<uint8_t> encodeLeaf(uint16_t blockSize, BlockAddress previous, BlockAddress next,
                                const std::vector<FixtureEntry>& entries, CbtCompare compare) {
    std::vector<uint8_t> node(blockSize, 0);
    // Leaves carry all-ones in the first header word, where an internal node keeps its leftmost
    // child; the words at 4 and 8 are the sibling links, 0 at either end of a level.
    storeU32(node.data(), 0xFFFFFFFFu);
    storeU32(node.data() + 4, previous);
    storeU32(node.data() + 8, next);
    placeSlots(node, 8, entries, nullptr, compare);
    return node;
}

std::vector<uint8_t> encodeInternal(uint16_t blockSize, BlockAddress previous, BlockAddress next,
                                    const std::vector<BlockAddress>& children,
                                    const std::vector<FixtureEntry>& separators, CbtCompare compare) {
    if (children.size() != separators.size() + 1) {
        throw std::runtime_error("an internal node needs one child more than separators");
    }
    std::vector<uint8_t> node(blockSize, 0);
    storeU32(node.data(), children.front());
    storeU32(node.data() + 4, previous);
    storeU32(node.data() + 8, next);
    placeSlots(node, 12, separators, &children, compare);
    return node;
}

uint16_t headerCheckWord(const uint8_t* header) {
    uint16_t word = 0;
    // XOR of the twelve 16-bit words in bytes 0 to 23, so the check word stored at 24 is outside
    // its own input.
    for (int offset = 0; offset < 24; offset += 2) {
        word = static_cast<uint16_t>(word ^ loadU16(header + offset));
    }
    return word;
}

std::vector<uint8_t> encodeHeader(const HeaderFields& fields) {
    std::vector<uint8_t> header(26, 0);
    storeU16(header.data(), fields.blockSize);
    storeU32(header.data() + 2, fields.root);
    storeU32(header.data() + 6, fields.highestBlock);
    storeU32(header.data() + 10, fields.firstLeaf);
    storeU32(header.data() + 14, fields.lastLeaf);
    storeU32(header.data() + 18, fields.freeList);
    storeI16(header.data() + 22, fields.height);
    storeU16(header.data() + 24, headerCheckWord(header.data()));
    return header;
}

void writeBytes(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes) {
    // An std::fstream opened for in and out does not create a file, so a missing one is first made
    // empty; seeking past the end and writing then extends it.
    if (!std::filesystem::exists(path)) {
        std::ofstream create(path, std::ios::binary);
    }
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<uint8_t> readBytes(const std::string& path, uint32_t offset, uint32_t count) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes(count);
    file.seekg(offset);
    file.read(reinterpret_cast<char*>(bytes.data()), count);
    // A short read sets failbit, so asking for bytes beyond the end throws rather than returning
    // the zero-filled vector.
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

void writeBlock(const std::string& path, uint16_t blockSize, BlockAddress block,
                const std::vector<uint8_t>& bytes) {
    writeBytes(path, block * blockSize, bytes);
}

std::vector<uint8_t> readBlock(const std::string& path, uint16_t blockSize, BlockAddress block) {
    return readBytes(path, block * blockSize, blockSize);
}

void writeHeader(const std::string& path, const HeaderFields& fields) {
    writeBytes(path, 0, encodeHeader(fields));
}

uint64_t fileLength(const std::string& path) {
    return std::filesystem::file_size(path);
}

TreeLayout buildTree(const std::string& path, const std::vector<FixtureEntry>& entries,
                     const TreeShape& shape) {
    if (shape.leafEntries < 1 || shape.internalEntries < 1) {
        throw std::runtime_error("a tree needs at least one entry per node");
    }
    std::vector<FixtureEntry> sorted = entries;
    // Ties on key are broken by data read as signed, so under one key data 0xFFFFFFFF (-1) sorts
    // before 0.
    const auto order = [&](const FixtureEntry& a, const FixtureEntry& b) {
        const int16_t keyOrder = shape.compare(bytesOf(a.key), static_cast<uint16_t>(a.key.size()),
                                               bytesOf(b.key), static_cast<uint16_t>(b.key.size()));
        if (keyOrder != 0) {
            return keyOrder < 0;
        }
        return static_cast<int32_t>(a.data) < static_cast<int32_t>(b.data);
    };
    std::stable_sort(sorted.begin(), sorted.end(), order);
    // After sorting, order(previous, current) is false only when the two are equal, since a
    // greater pair cannot follow a smaller one.
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (!order(sorted[i - 1], sorted[i])) {
            throw std::runtime_error("two entries are equal in key and data");
        }
    }

    TreeLayout layout;
    layout.blockSize = shape.blockSize;
    const uint16_t blockSize = shape.blockSize;
    std::vector<std::vector<uint8_t>> blocks(1); // block 0 is written last, as the header

    if (!sorted.empty()) {
        // Each node of the level being built: its block and the index of its subtree's first entry.
        struct Built {
            BlockAddress block;
            size_t firstEntry;
        };
        std::vector<Built> level;
        std::vector<BlockAddress> leafBlocks;
        // Leaf addresses are fixed before encoding so each leaf knows both neighbours; blocks
        // holds only the placeholder yet, so leaves get 1, 2 and onward. With 10 entries and
        // leafEntries 4, leaves 1, 2, 3 hold 4, 4 and 2 entries.
        for (size_t start = 0; start < sorted.size(); start += shape.leafEntries) {
            const auto block = static_cast<BlockAddress>(blocks.size() + level.size());
            level.push_back({block, start});
            leafBlocks.push_back(block);
        }
        for (size_t i = 0; i < level.size(); ++i) {
            const size_t start = level[i].firstEntry;
            const size_t end = std::min(sorted.size(), start + shape.leafEntries);
            const std::vector<FixtureEntry> slice(sorted.begin() + start, sorted.begin() + end);
            blocks.push_back(encodeLeaf(blockSize, i > 0 ? level[i - 1].block : 0,
                                        i + 1 < level.size() ? level[i + 1].block : 0, slice, shape.compare));
        }
        // Inserting at the front as each higher level is built is what puts the root first.
        layout.levels.insert(layout.levels.begin(), leafBlocks);

        const size_t fanOut = static_cast<size_t>(shape.internalEntries) + 1;
        // A single leaf skips this loop and is itself the root, height 1. Otherwise each parent
        // takes up to fanOut consecutive nodes: the three leaves above get parent block 4 with
        // children 1, 2, 3 and separators sorted[4] and sorted[8], giving height 2.
        while (level.size() > 1) {
            std::vector<Built> parents;
            for (size_t start = 0; start < level.size(); start += fanOut) {
                parents.push_back(
                    {static_cast<BlockAddress>(blocks.size() + parents.size()), level[start].firstEntry});
            }
            std::vector<BlockAddress> parentBlocks;
            for (size_t p = 0; p < parents.size(); ++p) {
                const size_t start = p * fanOut;
                const size_t end = std::min(level.size(), start + fanOut);
                std::vector<BlockAddress> children;
                std::vector<FixtureEntry> separators;
                for (size_t c = start; c < end; ++c) {
                    children.push_back(level[c].block);
                    if (c > start) {
                        // A separator is the whole first entry of its child's subtree, key and
                        // data, so the internal slot's data word holds that entry's data.
                        separators.push_back(sorted[level[c].firstEntry]);
                    }
                }
                blocks.push_back(encodeInternal(blockSize, p > 0 ? parents[p - 1].block : 0,
                                                p + 1 < parents.size() ? parents[p + 1].block : 0, children,
                                                separators, shape.compare));
                parentBlocks.push_back(parents[p].block);
            }
            layout.levels.insert(layout.levels.begin(), parentBlocks);
            level = parents;
        }
    }

    for (int i = 0; i < shape.freeBlocks; ++i) {
        const auto block = static_cast<BlockAddress>(blocks.size());
        std::vector<uint8_t> free(blockSize, 0);
        // Free blocks are zero except the word at 4, which names the next free block, 0 for the
        // last; two free blocks after root 4 chain 5 to 6 to 0.
        storeU32(free.data() + 4, i + 1 < shape.freeBlocks ? block + 1 : 0);
        blocks.push_back(free);
        layout.freeBlocks.push_back(block);
    }
    layout.highestBlock = static_cast<BlockAddress>(blocks.size() - 1);

    HeaderFields header;
    header.blockSize = blockSize;
    header.highestBlock = layout.highestBlock;
    header.freeList = layout.freeBlocks.empty() ? 0 : layout.freeBlocks.front();
    // With no entries levels is empty and root, leaves and height stay 0, since leaves() needs a
    // level to exist.
    if (!layout.levels.empty()) {
        header.root = layout.root();
        header.firstLeaf = layout.leaves().front();
        header.lastLeaf = layout.leaves().back();
        header.height = layout.height();
    }
    // Block 0 is a full zero block with the 26 header bytes at its start, keeping every later
    // block at its multiple of blockSize.
    blocks[0].assign(blockSize, 0);
    const std::vector<uint8_t> headerBytes = encodeHeader(header);
    std::copy(headerBytes.begin(), headerBytes.end(), blocks[0].begin());

    // Truncation drops any older, longer file; stream errors are checked once, after all blocks
    // are written.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const std::vector<uint8_t>& block : blocks) {
        file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return layout;
}
