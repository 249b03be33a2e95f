#include "platform/files.h"

#include "tests/platform/platform_test.h"

#include <algorithm>
#include <filesystem>

namespace {

class NamesTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        std::filesystem::create_directories("Dir/Sub");
        for (const char* file : {"Dir/FILE.DB", "mixed.txt", "MIXED.TXT", "aBc", "abC", "Abc", "ABc"}) {
            writeFile(file, "");
        }
    }
};

TEST_F(NamesTest, ResolvesComponentsWithoutRegardToCase) {
    std::string upperRoot = dir_.path();
    std::transform(upperRoot.begin(), upperRoot.end(), upperRoot.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    std::replace(upperRoot.begin(), upperRoot.end(), '/', '\\');
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"dir\\file.db", "Dir/FILE.DB"},                  // upper-case file under a lower-case name
        {"C:dir\\file.db", "Dir/FILE.DB"},                // drive prefix, relative rest
        {"dir//file.db", "Dir/FILE.DB"},                  // repeated separators
        {"mixed.txt", "mixed.txt"},                       // exact match wins ...
        {"MIXED.TXT", "MIXED.TXT"},                       // ... in either spelling
        {"Mixed.Txt", "MIXED.TXT"},                       // otherwise the first in byte order
        {"abc", "ABc"},                                   // among several that differ only in case
        {"dir\\NEW.DB", "Dir/NEW.DB"},                    // a missing file stays as written
        {"DIR\\missing\\file.db", "Dir/missing/file.db"}, // everything below a missing part too
        {"dir/./SUB/../file.db", "Dir/./Sub/../FILE.DB"}, // "." and ".." kept
        {"d:" + upperRoot + "\\DIR\\File.Db", dir_.path() + "/Dir/FILE.DB"}, // any drive is the root
        {"C:\\", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostPath(c.name), c.expected) << c.name;
    }
}

TEST_F(NamesTest, CurrentDirectoryIsTheWorkingDirectoryInDosForm) {
    EXPECT_EQ(currentDrive(), 2);
    std::string expected = dir_.path().substr(1);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    std::filesystem::current_path("Dir/Sub");
    expected += "\\Dir\\Sub";
    for (int drive : {0, 2, 3}) {
        std::string directory = "stale";
        ASSERT_TRUE(currentDirectory(drive, directory));
        EXPECT_EQ(directory, expected) << drive;
    }
    std::filesystem::current_path("/");
    std::string directory = "stale";
    ASSERT_TRUE(currentDirectory(2, directory));
    EXPECT_EQ(directory, "");
}

} // namespace
