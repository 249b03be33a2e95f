// Shared fixture of the block store tests: a short temporary directory, block files with a known
// pattern, views of a pool's recency list, and clean-up of whatever a test left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/blockstore/blockstore.h"
#include "engine/blockstore/internal.h"
#include "tests/support/tempdir.h"

// The byte at offset i of block b in a pattern file (block 0 starts with the block size instead).
inline uint8_t patternByte(uint32_t block, uint32_t i) {
    return static_cast<uint8_t>(block * 31 + i * 7 + 1);
}

// What a test can see of one buffer.
struct BufferState {
    int16_t pinCount;
    int16_t descriptor;
    BlockAddress blockNumber;
    int16_t dirty;
    bool operator==(const BufferState&) const = default;
};

class BlockStoreTest : public ::testing::Test {
  protected:
    // Closes the files and destroys the pools that a test left behind, so that every test starts
    // with empty registries even when an assertion stopped it half-way.
    void TearDown() override {
        while (blockstore::fileRegistry != nullptr) {
            blkclose(blockstore::fileRegistry);
        }
        while (blockstore::poolRegistry != nullptr) {
            blkpooldestroy(blockstore::poolRegistry);
        }
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // Writes a file of `blocks` blocks of blockSize bytes in the pattern; returns its path.
    std::string makeBlockFile(const std::string& name, int16_t blockSize, uint32_t blocks) const {
        std::vector<uint8_t> bytes(static_cast<size_t>(blockSize) * blocks);
        for (uint32_t block = 0; block < blocks; ++block) {
            for (uint32_t i = 0; i < static_cast<uint32_t>(blockSize); ++i) {
                bytes[block * blockSize + i] = patternByte(block, i);
            }
        }
        bytes[0] = static_cast<uint8_t>(blockSize);
        bytes[1] = static_cast<uint8_t>(static_cast<uint16_t>(blockSize) >> 8);
        writeFile(name, bytes);
        return path(name);
    }

    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<uint8_t> readFile(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Bytes [block x size, + size) of a file.
    std::vector<uint8_t> fileBlock(const std::string& name, uint32_t block, int16_t size) const {
        const std::vector<uint8_t> bytes = readFile(name);
        const size_t start = static_cast<size_t>(block) * size;
        if (start + size > bytes.size()) {
            return {};
        }
        return {bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(start + size)};
    }

    static std::vector<uint8_t> patternBlock(uint32_t block, int16_t size) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = patternByte(block, i);
        }
        return bytes;
    }

    static std::vector<uint8_t> bytesAt(const uint8_t* data, int16_t size) { return {data, data + size}; }

    // The buffers from the least- to the most-recently-used end, after checking that the list is
    // consistent both ways and that every data area follows its header.
    static std::vector<BlockBuffer*> recencyList(const BufferPool* pool) {
        std::vector<BlockBuffer*> forward;
        for (BlockBuffer* buffer = pool->leastRecent; buffer != nullptr; buffer = buffer->newer) {
            EXPECT_EQ(buffer->data, reinterpret_cast<uint8_t*>(buffer) + sizeof(BlockBuffer));
            forward.push_back(buffer);
            if (forward.size() > 100000) {
                ADD_FAILURE() << "recency list does not end";
                return forward;
            }
        }
        std::vector<BlockBuffer*> backward;
        for (BlockBuffer* buffer = pool->mostRecent; buffer != nullptr && backward.size() <= forward.size();
             buffer = buffer->older) {
            backward.insert(backward.begin(), buffer);
        }
        EXPECT_EQ(forward, backward) << "the two directions of the recency list differ";
        return forward;
    }

    static std::vector<BufferState> states(const BufferPool* pool) {
        std::vector<BufferState> result;
        for (const BlockBuffer* buffer : recencyList(pool)) {
            result.push_back({buffer->pinCount, buffer->descriptor, buffer->blockNumber, buffer->dirty});
        }
        return result;
    }

    // Block numbers held by the buffers, least recently used first (noBlock for a free buffer).
    static std::vector<BlockAddress> blocks(const BufferPool* pool) {
        std::vector<BlockAddress> result;
        for (const BlockBuffer* buffer : recencyList(pool)) {
            result.push_back(buffer->blockNumber);
        }
        return result;
    }

    static BlockBuffer* bufferOf(const uint8_t* data) {
        return reinterpret_cast<BlockBuffer*>(const_cast<uint8_t*>(data) - sizeof(BlockBuffer));
    }

    // Puts a read-only (or a read-write) descriptor of the same file under a block file's descriptor,
    // so that writes through it fail (or work again) while reads go on.
    void makeReadOnly(const BlockFile* file, const std::string& name) const {
        replaceDescriptor(file, name, O_RDONLY);
    }
    void makeWritable(const BlockFile* file, const std::string& name) const {
        replaceDescriptor(file, name, O_RDWR);
    }

    TempDir dir_;

  private:
    void replaceDescriptor(const BlockFile* file, const std::string& name, int flags) const {
        const int other = open(path(name).c_str(), flags | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(dup2(other, file->descriptor), file->descriptor);
        close(other);
    }
};
