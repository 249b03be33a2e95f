// The fixture of the ISAM tests: a short temporary working directory, and an engine that is shut
// down after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/isam/isam.h"
#include "tests/support/database_fixture.h"
#include "tests/support/tempdir.h"

namespace isamtest {

// Runs each test in a fresh working directory under /tmp (short, as the engine wants) and shuts the
// engine down afterwards.
class IsamTest : public ::testing::Test {
  protected:
    void TearDown() override { isamcloseall(); }

    // The normalised form of the working directory (the scratch directory): "C:\TMP\KV.XXXXXX\".
    std::string dosRoot() const {
        std::string dos = "C:" + std::filesystem::current_path().string() + "/";
        for (char& c : dos) {
            c = c == '/' ? '\\' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        return dos;
    }

    TempDir dir_{TempDir::enter};
};

} // namespace isamtest
