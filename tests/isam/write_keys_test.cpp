// Index keys that do not fit: isamadd and isamupdate build and check every key of the new record
// before they write anything, so a key too long for the key buffer (11) or for its tree file (9)
// fails the call and leaves both files byte for byte as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;

// The engine's default buffers are 512 bytes: a key (tag, value, NUL) of 513 bytes or more does not
// fit the key buffer; one of 484 bytes or more is refused by a tree file of 512-byte blocks.
const std::string keyBufferOverflow(600, 'k');
const std::string treeLimitOverflow(500, 't');

class IsamKeyFailure : public IsamTest {
  protected:
    // Both files as they stand on disk after a flush.
    std::vector<std::string> files(IsamDatabase* db) {
        EXPECT_EQ(isamflush(db), 1);
        return {readFile("DB.DB"), readFile("DB.IDX")};
    }
};

// An update whose new key does not fit the key buffer used to move the record and then leave the
// index on the freed block.
TEST_F(IsamKeyFailure, UpdateWithAnOverlongKeyChangesNothing) {
    const char* fields[] = {"A", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    const char* key[] = {"A", nullptr};
    ASSERT_EQ(isamaddindex(db, "k", key), 1);
    ASSERT_NE(addRecord(db, {"x"}), 0u);
    IsamIndex* k = isamindex(db, "k");
    const Values x({"x"});
    ASSERT_EQ(isamfind(db, k, x.data()), 2);
    const std::vector<std::string> before = files(db);

    const Values longer({keyBufferOverflow});
    EXPECT_EQ(isamupdate(db, k, longer.data()), -1);
    EXPECT_EQ(isamerr, isamKeyTooLong);
    EXPECT_EQ(files(db), before);
    EXPECT_TRUE(sound(db));
    ASSERT_EQ(isamfind(db, k, x.data()), 2);
    EXPECT_EQ(currentValues(db, k), (std::vector<std::string>{"x"}));
}

struct KeyFailureCase {
    const char* name;
    bool update; // isamupdate of the first record, else isamadd
    const std::string* value;
    int16_t error;
    int field; // the field (and index: one per field, in this order) whose key fails
};

class IsamKeyFailureTable : public IsamKeyFailure, public ::testing::WithParamInterface<KeyFailureCase> {};

TEST_P(IsamKeyFailureTable, ChangesNothing) {
    const KeyFailureCase& c = GetParam();
    const char* fields[] = {"A", "B", "C", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    for (const char* field : {"A", "B", "C"}) {
        const char* key[] = {field, nullptr};
        ASSERT_EQ(isamaddindex(db, (std::string("by") + field).c_str(), key), 1);
    }
    ASSERT_NE(addRecord(db, {"a1", "b1", "c1"}), 0u);
    ASSERT_NE(addRecord(db, {"a2", "b2", "c2"}), 0u);
    ASSERT_EQ(isamdelete(db, physicalOf(db)), 1); // a free block for the new record to take
    ASSERT_NE(addRecord(db, {"a3", "b3", "c3"}), 0u);
    IsamIndex* byA = isamindex(db, "byA");
    ASSERT_EQ(isamfirst(db, byA), 1);
    const std::vector<std::string> before = files(db);

    std::vector<std::string> values = {"a9", "b9", "c9"};
    values[static_cast<size_t>(c.field)] = *c.value;
    const Values table(values);
    EXPECT_EQ(c.update ? isamupdate(db, byA, table.data()) : isamadd(db, byA, table.data()), -1);
    EXPECT_EQ(isamerr, c.error);
    EXPECT_EQ(files(db), before);
    EXPECT_TRUE(sound(db));
    EXPECT_EQ(currentValues(db, byA), (std::vector<std::string>{"a1", "b1", "c1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, IsamKeyFailureTable,
    ::testing::Values(KeyFailureCase{"AddBufferFirst", false, &keyBufferOverflow, isamKeyTooLong, 0},
                      KeyFailureCase{"AddBufferMiddle", false, &keyBufferOverflow, isamKeyTooLong, 1},
                      KeyFailureCase{"AddBufferLast", false, &keyBufferOverflow, isamKeyTooLong, 2},
                      KeyFailureCase{"AddTreeFirst", false, &treeLimitOverflow, isamCbtError, 0},
                      KeyFailureCase{"AddTreeMiddle", false, &treeLimitOverflow, isamCbtError, 1},
                      KeyFailureCase{"AddTreeLast", false, &treeLimitOverflow, isamCbtError, 2},
                      KeyFailureCase{"UpdateBufferFirst", true, &keyBufferOverflow, isamKeyTooLong, 0},
                      KeyFailureCase{"UpdateBufferMiddle", true, &keyBufferOverflow, isamKeyTooLong, 1},
                      KeyFailureCase{"UpdateBufferLast", true, &keyBufferOverflow, isamKeyTooLong, 2},
                      KeyFailureCase{"UpdateTreeFirst", true, &treeLimitOverflow, isamCbtError, 0},
                      KeyFailureCase{"UpdateTreeMiddle", true, &treeLimitOverflow, isamCbtError, 1},
                      KeyFailureCase{"UpdateTreeLast", true, &treeLimitOverflow, isamCbtError, 2}),
    [](const ::testing::TestParamInfo<KeyFailureCase>& info) { return std::string(info.param.name); });

} // namespace
