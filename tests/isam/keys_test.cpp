// Key building: index keys from records, search keys from values, catalog keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/isam/internal.h"

namespace {

using namespace std::string_literals;

// Checks the key builders and the key comparison against exact bytes. Index keys come from a
// record's fields, search keys from values given in key order, and catalog keys from an index name
// and its field names. The helper turns each result into a string and shows a failed build as
// "<-1>". The last test feeds keys built here to isamcompare to check the order they give.
std::string bytes(const uint8_t* buffer, int length) {
    return length < 0 ? "<-1>"
                      : std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// An index with tag 3 over fields 2 and 0 of a record.
IsamIndex twoFieldIndex() {
    IsamIndex index{};
    index.tag = 3;
    // Fields 2 and 0 are taken in that order after tag 3, so the record {"b", "unused", "a"} gives
    // 03 then "a\0b\0".
    index.keyFields = {2, 0};
    index.keyFieldCount = 2;
    return index;
}

TEST(IsamKeys, IndexKeyFromARecord) {
    const IsamIndex index = twoFieldIndex();
    uint8_t buffer[16];
    const char* full[] = {"b", "unused", "a", nullptr};
    EXPECT_EQ(bytes(buffer, isamindexkey(&index, full, buffer, sizeof buffer)), "\x03"
                                                                                "a\0b\0"s);
    // Field 2 gives "a" and field 0 is null, which ends the key after "a\0".
    const char* missingSecond[] = {nullptr, "x", "a", nullptr};
    EXPECT_EQ(bytes(buffer, isamindexkey(&index, missingSecond, buffer, sizeof buffer)), "\x03"
                                                                                         "a\0"s);
    // The first key field is null, so the build stops at the tag even though field 0 holds "b".
    const char* missingFirst[] = {"b", "x", nullptr, nullptr};
    EXPECT_EQ(bytes(buffer, isamindexkey(&index, missingFirst, buffer, sizeof buffer)), "\x03"s);
    // Empty values still add their NULs, so an empty field differs from a null one.
    const char* empty[] = {"", "x", "", nullptr};
    EXPECT_EQ(bytes(buffer, isamindexkey(&index, empty, buffer, sizeof buffer)), "\x03\0\0"s);
}

TEST(IsamKeys, TheTagsLowByteLeadsTheKey) {
    IsamIndex index = twoFieldIndex();
    // Only the low byte 0x41 of tag 0x0141 is written.
    index.tag = 0x0141;
    uint8_t buffer[4];
    const char* none[] = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(bytes(buffer, isamindexkey(&index, none, buffer, sizeof buffer)), "\x41"s);
}

TEST(IsamKeys, AKeyMayFillTheBufferButNotPassIt) {
    const IsamIndex index = twoFieldIndex();
    const char* values[] = {"abc", "de"}; // in key order: tag, "abc", NUL, "de", NUL = 8 bytes
    uint8_t buffer[9];
    // A marker byte past the eight-byte limit shows that the build writes nothing beyond the
    // length it is given.
    buffer[8] = 0x5A;
    // isamerr is reset so that the check below proves this very call set isamKeyTooLong.
    isamerr = isamOk;
    EXPECT_EQ(bytes(buffer, isamsearchkey(&index, values, buffer, 8)), "\x03"
                                                                       "abc\0de\0"s);
    EXPECT_EQ(buffer[8], 0x5A);
    EXPECT_EQ(isamsearchkey(&index, values, buffer, 7), -1);
    EXPECT_EQ(isamerr, isamKeyTooLong);
    const char* record[] = {"de", "", "abc", nullptr};
    isamerr = isamOk;
    // From the record, fields 2 and 0 give "abc" and "de", the same 8 bytes as the search key.
    EXPECT_EQ(isamindexkey(&index, record, buffer, 8), 8);
    EXPECT_EQ(isamindexkey(&index, record, buffer, 7), -1);
    EXPECT_EQ(isamerr, isamKeyTooLong);
    // A length of zero fails even for the tag byte.
    EXPECT_EQ(isamsearchkey(&index, values, buffer, 0), -1);
}

TEST(IsamKeys, SearchKeyTakesOneValuePerKeyField) {
    const IsamIndex index = twoFieldIndex();
    uint8_t buffer[16];
    // One value is used per key field, so the third value is never read.
    const char* extra[] = {"a", "b", "ignored"};
    EXPECT_EQ(bytes(buffer, isamsearchkey(&index, extra, buffer, sizeof buffer)), "\x03"
                                                                                  "a\0b\0"s);
    const char* shortList[] = {"a", nullptr};
    EXPECT_EQ(bytes(buffer, isamsearchkey(&index, shortList, buffer, sizeof buffer)), "\x03"
                                                                                      "a\0"s);
    // A null value list gives the tag alone.
    EXPECT_EQ(bytes(buffer, isamsearchkey(&index, nullptr, buffer, sizeof buffer)), "\x03"s);
}

TEST(IsamKeys, CatalogKey) {
    uint8_t buffer[32];
    const char* fields[] = {"Name", "Size", nullptr};
    // A catalog key starts with a NUL, then holds the index name and each field name, each closed
    // by a NUL.
    EXPECT_EQ(bytes(buffer, isamcatalogkey("byname", fields, buffer, sizeof buffer)),
              "\0byname\0Name\0Size\0"s);
    const char* none[] = {nullptr};
    EXPECT_EQ(bytes(buffer, isamcatalogkey("Physical Index", none, buffer, sizeof buffer)),
              "\0Physical Index\0"s);
    // The physical index key is 16 bytes (leading NUL, 14 characters, closing NUL), so a 16-byte
    // buffer fits it and 15 fails.
    EXPECT_EQ(isamcatalogkey("Physical Index", none, buffer, 16), 16);
    isamerr = isamOk;
    EXPECT_EQ(isamcatalogkey("Physical Index", none, buffer, 15), -1);
    EXPECT_EQ(isamerr, isamKeyTooLong);
}

TEST(IsamKeys, KeysOrderRecordsByTheirFieldsIgnoringCase) {
    const IsamIndex index = twoFieldIndex();
    auto key = [&](const char* first, const char* second) {
        // The first key value goes in field 2 and the second in field 0, matching the index's
        // field order.
        const char* record[] = {second, "", first, nullptr};
        uint8_t buffer[32];
        return bytes(buffer, isamindexkey(&index, record, buffer, sizeof buffer));
    };
    auto order = [](const std::string& a, const std::string& b) {
        return isamcompare(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint16_t>(a.size()),
                           reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint16_t>(b.size()));
    };
    // Letter case is ignored, and a shorter first field sorts first whatever follows it.
    EXPECT_EQ(order(key("ab", "x"), key("AB", "X")), 0);
    EXPECT_EQ(order(key("A", "x"), key("AB", "x")), -1);
    // key("A","Z") is 03 "A\0Z\0" and key("AB","") is 03 "AB\0\0". At the third byte NUL is below
    // "B", so the first field decides before "Z" is reached.
    EXPECT_EQ(order(key("A", "Z"), key("AB", "")), -1);
    EXPECT_EQ(order(key("A", "Z"), key("AB", "A")), -1);
    // A null second field leaves out its NUL, so the key is a prefix of the empty field's key and
    // sorts first.
    EXPECT_EQ(order(key("A", nullptr), key("A", "")), -1);
}

} // namespace
