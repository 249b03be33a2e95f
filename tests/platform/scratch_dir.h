// A fresh, short temporary directory that is the working directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(root_);
    }

    // Writes a file (relative to the scratch directory) with the given bytes.
    static void put(const std::string& path, const std::string& bytes = "") {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The bytes of a file; "<missing>" when it cannot be opened.
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return "<missing>";
        }
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::string root_;

  private:
    std::filesystem::path previous_;
};
