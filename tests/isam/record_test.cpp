// Record access: the physical walk, walks in index order, isamfind, isamreclen and isamread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/isam/isam_fixture.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

// Shared helpers for the record tests: open writes and opens a fixture, current reads the current
// record through isamreclen then isamread, and walk runs isamfirst/isamnext to the end, collecting
// first values.
class IsamRecords : public IsamTest {
  protected:
    // Opens a fixture database written as "db".
    IsamDatabase* open(const DatabaseFixture& fixture, TreeShape shape = {}) {
        // isamerr is only checked with EXPECT, so a failed open still returns the null database;
        // every caller then ASSERTs it is non-null.
        fixture.write("db", shape);
        IsamDatabase* db = isamopen("db");
        EXPECT_NE(db, nullptr);
        EXPECT_EQ(isamerr, isamOk);
        return db;
    }

    // The current record's values as isamread splits them with a buffer of its length word; "<n>"
    // for a result n other than 1. Absent values show as "<null>".
    static std::vector<std::string> current(IsamDatabase* db, IsamIndex* index) {
        uint16_t length = 0;
        const int lengthResult = isamreclen(db, index, &length);
        if (lengthResult != 1) {
            return {"<" + std::to_string(lengthResult) + ">"};
        }
        // The buffer is exactly the length word, with no spare byte, so a length word that did not
        // count every NUL would cut the last value short.
        std::vector<char> buffer(length);
        // Every slot starts pointing into the buffer rather than at null, so the check below
        // proves isamread itself writes the terminating null after the last value.
        std::vector<char*> fields(static_cast<size_t>(db->fieldCount) + 1, buffer.data());
        const int result = isamread(db, index, fields.data(), buffer.data(), length);
        if (result != 1) {
            return {"<" + std::to_string(result) + ">"};
        }
        EXPECT_EQ(fields.back(), nullptr);
        std::vector<std::string> values;
        for (int16_t i = 0; i < db->fieldCount; ++i) {
            values.emplace_back(fields[static_cast<size_t>(i)] != nullptr ? fields[static_cast<size_t>(i)]
                                                                          : "<null>");
        }
        return values;
    }

    // Every record of the index in walk order, by the first field's value.
    static std::vector<std::string> walk(IsamDatabase* db, IsamIndex* index) {
        std::vector<std::string> names;
        // A result other than 1 ends the walk; at the end of an index that is -3, which leaves
        // isamerr at isamOk and the cursor after the last record, as checked below.
        for (int result = isamfirst(db, index); result == 1; result = isamnext(db, index)) {
            names.push_back(current(db, index).front());
        }
        EXPECT_EQ(isamerr, isamOk);
        EXPECT_EQ(index->cursorState, isamAfterLast);
        return names;
    }
};

// Free blocks of several sizes sit before, between and after records, and the last record's block
// is longer than its body.
TEST_F(IsamRecords, PhysicalWalkSkipsFreeBlocks) {
    DatabaseFixture fixture;
    fixture.fields = {"A", "BC"};
    fixture.blocks = {freeBlock(5),   record({"r1", "x"}), freeBlock(1),
                      freeBlock(300), record({"r2", ""}),  block(8, body({"r3", "yy"}) + "ss"),
                      freeBlock(2)};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = isamindex(db, "Physical Index");
    ASSERT_NE(physical, nullptr);
    const std::vector<uint32_t> at = fixture.addresses();

    ASSERT_EQ(isamfirst(db, physical), 1);
    // A 5-byte free block and its 2-byte length word put the first record 7 bytes past the first
    // block.
    EXPECT_EQ(physical->currentAddress, db->firstBlockAddress + 7);
    EXPECT_EQ(physical->currentAddress, at[1]);
    EXPECT_EQ(current(db, physical), (std::vector<std::string>{"r1", "x"}));
    ASSERT_EQ(isamnext(db, physical), 1);
    EXPECT_EQ(physical->currentAddress, at[4]);
    EXPECT_EQ(current(db, physical), (std::vector<std::string>{"r2", ""}));
    ASSERT_EQ(isamnext(db, physical), 1);
    // The block holds 8 bytes: "r3", NUL, "yy", NUL (6 bytes) and the slack "ss", which isamread
    // drops.
    EXPECT_EQ(current(db, physical), (std::vector<std::string>{"r3", "yy"})); // slack ignored
    EXPECT_EQ(isamnext(db, physical), -3);
    EXPECT_EQ(isamerr, isamOk); // the end of the data file is no error
    // Once past the end, isamnext keeps returning -3, and isamread returns -3 before it touches
    // its null arguments.
    EXPECT_EQ(isamnext(db, physical), -3);
    EXPECT_EQ(isamread(db, physical, nullptr, nullptr, 0), -3);
    EXPECT_EQ(isamerr, isamOk);

    // The walk restarts from isamfirst after the cursor ran off the end.
    EXPECT_EQ(walk(db, physical), (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(IsamRecords, EmptyDatabaseHasNoRecords) {
    DatabaseFixture fixture;
    fixture.fields = {"Name"};
    fixture.indexes = {{"byname", 1, {0}}};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    for (const char* name : {"Physical Index", "byname"}) {
        IsamIndex* index = isamindex(db, name);
        ASSERT_NE(index, nullptr);
        // With no records, both the physical and the named index report -3 and keep address 0.
        EXPECT_EQ(isamfirst(db, index), -3) << name;
        EXPECT_EQ(isamnext(db, index), -3) << name;
        EXPECT_EQ(isamerr, isamOk) << name;
        EXPECT_EQ(index->currentAddress, 0u);
    }
}

TEST_F(IsamRecords, NeverPositionedIndexHasNoCurrentRecord) {
    DatabaseFixture fixture;
    fixture.fields = {"Name"};
    fixture.indexes = {{"byname", 1, {0}}};
    fixture.blocks = {record({"a"})};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    for (const char* name : {"Physical Index", "byname"}) {
        IsamIndex* index = isamindex(db, name);
        ASSERT_NE(index, nullptr);
        // isamerr is set to an error beforehand so the check below proves each call resets it to
        // isamOk.
        isamerr = isamCorrupted;
        uint16_t length = 99;
        EXPECT_EQ(isamreclen(db, index, &length), -2) << name;
        // A -2 result still writes 0 into the length.
        EXPECT_EQ(length, 0);
        EXPECT_EQ(isamerr, isamOk);
        char buffer[8];
        char* fields[2];
        isamerr = isamCorrupted;
        EXPECT_EQ(isamread(db, index, fields, buffer, sizeof buffer), -2) << name;
        EXPECT_EQ(isamerr, isamOk);
        // A cursor never positioned treats isamnext as isamfirst, so it lands on the only record.
        EXPECT_EQ(isamnext(db, index), 1) << name; // from -2, next is first
    }
}

TEST_F(IsamRecords, PhysicalIndexOnAddressZeroHasNoRecordToRead) {
    DatabaseFixture fixture;
    fixture.fields = {"Name"};
    fixture.blocks = {record({"a"})};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = isamindex(db, "Physical Index");
    // Forcing the cursor onto address 0 shows isamread refusing with isamNoCurrent while
    // isamreclen does not apply that rule.
    physical->cursorState = isamOnRecord; // as a change to the data file can leave it
    physical->currentAddress = 0;
    char buffer[8];
    char* fields[2];
    EXPECT_EQ(isamread(db, physical, fields, buffer, sizeof buffer), -1);
    EXPECT_EQ(isamerr, isamNoCurrent);
    uint16_t length = 0;
    EXPECT_EQ(isamreclen(db, physical, &length), 1); // the word at 0 is read all the same
    EXPECT_EQ(length, 5);
}

TEST_F(IsamRecords, ReadSplitsTheRecordWithinTheBuffer) {
    DatabaseFixture fixture;
    fixture.fields = {"A", "B"};
    // "A", NUL, then the empty value's NUL: a length word of 3.
    fixture.blocks = {record({"A", ""})};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = isamindex(db, "Physical Index");
    ASSERT_EQ(isamfirst(db, physical), 1);
    uint16_t length = 0;
    ASSERT_EQ(isamreclen(db, physical, &length), 1);
    EXPECT_EQ(length, 3);

    char buffer[10];
    // The last slot starts non-null so the check on fields[2] shows isamread writes the
    // terminator.
    char* fields[3] = {nullptr, nullptr, buffer};
    ASSERT_EQ(isamread(db, physical, fields, buffer, 10), 1);
    EXPECT_STREQ(fields[0], "A");
    EXPECT_STREQ(fields[1], "");
    EXPECT_EQ(fields[2], nullptr);

    // Size 3, the length word: the empty last value is there.
    ASSERT_EQ(isamread(db, physical, fields, buffer, 3), 1);
    EXPECT_STREQ(fields[0], "A");
    EXPECT_STREQ(fields[1], "");
    EXPECT_EQ(fields[2], nullptr);

    // Size 2 holds "A" and its NUL: the second value is not there.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    ASSERT_EQ(isamread(db, physical, fields, buffer, 2), 1);
    EXPECT_STREQ(fields[0], "A");
    EXPECT_EQ(fields[1], nullptr);
    EXPECT_EQ(fields[2], nullptr);
    // The byte just past size 2 keeps its fill, so isamread writes no further than the size it is
    // given.
    EXPECT_EQ(buffer[2], '#');

    // Size 1 holds only the NUL; size 0 nothing at all.
    ASSERT_EQ(isamread(db, physical, fields, buffer, 1), 1);
    // Room for a NUL alone is too little for the value "A", so no field is set, yet the NUL is
    // still written.
    EXPECT_EQ(fields[0], nullptr);
    EXPECT_EQ(buffer[0], '\0');
    buffer[0] = '#';
    ASSERT_EQ(isamread(db, physical, fields, buffer, 0), 1);
    EXPECT_EQ(fields[0], nullptr);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(IsamRecords, IndexWalksStayInsideTheirIndex) {
    DatabaseFixture fixture;
    fixture.fields = {"Name", "Group"};
    fixture.indexes = {{"byname", 1, {0}}, {"bygroup", 2, {1, 0}}};
    // Free blocks between and after records must not appear in any index walk.
    fixture.blocks = {record({"b", "x"}), freeBlock(65), record({"A", "y"}), record({"c", "x"}),
                      freeBlock(97)};
    fixture.extra = {catalogEntry("unused", {"Name"}, 3)}; // in the catalog, without entries
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    // Names compare without case, so "A" sorts before "b".
    EXPECT_EQ(walk(db, isamindex(db, "byname")), (std::vector<std::string>{"A", "b", "c"}));
    // The key is group then name: both "x" records, ordered by name, before the "y" one.
    EXPECT_EQ(walk(db, isamindex(db, "bygroup")), (std::vector<std::string>{"b", "c", "A"}));
    EXPECT_EQ(walk(db, isamindex(db, "unused")), (std::vector<std::string>{}));
    EXPECT_EQ(walk(db, isamindex(db, "Physical Index")), (std::vector<std::string>{"b", "A", "c"}));
}

TEST_F(IsamRecords, FindPositionsOnTheFirstEqualKey) {
    DatabaseFixture fixture;
    fixture.fields = {"Name", "Group"};
    fixture.indexes = {{"byname", 1, {0}}, {"bygroup", 2, {1, 0}}};
    fixture.blocks = {record({"b", "x"}), record({"a", "y"}), record({"B", "z"}), record({"d", "x"})};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    IsamIndex* byName = isamindex(db, "byname");
    const std::vector<uint32_t> at = fixture.addresses();

    const char* exact[] = {"B"};
    EXPECT_EQ(isamfind(db, byName, exact), 2);
    EXPECT_EQ(byName->cursorState, isamOnRecord);
    // "b" and "B" are equal keys; the one at the lower address comes first, and isamfind returns 2
    // for an exact match.
    EXPECT_EQ(current(db, byName), (std::vector<std::string>{"b", "x"})); // equal keys by address
    ASSERT_EQ(isamnext(db, byName), 1);
    EXPECT_EQ(current(db, byName), (std::vector<std::string>{"B", "z"}));

    const char* between[] = {"c"};
    // No "c": the result is 3 and the cursor rests on the next greater key, "d".
    EXPECT_EQ(isamfind(db, byName, between), 3);
    EXPECT_EQ(byName->cursorState, isamOnRecord);
    EXPECT_EQ(current(db, byName), (std::vector<std::string>{"d", "x"}));

    // Past the last name the search lands on the next index's entries: not this index's records.
    const char* beyond[] = {"zz"};
    EXPECT_EQ(isamfind(db, byName, beyond), 3);
    EXPECT_EQ(byName->cursorState, isamAfterLast);
    EXPECT_EQ(current(db, byName), (std::vector<std::string>{"<-3>"}));
    EXPECT_EQ(isamerr, isamOk);

    // Past the last key of the whole tree.
    IsamIndex* byGroup = isamindex(db, "bygroup");
    const char* last[] = {"zz", "zz"};
    EXPECT_EQ(isamfind(db, byGroup, last), 3);
    EXPECT_EQ(byGroup->cursorState, isamAfterLast);
    uint16_t length = 1;
    EXPECT_EQ(isamreclen(db, byGroup, &length), -3);
    EXPECT_EQ(isamerr, isamOk);

    // Only the first field given: the key is a prefix, and the search lands on its first record.
    const char* group[] = {"x", nullptr};
    // A null second value makes the key a prefix of group alone; the first "x" record by name is
    // "b".
    EXPECT_EQ(isamfind(db, byGroup, group), 3);
    EXPECT_EQ(current(db, byGroup), (std::vector<std::string>{"b", "x"}));
    const char* both[] = {"X", "D"};
    // Both parts match without case, so the result is 2, and the tree entry's data is the address
    // of the "d", "x" record (block 3).
    EXPECT_EQ(isamfind(db, byGroup, both), 2);
    uint32_t address = 0;
    EXPECT_EQ(cbtdata(byGroup->handle, &address), 1);
    EXPECT_EQ(address, at[3]);

    IsamIndex* physical = isamindex(db, "Physical Index");
    // The physical index has no keys to search, so isamfind refuses it.
    EXPECT_EQ(isamfind(db, physical, exact), -1);
    EXPECT_EQ(isamerr, isamNotAllowed);
}

TEST_F(IsamRecords, FindRefusesAKeyLongerThanTheKeyBuffer) {
    DatabaseFixture fixture;
    fixture.fields = {"Name"};
    fixture.indexes = {{"byname", 1, {0}}};
    fixture.blocks = {record({"a"})};
    IsamDatabase* db = open(fixture);
    ASSERT_NE(db, nullptr);
    IsamIndex* byName = isamindex(db, "byname");
    ASSERT_EQ(isamfirst(db, byName), 1);
    // Tag, value and NUL: a value of buffer size - 2 bytes fills the buffer, one more passes it.
    const std::string fits(static_cast<size_t>(isamstate.keyBufferSize) - 2, 'q');
    const std::string tooLong = fits + "q";
    const char* values[] = {tooLong.c_str()};
    EXPECT_EQ(isamfind(db, byName, values), -1);
    EXPECT_EQ(isamerr, isamKeyTooLong);
    // The refused key leaves the position found by isamfirst in place.
    EXPECT_EQ(byName->cursorState, isamOnRecord); // untouched
    values[0] = fits.c_str();
    // No record holds this value, so the search lands after the match point with 3 while the key
    // length reaches exactly the buffer size.
    EXPECT_EQ(isamfind(db, byName, values), 3);
    EXPECT_EQ(isamstate.keyLength, isamstate.keyBufferSize);
}

// A database of several hundred records whose index file is a tree of several levels, read in the order
// of each index and physically.
TEST_F(IsamRecords, MultiLevelIndexFileIsReadInEveryOrder) {
    DatabaseFixture fixture;
    fixture.fields = {"Name", "Size", "Group"};
    fixture.indexes = {{"byname", 1, {0}}, {"bygroup", 2, {2, 0}}, {"bysize", 3, {1}}};
    struct Row {
        std::string name, size, group;
        uint32_t address;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 400; ++i) {
        // 7919 shares no factor with 400, so the scrambled numbers are a permutation of 0 to 399
        // and every name is distinct.
        const int scrambled = (i * 7919) % 400;
        std::string name = "file" + std::to_string(scrambled);
        // Every third name is upper-case, so index order and isamfind must both fold case.
        if (i % 3 == 0) {
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        }
        rows.push_back(
            {name, std::to_string(scrambled % 37), std::string(1, static_cast<char>('a' + i % 5)), 0});
        fixture.blocks.push_back(record({rows.back().name, rows.back().size, rows.back().group}));
        if (i % 11 == 0) {
            // A free block follows every eleventh record, with a length that grows with i, so the
            // records sit at irregular addresses.
            fixture.blocks.push_back(freeBlock(static_cast<int16_t>(3 + i)));
        }
    }
    const std::vector<uint32_t> at = fixture.addresses();
    for (size_t b = 0, r = 0; b < fixture.blocks.size(); ++b) {
        // Only blocks with a positive length word are records; this pairs each row with its
        // address in block order.
        if (blockLength(fixture.blocks[b]) > 0) {
            rows[r++].address = at[b];
        }
    }
    TreeShape shape;
    // Small blocks and few entries per node force a tree of many levels: 1200 entries over 5-entry
    // leaves already need 240 leaves.
    shape.blockSize = 256;
    shape.leafEntries = 5;
    shape.internalEntries = 3;
    const TreeLayout layout = fixture.write("db", shape);
    ASSERT_GE(layout.height(), 4);
    IsamDatabase* db = isamopen("db");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(isamerr, isamOk);

    auto folded = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        return s;
    };
    auto expectOrder = [&](const char* indexName, auto key) {
        std::vector<Row> sorted = rows;
        // Ties on key fall back to the record's address, matching the equal-key order shown by
        // FindPositionsOnTheFirstEqualKey.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) {
            return std::make_pair(key(a), a.address) < std::make_pair(key(b), b.address);
        });
        std::vector<std::string> expected;
        for (const Row& row : sorted) {
            expected.push_back(row.name);
        }
        EXPECT_EQ(walk(db, isamindex(db, indexName)), expected) << indexName;
    };
    // Each value ends with a NUL so a shorter name sorts first: "FILE1\0" comes before "FILE10\0"
    // because NUL is below '0'.
    expectOrder("byname", [&](const Row& r) { return folded(r.name) + '\0'; });
    expectOrder("bygroup", [&](const Row& r) { return folded(r.group) + '\0' + folded(r.name) + '\0'; });
    // Sizes compare as text, so "10" sorts before "9".
    expectOrder("bysize", [&](const Row& r) { return r.size + '\0'; });

    std::vector<std::string> fileOrder;
    for (const Row& row : rows) {
        fileOrder.push_back(row.name);
    }
    // The index is looked up by its name in lower case, and the physical walk must give the rows
    // in the order they were written.
    EXPECT_EQ(walk(db, isamindex(db, "physical index")), fileOrder);

    // Every record is found by its key, in any letter case.
    IsamIndex* byName = isamindex(db, "byname");
    for (const Row& row : rows) {
        const std::string lower = [&] {
            std::string s = row.name;
            std::transform(s.begin(), s.end(), s.begin(), ::tolower);
            return s;
        }();
        const char* values[] = {lower.c_str()};
        // A lower-case key finds each name as an exact match (2), and the record read back keeps
        // its stored case.
        ASSERT_EQ(isamfind(db, byName, values), 2) << row.name;
        ASSERT_EQ(current(db, byName).front(), row.name);
    }
}

} // namespace
