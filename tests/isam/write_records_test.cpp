// Adding, updating and deleting records: the free-space policy (reuse, split, slack, merge, the
// largest block), the record size limit, and the cursors after each change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

class IsamChange : public IsamTest {
  protected:
    // A new database "db" with the fields K and V and an index "byk" over K.
    IsamDatabase* create() {
        const char* fields[] = {"K", "V", nullptr};
        IsamDatabase* db = isamcreate("db", 0, fields);
        EXPECT_NE(db, nullptr);
        const char* key[] = {"K", nullptr};
        EXPECT_EQ(isamaddindex(db, "byk", key), 1);
        return db;
    }

    // Opens a fixture database written straight in the file formats, with the index "byk" over K.
    IsamDatabase* open(std::vector<std::string> blocks) {
        DatabaseFixture fixture;
        fixture.fields = {"K", "V"};
        fixture.blocks = std::move(blocks);
        fixture.indexes = {{"byk", 1, {0}}};
        fixture.write("db");
        IsamDatabase* db = isamopen("db");
        EXPECT_NE(db, nullptr);
        EXPECT_EQ(isamerr, isamOk);
        return db;
    }

    // A record of the given body size (at least 4 bytes): key, NUL, filler, NUL.
    static std::vector<std::string> sized(const std::string& key, size_t body) {
        return {key, std::string(body - key.size() - 2, 'v')};
    }
};

// A deleted record leaves one free block that a new record takes whole, whole with up to 2 bytes of
// slack, or splits; a record larger than the block goes to the end of the file.
TEST_F(IsamChange, AFreedBlockIsReusedWholeWithSlackOrSplit) {
    struct Case {
        size_t body;
        std::vector<int16_t> lengths; // the length words of the data area afterwards
    } cases[] = {{10, {10}}, {8, {10}}, {7, {7, -1}}, {11, {-10, 11}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        IsamDatabase* db = create();
        ASSERT_NE(db, nullptr);
        const uint32_t first = addRecord(db, sized("a", 10));
        ASSERT_EQ(first, db->firstBlockAddress);
        ASSERT_EQ(isamdelete(db, physicalOf(db)), 1);
        EXPECT_EQ(blocksOf("DB.DB"), (std::vector<BlockInfo>{{first, -10}}));
        EXPECT_TRUE(sound(db));

        const std::vector<std::string> values = sized("b", c.body);
        const uint32_t at = addRecord(db, values);
        EXPECT_EQ(at, c.body <= 10 ? first : first + 12);
        std::vector<BlockInfo> expected;
        uint32_t address = first;
        for (const int16_t length : c.lengths) {
            expected.push_back({address, length});
            address += 2 + static_cast<uint32_t>(length < 0 ? -length : length);
        }
        EXPECT_EQ(blocksOf("DB.DB"), expected);
        EXPECT_EQ(currentValues(db, physicalOf(db)), values);
        EXPECT_TRUE(sound(db));
        ASSERT_EQ(isamcloseall(), 1);
    }
}

// A freed block merges with a free block that ends where it begins, one that begins where it ends,
// or both; the entries of the block swallowed from above are gone (the verifier checks them).
TEST_F(IsamChange, AFreedBlockMergesWithTouchingFreeBlocks) {
    struct Case {
        const char* name;
        std::vector<int> deletions; // record numbers, in order
        std::vector<int16_t> lengths;
    } cases[] = {{"with the block before", {1, 2}, {10, -22, 10}},
                 {"with the block after", {2, 1}, {10, -22, 10}},
                 {"with both", {1, 3, 2}, {10, -34}},
                 {"with neither", {1, 3}, {10, -10, 10, -10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsamDatabase* db = create();
        ASSERT_NE(db, nullptr);
        std::vector<uint32_t> at;
        for (const char* key : {"r0", "r1", "r2", "r3"}) {
            at.push_back(addRecord(db, sized(key, 10)));
        }
        for (const int number : c.deletions) {
            ASSERT_TRUE(seekPhysical(db, at[static_cast<size_t>(number)]));
            ASSERT_EQ(isamdelete(db, physicalOf(db)), 1);
            EXPECT_TRUE(sound(db));
        }
        std::vector<int16_t> lengths;
        for (const BlockInfo& block : blocksOf("DB.DB")) {
            lengths.push_back(block.length);
        }
        EXPECT_EQ(lengths, c.lengths);
        ASSERT_EQ(isamcloseall(), 1);
    }
}

// Merged blocks stay at most 32767 bytes: a merge that would pass it is not done.
TEST_F(IsamChange, MergesStopBelow32768Bytes) {
    IsamDatabase* db = open({record({"a", std::string(16000, 'x')}), record({"b", std::string(16000, 'y')}),
                             record({"c", std::string(760, 'z')}), record({"d", ""})});
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = physicalOf(db);
    ASSERT_EQ(isamfirst(db, physical), 1);
    ASSERT_EQ(isamdelete(db, physical), 1); // a: 16003
    ASSERT_EQ(isamdelete(db, physical), 1); // b merges: 32008
    ASSERT_EQ(isamdelete(db, physical), 1); // c would make 32773: on its own
    EXPECT_TRUE(sound(db));
    const std::vector<BlockInfo> blocks = blocksOf("db.db");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].length, -32008);
    EXPECT_EQ(blocks[1].length, -763);
}

// Only the largest free block is looked at: a record that fits it goes there, even when a smaller one
// would do; one that does not fit it goes to the end of the file.
TEST_F(IsamChange, TheLargestFreeBlockIsChosen) {
    IsamDatabase* db =
        open({record({"a", "1"}), freeBlock(10), record({"b", "2"}), freeBlock(100), record({"c", "3"})});
    ASSERT_NE(db, nullptr);
    const std::vector<BlockInfo> before = blocksOf("db.db");
    EXPECT_EQ(addRecord(db, sized("d", 20)), before[3].address);
    EXPECT_EQ(blocksOf("db.db")[4], (BlockInfo{before[3].address + 22, -78}));
    EXPECT_TRUE(sound(db));
    EXPECT_EQ(addRecord(db, sized("e", 79)), before[4].address + 6);
    EXPECT_TRUE(sound(db));
    IsamIndex* byk = isamindex(db, "byk");
    std::vector<std::string> keys;
    for (int result = isamfirst(db, byk); result == 1; result = isamnext(db, byk)) {
        keys.push_back(currentValues(db, byk).front());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Values of more than 32767 bytes in all would give a negative length word, which marks a free block:
// such a record is refused before anything is written.
TEST_F(IsamChange, RecordsLongerThan32767BytesAreRefused) {
    const char* fields[] = {"K", "V", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    const uint32_t at = addRecord(db, {"k", std::string(32767 - 3, 'v')});
    ASSERT_NE(at, 0u);
    EXPECT_EQ(blocksOf("DB.DB"), (std::vector<BlockInfo>{{at, 32767}}));
    ASSERT_EQ(isamflush(db), 1);
    const std::string data = readFile("DB.DB");
    const std::string index = readFile("DB.IDX");

    const Values tooLong({"k", std::string(32767 - 2, 'v')});
    EXPECT_EQ(isamadd(db, nullptr, tooLong.data()), -1);
    EXPECT_EQ(isamerr, isamIoError);
    IsamIndex* physical = physicalOf(db);
    ASSERT_EQ(isamfirst(db, physical), 1);
    EXPECT_EQ(isamupdate(db, physical, tooLong.data()), -1);
    EXPECT_EQ(isamerr, isamIoError);
    ASSERT_EQ(isamflush(db), 1);
    EXPECT_EQ(readFile("DB.DB"), data);
    EXPECT_EQ(readFile("DB.IDX"), index);
    EXPECT_TRUE(sound(db));
}

// An update rewrites the record in place when it fits its block (a tail of 3 bytes or more is freed
// and merges with a free block after it), and moves it to the largest free block or the end when it
// grows.
TEST_F(IsamChange, UpdateInPlaceShrinkAndMove) {
    IsamDatabase* db =
        open({record({"a", std::string(16, 'x')}), freeBlock(5), record({"b", "2"}), freeBlock(40)});
    ASSERT_NE(db, nullptr);
    const std::vector<BlockInfo> at = blocksOf("db.db");
    IsamIndex* physical = physicalOf(db);
    ASSERT_EQ(isamflush(db), 1);
    const std::string index = readFile("db.idx");

    // Same total: in place, no free-space entry changes, and the index file stays as it was.
    ASSERT_EQ(isamfirst(db, physical), 1);
    const Values same({"A", std::string(16, 'y')});
    ASSERT_EQ(isamupdate(db, physical, same.data()), 1);
    ASSERT_EQ(isamflush(db), 1);
    EXPECT_EQ(readFile("db.idx"), index);
    EXPECT_EQ(blocksOf("db.db"), at);
    EXPECT_TRUE(sound(db));

    // Two bytes shorter: the record keeps its block with slack. Four shorter: the tail of 2 bytes
    // merges with the free block of 5 after it.
    const Values slack({"A", std::string(14, 'y')});
    ASSERT_EQ(isamupdate(db, physical, slack.data()), 1);
    EXPECT_EQ(blocksOf("db.db"), at);
    const Values shorter({"A", std::string(12, 'y')});
    ASSERT_EQ(isamupdate(db, physical, shorter.data()), 1);
    EXPECT_EQ(blocksOf("db.db"),
              (std::vector<BlockInfo>{{at[0].address, 15}, {at[0].address + 17, -9}, at[2], at[3]}));
    EXPECT_EQ(currentValues(db, physical), shorter.strings);
    EXPECT_TRUE(sound(db));

    // Longer: the record takes the front of the block of 40, and its old block merges with the free
    // one after it.
    const Values longer({"A", std::string(20, 'z')});
    ASSERT_EQ(isamupdate(db, physical, longer.data()), 1);
    EXPECT_EQ(physical->currentAddress, at[3].address);
    EXPECT_EQ(blocksOf("db.db"),
              (std::vector<BlockInfo>{
                  {at[0].address, -26}, at[2], {at[3].address, 23}, {at[3].address + 25, -15}}));
    EXPECT_EQ(currentValues(db, physical), longer.strings);
    EXPECT_TRUE(sound(db));
}

// The cursor of the index that updates or deletes ends on the entry that followed the old one; a
// record whose new key sorts further on is met again by a walk that goes on.
TEST_F(IsamChange, CursorsAfterUpdateAndDelete) {
    IsamDatabase* db = create();
    ASSERT_NE(db, nullptr);
    for (const char* key : {"b", "d", "f"}) {
        ASSERT_NE(addRecord(db, {key, "v"}), 0u);
    }
    IsamIndex* byk = isamindex(db, "byk");
    IsamIndex* physical = physicalOf(db);
    const char* d[] = {"d", nullptr};
    const char* b[] = {"b", nullptr};

    ASSERT_EQ(isamfind(db, byk, b), 2);
    const Values c({"c", "v"});
    ASSERT_EQ(isamupdate(db, byk, c.data()), 1);
    EXPECT_EQ(currentValues(db, byk).front(), "d");
    EXPECT_EQ(physical->cursorState, isamOnRecord);
    EXPECT_EQ(currentValues(db, physical).front(), "c");

    ASSERT_EQ(isamfind(db, byk, d), 2);
    const Values g({"g", "v"});
    ASSERT_EQ(isamupdate(db, byk, g.data()), 1);
    EXPECT_EQ(currentValues(db, byk).front(), "f");
    ASSERT_EQ(isamnext(db, byk), 1);
    EXPECT_EQ(currentValues(db, byk).front(), "g");
    EXPECT_TRUE(sound(db));

    // Deleting "f": byk moves to "g"; the "Physical Index" advances one record from where it was.
    ASSERT_EQ(isamfirst(db, physical), 1); // on "c"
    const char* f[] = {"f", nullptr};
    ASSERT_EQ(isamfind(db, byk, f), 2);
    ASSERT_EQ(isamdelete(db, byk), 1);
    EXPECT_EQ(currentValues(db, byk).front(), "g");
    EXPECT_EQ(currentValues(db, physical).front(), "g"); // the record after "c" in the file
    ASSERT_EQ(isamdelete(db, byk), 1);
    EXPECT_EQ(byk->cursorState, isamAfterLast);
    EXPECT_TRUE(sound(db));

    // Without a current record nothing changes.
    ASSERT_EQ(isamflush(db), 1);
    const std::string data = readFile("DB.DB");
    EXPECT_EQ(isamdelete(db, byk), -1);
    EXPECT_EQ(isamerr, isamNoCurrent);
    EXPECT_EQ(isamupdate(db, byk, c.data()), isamAfterLast);
    EXPECT_EQ(isamerr, isamOk);
    EXPECT_EQ(readFile("DB.DB"), data);
    EXPECT_EQ(isamupdate(db, nullptr, c.data()), -1);
    EXPECT_EQ(isamerr, isamBadIndex);
}

// isamadd with an index puts its cursor on the new record; a table that ends early gives the missing
// fields as empty values, in the record and in its keys.
TEST_F(IsamChange, AddPositionsTheIndexAndFillsMissingValues) {
    const char* fields[] = {"K", "V", "W", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    const char* byvw[] = {"V", "W", nullptr};
    ASSERT_EQ(isamaddindex(db, "byvw", byvw), 1);
    IsamIndex* index = isamindex(db, "byvw");
    const char* row[] = {"k2", "x", "y", nullptr};
    ASSERT_EQ(isamadd(db, index, row), 1);
    const char* shortRow[] = {"k1", nullptr};
    ASSERT_EQ(isamadd(db, index, shortRow), 1);
    EXPECT_EQ(index->cursorState, isamOnRecord);
    EXPECT_EQ(currentValues(db, index), (std::vector<std::string>{"k1", "", ""}));
    EXPECT_EQ(blocksOf("DB.DB").back().length, 5);
    ASSERT_EQ(isamfirst(db, index), 1);
    EXPECT_EQ(currentValues(db, index).front(), "k1");
    EXPECT_TRUE(sound(db));

    // Deleting it finds the entry built from the record read back.
    ASSERT_EQ(isamdelete(db, index), 1);
    EXPECT_EQ(currentValues(db, index).front(), "k2");
    EXPECT_TRUE(sound(db));
    EXPECT_EQ(isamadd(db, nullptr, nullptr), 1);
    EXPECT_EQ(isamadd(nullptr, nullptr, row), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_TRUE(sound(db));
}

} // namespace
