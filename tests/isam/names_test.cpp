// Database file names: normalisation, the drive and directory mapping, and the length limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/isam/isam_fixture.h"

namespace {

using isamtest::IsamTest;

class IsamNames : public IsamTest {
  protected:
    // The ".DB" name of a path, "<16>" when it cannot be built (with isamerr 16 checked).
    std::string dbName(const std::string& path) {
        char buffer[80];
        std::memset(buffer, '#', sizeof buffer);
        isamerr = isamCorrupted;
        const char* result = isamdbname(path.c_str(), buffer, sizeof buffer);
        if (result == nullptr) {
            EXPECT_EQ(isamerr, isamBadName) << path;
            return "<16>";
        }
        EXPECT_EQ(result, buffer);
        EXPECT_EQ(isamerr, isamOk);
        return result;
    }
};

TEST_F(IsamNames, PathsNormaliseAsExpected) {
    // "$" stands for the scratch directory, "C:\TMP\KV.XXXXXX\".
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"x/cat", "$X\\CAT.DB"},
        {"X\\CAT.XYZ", "$X\\CAT.DB"}, // one database with x/cat
        {"c:x\\Cat.db", "$X\\CAT.DB"},
        {"d:x/cat", "$X\\CAT.DB"}, // every drive letter names the one root
        {"D:\\tmp\\cat", "C:\\TMP\\CAT.DB"},
        {"/tmp/cat", "C:\\TMP\\CAT.DB"},
        {"cat.", "$CAT.DB"},              // a lone dot is no extension
        {"abcdefgh.abc", "$ABCDEFGH.DB"}, // 8 characters, extension of 4 with its dot
        {".\\x\\.\\cat", "$X\\CAT.DB"},   // ".\" at the start and inside
        {"x\\y\\..\\cat", "$X\\CAT.DB"},  // "..\" inside the path
        {"x//y/../cat", "$X\\CAT.DB"},    // an empty component changes nothing
        {"..\\cat", "C:\\TMP\\CAT.DB"},
        {"\\tmp\\..\\cat", "C:\\CAT.DB"},
        {"AB:cat", "<16>"}, // a drive part of three characters
        {"1:cat", "<16>"},  // a drive that is no letter
        {":cat", "<16>"},
        {"c:x:cat", "<16>"},         // a second ':'
        {"abcdefghi", "<16>"},       // a name of 9 characters
        {"cat.abcd", "<16>"},        // an extension of 5 characters with its dot
        {"\\..\\cat", "<16>"},       // "..\" above the root
        {"..\\..\\..\\cat", "<16>"}, // above the root from the scratch directory
        {"x\\..", "<16>"},           // a directory, no name
        {"x/", "<16>"},
        {".db", "<16>"}, // an extension without a name
        {"", "<16>"},
    };
    for (const Case& c : cases) {
        std::string expected = c.expected;
        if (!expected.empty() && expected.front() == '$') {
            expected = dosRoot() + expected.substr(1);
        }
        EXPECT_EQ(dbName(c.path), expected) << "path " << c.path;
    }
}

TEST_F(IsamNames, DirectoryLimits) {
    // A given directory is at most 63 characters.
    const std::string given63 = "\\" + std::string(61, 'a') + "\\";
    EXPECT_EQ(dbName(given63 + "cat"), "C:\\" + std::string(61, 'A') + "\\CAT.DB");
    EXPECT_EQ(dbName("\\" + std::string(62, 'a') + "\\cat"), "<16>");

    // The current directory it continues is the host's, at any depth: the absolute name may be far
    // longer than the given directory's limit.
    const std::string given = std::string(62, 'b') + "\\";
    const std::string expected = dosRoot() + std::string(62, 'B') + "\\ABCDEFGH.IDX";
    EXPECT_GT(expected.size(), 78u);
    std::vector<char> buffer(isamNameCapacity);
    ASSERT_NE(isamidxname((given + "abcdefgh").c_str(), buffer.data(), isamNameCapacity), nullptr);
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(dbName("b" + given + "cat"), "<16>");
}

TEST_F(IsamNames, TheNameMustFitTheCallersBuffer) {
    const std::string expected = dosRoot() + "CAT.IDX";
    std::string buffer(expected.size() + 1, '#');
    EXPECT_EQ(isamidxname("cat", buffer.data(), static_cast<int16_t>(expected.size())), nullptr);
    EXPECT_EQ(isamerr, isamBadName);
    EXPECT_EQ(buffer, std::string(expected.size() + 1, '#')); // nothing written
    ASSERT_NE(isamidxname("cat.db", buffer.data(), static_cast<int16_t>(expected.size() + 1)), nullptr);
    EXPECT_EQ(std::string(buffer.c_str()), expected);
    EXPECT_EQ(isamdbname(nullptr, buffer.data(), 80), nullptr);
    EXPECT_EQ(isamerr, isamBadName);
}

} // namespace
