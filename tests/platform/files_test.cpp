/*
 * Checks how the file layer resolves names. A name matches an existing entry in any case, and a
 * backslash separates directories. An existing entry keeps its spelling, while a new file or
 * rename target takes the spelling as given. The tests also cover the counts and positions of
 * transfers, and show that calls on a closed descriptor fail.
 */
#include "platform/files.h"

#include "tests/platform/platform_test.h"

#include <filesystem>
#include <set>

namespace {

using FilesTest = PlatformTest;

// Collects the entry names of one directory level, sorted.
std::set<std::string> listing(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(FilesTest, RenameNeverReplaces) {
    const struct {
        const char* newName;
    } taken[] = {{"TAKEN.DB"}, {"taken.db"}, {"Taken.Db"}, {"C:DIR\\..\\taken.DB"}};
    std::filesystem::create_directory("dir");
    writeFile("old.db", "old");
    writeFile("TAKEN.DB", "taken");
    for (const auto& c : taken) {
        // Each spelling resolves to the taken file or fails outright, so the rename is refused and
        // nothing is moved or overwritten.
        EXPECT_EQ(fileRename("old.db", c.newName), -1) << c.newName;
    }
    EXPECT_EQ(listing("."), (std::set<std::string>{"dir", "old.db", "TAKEN.DB"}));
    EXPECT_EQ(get("old.db"), "old");
    EXPECT_EQ(get("TAKEN.DB"), "taken");
    // Also when the new name is the file itself in another spelling.
    EXPECT_EQ(fileRename("old.db", "OLD.DB"), -1);
    EXPECT_EQ(fileRename("missing.db", "other.db"), -1);
}

TEST_F(FilesTest, RenameIntoMissingNameKeepsItsSpelling) {
    std::filesystem::create_directory("Dir");
    writeFile("OLD.DB", "payload");
    // "old.db" finds OLD.DB, and the new entry is spelled "New.Db" exactly as given.
    ASSERT_EQ(fileRename("old.db", "New.Db"), 0);
    EXPECT_EQ(listing("."), (std::set<std::string>{"Dir", "New.Db"}));
    // "DIR" resolves to the existing "Dir", and the file takes the spelling "Moved.db".
    ASSERT_EQ(fileRename("new.db", "DIR\\Moved.db"), 0);
    EXPECT_EQ(listing("Dir"), (std::set<std::string>{"Moved.db"}));
    EXPECT_EQ(get("Dir/Moved.db"), "payload");
}

TEST_F(FilesTest, OpenCreateDeleteAndExistsResolveNames) {
    EXPECT_EQ(fileOpen("absent.db"), -1); // never creates
    EXPECT_FALSE(fileExists("absent.db"));
    EXPECT_EQ(listing("."), std::set<std::string>{});

    writeFile("DATA.DB", "old contents");
    EXPECT_TRUE(fileExists("data.db"));
    // Creating under another spelling truncates the existing file and keeps the name DATA.DB.
    const int fd = fileCreate("Data.Db"); // the existing file, truncated
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fileClose(fd), 0);
    EXPECT_EQ(listing("."), std::set<std::string>{"DATA.DB"});
    EXPECT_EQ(get("DATA.DB"), "");

    const int created = fileCreate("New.Idx"); // a new file, as written
    ASSERT_GE(created, 0);
    EXPECT_EQ(fileClose(created), 0);
    EXPECT_EQ(listing("."), (std::set<std::string>{"DATA.DB", "New.Idx"}));

    EXPECT_EQ(fileDelete("data.db"), 0);
    EXPECT_EQ(fileDelete("data.db"), -1);
    EXPECT_EQ(listing("."), std::set<std::string>{"New.Idx"});
}

TEST_F(FilesTest, TransfersReportCountsAndPositions) {
    const int fd = fileCreate("f.db");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fileWrite(fd, "0123456789", 10), 10);
    EXPECT_EQ(fileSeekEnd(fd), 10);
    EXPECT_EQ(fileWriteAt(fd, 2, "ab", 2), 2);
    EXPECT_EQ(fileSeek(fd, 0), 0);
    char buffer[16] = {};
    EXPECT_EQ(fileRead(fd, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "01ab");
    // Eight bytes from offset 8 of a 10-byte file leave only 2 to read.
    EXPECT_EQ(fileReadAt(fd, 8, buffer, 16), 2); // short at the end of the file
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(fileRead(fd, buffer, 3), 3); // continues at 4, not after the read at an offset
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(fileSeek(fd, 10), 10);
    // Reading at the end of the file returns 0, not -1.
    EXPECT_EQ(fileRead(fd, buffer, 4), 0);
    EXPECT_EQ(fileClose(fd), 0);
    EXPECT_EQ(get("f.db"), "01ab456789");

    // Every call on the closed descriptor returns -1.
    EXPECT_EQ(fileRead(fd, buffer, 1), -1); // closed descriptor
    EXPECT_EQ(fileWrite(fd, buffer, 1), -1);
    EXPECT_EQ(fileSeek(fd, 0), -1);
    EXPECT_EQ(fileClose(fd), -1);
}

} // namespace

TEST_F(FilesTest, ReplaceTakesTheExistingSpellingAndTruncateAndSyncsWork) {
    std::filesystem::create_directory("Dir");
    writeFile("Dir/KORVO.CFG", "old");
    writeFile("Dir/new.tmp", "new contents");
    // The replace overwrites the target and keeps its existing spelling KORVO.CFG.
    ASSERT_EQ(fileReplace("dir\\new.tmp", "DIR\\korvo.cfg"), 0);
    EXPECT_EQ(listing("Dir"), std::set<std::string>{"KORVO.CFG"});
    EXPECT_EQ(get("Dir/KORVO.CFG"), "new contents");
    EXPECT_EQ(fileSyncDirectory("dir\\korvo.cfg"), 0);
    // A bare name syncs the current directory, and a name in a directory that does not exist
    // fails.
    EXPECT_EQ(fileSyncDirectory("korvo.cfg"), 0); // the current directory
    EXPECT_EQ(fileSyncDirectory("missing\\korvo.cfg"), -1);
    EXPECT_EQ(fileReplace("absent.tmp", "DIR\\korvo.cfg"), -1);

    const int fd = fileOpen("dir\\korvo.cfg");
    ASSERT_GE(fd, 0);
    // Truncating to 3 bytes leaves "new" of "new contents".
    EXPECT_EQ(fileTruncate(fd, 3), 0);
    EXPECT_EQ(fileSync(fd), 0);
    EXPECT_EQ(fileClose(fd), 0);
    EXPECT_EQ(get("Dir/KORVO.CFG"), "new");
    EXPECT_EQ(fileSync(fd), -1); // closed
}
