// Creating databases and defining indexes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

// Adds nothing to IsamTest; it only gives the creation tests their own suite name.
class IsamCreate : public IsamTest {};

// Shared by every test that registers recordProgress, so IsamAddIndex::SetUp clears it before each
// test; IsamCreate's tests never register the callback and never read it.
std::vector<uint32_t> progressCounts;
// Registered through isamprogress; the expectations below show one call per record walked,
// carrying the running count (1, 2, 3, 4 for four records).
void recordProgress(uint32_t count) {
    progressCounts.push_back(count);
}

TEST_F(IsamCreate, WritesTheHeaderAndOpensTheNewDatabase) {
    const char* fields[] = {"A", "BC", nullptr};
    IsamDatabase* db = isamcreate("new", 0, fields);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    // The header is a word holding the byte length of the name list (5 for "A\0BC\0") and a word
    // holding the field count (2), so the first block sits at 4 + 5 = 9.
    EXPECT_EQ(readFile("NEW.DB"), "\x05\x00\x02\x00"s + "A\0BC\0"s);
    EXPECT_EQ(db->firstBlockAddress, 9u);
    // A block size of 0 gives an index file with 512-byte blocks.
    EXPECT_EQ(cbtblocksize("NEW.IDX"), 512);
    ASSERT_EQ(db->indexCount, 1);
    EXPECT_EQ(db->indexes->name, "Physical Index");
    EXPECT_EQ(db->indexes->tag, 0);
    // A new database has only the physical index, with tag 0, and since it holds no records
    // isamfirst reports after-last.
    EXPECT_EQ(isamfirst(db, db->indexes), isamAfterLast);
    EXPECT_TRUE(sound(db));
}

TEST_F(IsamCreate, OverwritesAClosedDatabaseAndRefusesAnOpenOne) {
    const char* fields[] = {"A", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(addRecord(db, {"x"}), 0u);
    const std::string before = readFile("DB.DB");

    // "DB.XYZ" names the open database, because the extension and the letter case of "db" do not
    // matter, so the call is refused with isamInUse before the data file is touched.
    EXPECT_EQ(isamcreate("DB.XYZ", 0, fields), nullptr);
    EXPECT_EQ(isamerr, isamInUse);
    EXPECT_EQ(readFile("DB.DB"), before);

    ASSERT_EQ(isamclose(db), 1);
    db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    // Re-creating the closed database truncates it to a header alone; the record "x" is gone.
    EXPECT_EQ(readFile("DB.DB"), "\x02\x00\x01\x00"s + "A\0"s);
    EXPECT_EQ(isamfirst(db, physicalOf(db)), isamAfterLast);
    EXPECT_TRUE(sound(db));
}

TEST_F(IsamCreate, RefusedCreationsLeaveNoFile) {
    const char* fields[] = {"A", nullptr};
    // The 1024-byte block size is refused before any file exists, so the directory stays empty.
    EXPECT_EQ(isamcreate("big", 1024, fields), nullptr);
    EXPECT_EQ(isamerr, isamBlockTooBig);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
    EXPECT_EQ(isamcreate("a/../../../../../../../../../../x", 0, fields), nullptr);
    EXPECT_EQ(isamerr, isamBadName);
}

class IsamAddIndex : public IsamTest {
  protected:
    void SetUp() override {
        IsamTest::SetUp();
        // progressCounts is global, so counts left by an earlier test would otherwise leak into
        // this one.
        progressCounts.clear();
        const char* fields[] = {"Name", "Ext", nullptr};
        db_ = isamcreate("db", 0, fields);
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override {
        isamprogress(nullptr);
        IsamTest::TearDown();
    }
    IsamDatabase* db_ = nullptr;
};

TEST_F(IsamAddIndex, FillsTheIndexFromTheRecordsAndTakesTheNextTags) {
    for (const char* name : {"pear", "Apple", "fig", "apple"}) {
        ASSERT_NE(addRecord(db_, {name, "txt"}), 0u);
    }
    isamprogress(recordProgress);
    const char* byName[] = {"NAME", nullptr};
    // Field names match regardless of case: "NAME" finds the field Name.
    ASSERT_EQ(isamaddindex(db_, "byname", byName), 1);
    EXPECT_EQ(progressCounts, (std::vector<uint32_t>{1, 2, 3, 4}));
    const char* byBoth[] = {"ext", "name", nullptr};
    ASSERT_EQ(isamaddindex(db_, "byboth", byBoth), 1);
    EXPECT_TRUE(sound(db_));

    // Index names match regardless of case too; tags go 1, 2 in order of definition after the
    // physical index's 0.
    IsamIndex* index = isamindex(db_, "BYNAME");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->tag, 1);
    EXPECT_EQ(isamindex(db_, "byboth")->tag, 2);
    EXPECT_EQ(physicalOf(db_)->cursorState, isamAfterLast);
    // The new index is on its first record: equal keys in address order.
    EXPECT_EQ(index->cursorState, isamOnRecord);
    EXPECT_EQ(currentValues(db_, index), (std::vector<std::string>{"Apple", "txt"}));
    ASSERT_EQ(isamnext(db_, index), 1);
    EXPECT_EQ(currentValues(db_, index), (std::vector<std::string>{"apple", "txt"}));

    ASSERT_EQ(isamclose(db_), 1);
    db_ = isamopen("db");
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(db_->indexCount, 3);
    // The catalog survives reopening and gives back the fields' own spellings, not the
    // "ext"/"name" used to define the index.
    const char* const* fields = isamindexfields(db_, isamindex(db_, "byboth"));
    ASSERT_NE(fields, nullptr);
    EXPECT_STREQ(fields[0], "Ext");
    EXPECT_STREQ(fields[1], "Name");
    EXPECT_TRUE(sound(db_));
}

TEST_F(IsamAddIndex, RefusesBeforeWritingAnything) {
    ASSERT_NE(addRecord(db_, {"a", "b"}), 0u);
    const std::string index = readFile("DB.IDX");
    const char* name[] = {"name", nullptr};
    const char* unknown[] = {"name", "size", nullptr};
    const std::string longName(600, 'n');
    struct Case {
        const char* name;
        const char* const* fields;
        int16_t error;
    } cases[] = {{"PHYSICAL INDEX", name, isamDuplicateIndex},
                 {"x", unknown, isamUnknownField},
                 {longName.c_str(), name, isamKeyTooLong}};
    // "PHYSICAL INDEX" clashes with the built-in index whatever its case; a 600-character index
    // name is refused as too long a key.
    for (const Case& c : cases) {
        EXPECT_EQ(isamaddindex(db_, c.name, c.fields), -1);
        EXPECT_EQ(isamerr, c.error);
    }
    EXPECT_EQ(isamaddindex(nullptr, "x", name), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(db_->indexCount, 1);
    // Flushing first means any buffered write would show up in the comparison with the saved index
    // file.
    ASSERT_EQ(isamflush(db_), 1);
    EXPECT_EQ(readFile("DB.IDX"), index);
    EXPECT_TRUE(sound(db_));
}

TEST_F(IsamAddIndex, OnAnEmptyDatabaseLeavesTheIndexPastItsEnd) {
    isamprogress(recordProgress);
    const char* name[] = {"name", nullptr};
    ASSERT_EQ(isamaddindex(db_, "byname", name), 1);
    EXPECT_EQ(isamindex(db_, "byname")->cursorState, isamAfterLast);
    // An empty database gives no progress call at all.
    EXPECT_TRUE(progressCounts.empty());
    EXPECT_TRUE(sound(db_));
}

TEST_F(IsamAddIndex, RefusesATagAbove96) {
    const char* name[] = {"name", nullptr};
    for (int tag = 1; tag <= 96; ++tag) {
        ASSERT_EQ(isamaddindex(db_, ("i" + std::to_string(tag)).c_str(), name), 1) << tag;
    }
    EXPECT_EQ(isamindex(db_, "i96")->tag, 96);
    // Tags 1 through 96 are taken, so a 97th index is refused; the database still accepts records
    // afterwards.
    EXPECT_EQ(isamaddindex(db_, "one more", name), -1);
    EXPECT_EQ(isamerr, isamTooManyIndexes);
    ASSERT_NE(addRecord(db_, {"a", "b"}), 0u);
    EXPECT_TRUE(sound(db_));
}

// A record whose key the tree refuses (longer than the buffer size - 28) fails the definition after
// its catalog entry was written; the walk still visits every record, and nothing of the index stays.
TEST_F(IsamAddIndex, AFailedBuildLeavesNoTrace) {
    ASSERT_NE(addRecord(db_, {"a", "1"}), 0u);
    // This key is 1 tag byte + 490 + NUL = 492 bytes, above 512 − 28 = 484, so the tree refuses
    // it.
    ASSERT_NE(addRecord(db_, {std::string(490, 'k'), "2"}), 0u);
    ASSERT_NE(addRecord(db_, {"c", "3"}), 0u);
    isamprogress(recordProgress);
    const char* name[] = {"name", nullptr};
    EXPECT_EQ(isamaddindex(db_, "byname", name), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    // The count reaches 3, so the walk went on past the refused second record.
    EXPECT_EQ(progressCounts, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(isamindex(db_, "byname"), nullptr);
    EXPECT_EQ(db_->indexCount, 1);
    EXPECT_TRUE(sound(db_));

    const char* ext[] = {"ext", nullptr};
    ASSERT_EQ(isamaddindex(db_, "byext", ext), 1);
    // The failed definition took no tag, so tag 1 is free again.
    EXPECT_EQ(isamindex(db_, "byext")->tag, 1);
    ASSERT_EQ(isamclose(db_), 1);
    db_ = isamopen("db");
    ASSERT_NE(db_, nullptr);
    // Only the physical index and byext are in the reopened catalog.
    EXPECT_EQ(db_->indexCount, 2);
    EXPECT_TRUE(sound(db_));
}

} // namespace
