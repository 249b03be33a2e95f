// The cbt layer around one test: a fresh pool and a short temporary directory, everything closed
// again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cbt/cbt.h"
#include "engine/cbt/internal.h"
#include "tests/support/tempdir.h"
#include "tests/support/treebuilder.h"

class CbtLayer : public ::testing::Test {
  protected:
    void TearDown() override {
        if (cbtbuffersize() != 0) {
            EXPECT_EQ(cbtcloseall(), 1);
        }
    }

    // Initialises the layer with buffers of the given size.
    void init(int16_t count = 8, int16_t size = 2048) { ASSERT_EQ(cbtinit(count, size), 1); }

    std::string path(const std::string& name = "t.idx") const { return dir.file(name); }

    TempDir dir;
};

inline const uint8_t* keyBytes(const std::string& key) {
    return reinterpret_cast<const uint8_t*>(key.data());
}
inline uint16_t keyLength(const std::string& key) {
    return static_cast<uint16_t>(key.size());
}

// The key under the cursor, read with cbtkey.
inline std::string keyAtCursor(CbtHandle* handle) {
    std::vector<uint8_t> buffer(32767); // the longest key of any block size
    if (cbtkey(handle, buffer.data(), static_cast<int16_t>(buffer.size())) != 1) {
        return "<no key>";
    }
    uint16_t length = 0;
    cbtkeylen(handle, &length);
    return std::string(buffer.begin(), buffer.begin() + length);
}
