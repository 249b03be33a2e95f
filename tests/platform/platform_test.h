// The fixture of the platform tests: each test runs in a fresh temporary working directory.
#pragma once

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

class PlatformTest : public ::testing::Test {
  protected:
    // The bytes of a file (relative to the working directory); "<missing>" when there is none.
    static std::string get(const std::string& path) {
        return std::filesystem::exists(path) ? readFile(path) : "<missing>";
    }

    TempDir dir_{TempDir::enter};
};
