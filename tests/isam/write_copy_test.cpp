// Copying databases into packed ones, removing and renaming them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

std::vector<uint32_t> copyProgressCounts;
void recordCopyProgress(uint32_t count) {
    copyProgressCounts.push_back(count);
}

class IsamCopy : public IsamTest {
  protected:
    void SetUp() override {
        IsamTest::SetUp();
        copyProgressCounts.clear();
    }
    void TearDown() override {
        isamprogress(nullptr);
        IsamTest::TearDown();
    }

    // Closes the database "src": fields Name and Ext, indexes byname (Name) and byext (Ext, Name), the
    // records named, then the ones named in deleted removed again.
    static void makeSource(const std::vector<std::string>& names,
                           const std::vector<std::string>& deleted = {}) {
        const char* fields[] = {"Name", "Ext", nullptr};
        IsamDatabase* db = isamcreate("src", 0, fields);
        ASSERT_NE(db, nullptr);
        const char* byName[] = {"Name", nullptr};
        const char* byExt[] = {"Ext", "Name", nullptr};
        ASSERT_EQ(isamaddindex(db, "byname", byName), 1);
        ASSERT_EQ(isamaddindex(db, "byext", byExt), 1);
        for (const std::string& name : names) {
            ASSERT_NE(addRecord(db, {name, name.substr(0, 1) == "z" ? "zip" : "txt"}), 0u);
        }
        IsamIndex* index = isamindex(db, "byname");
        for (const std::string& name : deleted) {
            const char* key[] = {name.c_str(), nullptr};
            ASSERT_EQ(isamfind(db, index, key), 2);
            ASSERT_EQ(isamdelete(db, index), 1);
        }
        ASSERT_TRUE(sound(db));
        ASSERT_EQ(isamclose(db), 1);
    }

    // The first field of every record of the index, in walk order.
    static std::vector<std::string> walk(IsamDatabase* db, const char* indexName) {
        IsamIndex* index = isamindex(db, indexName);
        std::vector<std::string> names;
        for (int result = isamfirst(db, index); result == 1; result = isamnext(db, index)) {
            names.push_back(currentValues(db, index).front());
        }
        return names;
    }
};

// The copy holds the live records back to back in the order of the index named, with no free block,
// and the named indexes of its source.
TEST_F(IsamCopy, PacksTheLiveRecordsInIndexOrder) {
    makeSource({"pear", "zebra", "apple", "fig", "kiwi", "date"}, {"fig", "apple"});
    isamprogress(recordCopyProgress);
    isamerr = 55;
    ASSERT_EQ(isamcopy("src", "dst", "BYNAME", 0), 1);
    EXPECT_EQ(isamerr, isamOk);
    EXPECT_EQ(copyProgressCounts, (std::vector<uint32_t>{1, 2, 3, 4}));

    IsamDatabase* db = isamopen("dst");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(cbtblocksize("DST.IDX"), 512);
    EXPECT_EQ(walk(db, "Physical Index"), (std::vector<std::string>{"date", "kiwi", "pear", "zebra"}));
    uint32_t expected = db->firstBlockAddress;
    for (const BlockInfo& block : blocksOf("DST.DB")) {
        EXPECT_EQ(block.address, expected);
        EXPECT_GT(block.length, 0);
        expected = block.address + 2 + static_cast<uint32_t>(block.length);
    }
    EXPECT_EQ(walk(db, "byext"), (std::vector<std::string>{"date", "kiwi", "pear", "zebra"}));
    EXPECT_EQ(db->indexCount, 3);
    EXPECT_TRUE(sound(db));
}

TEST_F(IsamCopy, AnEmptyDatabaseGivesItsFieldsAndIndexes) {
    makeSource({});
    isamprogress(recordCopyProgress);
    ASSERT_EQ(isamcopy("src", "dst", nullptr, 256), 1);
    EXPECT_TRUE(copyProgressCounts.empty());
    EXPECT_EQ(cbtblocksize("DST.IDX"), 256);
    IsamDatabase* db = isamopen("dst");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(readFile("DST.DB"), "\x09\x00\x02\x00"s + "Name\0Ext\0"s);
    EXPECT_NE(isamindex(db, "byname"), nullptr);
    EXPECT_NE(isamindex(db, "byext"), nullptr);
    EXPECT_TRUE(sound(db));
}

// Without its index file the source can only be walked in file order; the copy then has the
// "Physical Index" alone.
TEST_F(IsamCopy, WithoutTheSourceIndexFileCopiesInFileOrder) {
    makeSource({"pear", "apple", "fig"}, {"apple"});
    ASSERT_TRUE(std::filesystem::remove("SRC.IDX"));
    ASSERT_EQ(isamcopy("src", "dst", "byname", 0), 1);
    EXPECT_EQ(isamerr, isamOk);
    IsamDatabase* db = isamopen("dst");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    EXPECT_EQ(db->indexCount, 1);
    EXPECT_EQ(walk(db, "Physical Index"), (std::vector<std::string>{"pear", "fig"}));
    EXPECT_TRUE(sound(db));
}

TEST_F(IsamCopy, RefusalsCreateNothing) {
    makeSource({"pear"});
    struct Case {
        const char* destination;
        const char* index;
        int16_t error;
    } cases[] = {{"SRC", nullptr, isamCopyToSelf},
                 {"./src.xyz", nullptr, isamCopyToSelf},
                 {".\\Src.idx", nullptr, isamCopyToSelf},
                 {"dst", "nosuch", isamUnknownIndex},
                 {"dst123456", nullptr, isamBadName}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(isamcopy("src", c.destination, c.index, 0), -1);
        EXPECT_EQ(isamerr, c.error);
    }
    EXPECT_EQ(isamcopy("nosuch", "dst", nullptr, 0), -1);
    EXPECT_EQ(isamerr, isamNotFound);
    EXPECT_EQ(isamcopy("src", "dst", nullptr, 1024), -1);
    EXPECT_EQ(isamerr, isamBlockTooBig);
    EXPECT_FALSE(std::filesystem::exists("DST.DB"));
    EXPECT_FALSE(std::filesystem::exists("DST.IDX"));

    // An open destination is in use; an open source too.
    const char* fields[] = {"A", nullptr};
    IsamDatabase* open = isamcreate("dst", 0, fields);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(isamcopy("src", "dst", nullptr, 0), -1);
    EXPECT_EQ(isamerr, isamInUse);
    EXPECT_EQ(isamcopy("dst", "other", nullptr, 0), -1);
    EXPECT_EQ(isamerr, isamInUse);
    EXPECT_EQ(isamfieldcount(open), 1);
    EXPECT_EQ(isamstate.databases, open);
    EXPECT_EQ(open->next, nullptr);
}

// A copy over an earlier partial copy overwrites it.
TEST_F(IsamCopy, OverwritesAnEarlierDestination) {
    makeSource({"pear", "fig"});
    const char* fields[] = {"X", "Y", "Z", nullptr};
    IsamDatabase* old = isamcreate("dst", 0, fields);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(addRecord(old, {"1", "2", "3"}), 0u);
    ASSERT_EQ(isamclose(old), 1);
    ASSERT_EQ(isamcopy("src", "dst", nullptr, 0), 1);
    IsamDatabase* db = isamopen("dst");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamfieldcount(db), 2);
    EXPECT_EQ(walk(db, "byname"), (std::vector<std::string>{"fig", "pear"}));
    EXPECT_TRUE(sound(db));
}

// An index that does not match its data ends its walk without an error: the copy finds out by
// comparing the records it copied with the live records of the data file, and fails with 12.
TEST_F(IsamCopy, AnIndexThatDoesNotMatchItsDataFailsTheCopy) {
    struct Case {
        const char* name;
        int16_t error;
        // Changes the entries of "byname" (tag 1) through its own handle.
        void (*damage)(CbtHandle* handle, uint32_t pearAddress);
    };
    const uint8_t pearKey[] = {1, 'p', 'e', 'a', 'r', 0};
    static const std::vector<uint8_t> pear(pearKey, pearKey + sizeof pearKey);
    const Case cases[] = {
        {"entry lost", isamCorrupted,
         [](CbtHandle* handle, uint32_t address) {
             ASSERT_EQ(cbtdelete(handle, pear.data(), static_cast<uint16_t>(pear.size()), address), 1);
         }},
        {"entry twice", isamCorrupted,
         [](CbtHandle* handle, uint32_t address) {
             const uint8_t key[] = {1, 'p', 'e', 'a', 'r', 'x', 0};
             ASSERT_EQ(cbtinsert(handle, key, sizeof key, address, 1), 1);
         }},
        {"entry into a block", isamIoError,
         [](CbtHandle* handle, uint32_t address) {
             ASSERT_EQ(cbtdelete(handle, pear.data(), static_cast<uint16_t>(pear.size()), address), 1);
             // Lands on the bytes "ea" of the body: a length word far past the end of the file.
             ASSERT_EQ(cbtinsert(handle, pear.data(), static_cast<uint16_t>(pear.size()), address + 3, 1), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSource({"pear", "apple", "fig", "kiwi"});
        IsamDatabase* db = isamopen("src");
        ASSERT_NE(db, nullptr);
        IsamIndex* index = isamindex(db, "byname");
        const char* key[] = {"pear", nullptr};
        ASSERT_EQ(isamfind(db, index, key), 2);
        uint32_t address = 0;
        ASSERT_EQ(cbtdata(index->handle, &address), 1);
        c.damage(index->handle, address);
        ASSERT_EQ(isamclose(db), 1);
        const std::string data = readFile("SRC.DB");

        isamerr = 0;
        EXPECT_EQ(isamcopy("src", "dst", "byname", 0), -1);
        EXPECT_EQ(isamerr, c.error);
        EXPECT_EQ(readFile("SRC.DB"), data);
        // The physical order does not depend on the index, and copies every record.
        EXPECT_EQ(isamcopy("src", "dst", nullptr, 0), 1);
    }
}

class IsamRemoveRename : public IsamCopy {};

TEST_F(IsamRemoveRename, RemoveDeletesBothFilesAndReportsAMissingOne) {
    makeSource({"pear"});
    IsamDatabase* db = isamopen("src");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamremove("SRC.DB"), -1);
    EXPECT_EQ(isamerr, isamInUse);
    ASSERT_EQ(isamclose(db), 1);
    ASSERT_EQ(isamremove("src"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));

    makeSource({"pear"});
    ASSERT_TRUE(std::filesystem::remove("SRC.DB"));
    EXPECT_EQ(isamremove("src"), -1);
    EXPECT_EQ(isamerr, isamNotFound);
    EXPECT_FALSE(std::filesystem::exists("SRC.IDX"));
    EXPECT_EQ(isamremove("../../../../../../../../../../../x"), -1);
    EXPECT_EQ(isamerr, isamBadName);
}

TEST_F(IsamRemoveRename, RenameMovesBothFilesOrNeither) {
    makeSource({"pear"});
    ASSERT_EQ(isamrename("src", "moved"), 1);
    EXPECT_FALSE(std::filesystem::exists("SRC.DB"));
    IsamDatabase* db = isamopen("moved");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(walk(db, "byname"), (std::vector<std::string>{"pear"}));
    EXPECT_EQ(isamrename("moved", "other"), -1);
    EXPECT_EQ(isamerr, isamInUse);
    EXPECT_EQ(isamrename("x", "moved"), -1);
    EXPECT_EQ(isamerr, isamInUse);
    ASSERT_EQ(isamclose(db), 1);

    // The new index file name is taken: the data file gets its old name back.
    writeFile("TAKEN.IDX", "x");
    EXPECT_EQ(isamrename("moved", "taken"), -1);
    EXPECT_EQ(isamerr, isamCannotRename);
    EXPECT_TRUE(std::filesystem::exists("MOVED.DB"));
    EXPECT_TRUE(std::filesystem::exists("MOVED.IDX"));
    EXPECT_FALSE(std::filesystem::exists("TAKEN.DB"));
    // A taken data file name in another letter case, and a missing old database.
    writeFile("taken.db", "x");
    EXPECT_EQ(isamrename("moved", "TAKEN"), -1);
    EXPECT_EQ(isamerr, isamCannotRename);
    EXPECT_EQ(isamrename("nosuch", "new"), -1);
    EXPECT_EQ(isamerr, isamCannotRename);
    EXPECT_TRUE(std::filesystem::exists("MOVED.DB"));
    EXPECT_TRUE(std::filesystem::exists("MOVED.IDX"));
}

} // namespace
