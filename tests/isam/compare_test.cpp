// The key order shared by every handle on an index file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/isam/internal.h"

namespace {

// Lengths go in as uint16_t, which the few-byte keys below fit easily; the length comes from
// size(), not a terminator, so embedded NULs count as key bytes.
int16_t compare(const std::string& a, const std::string& b) {
    return isamcompare(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint16_t>(a.size()),
                       reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint16_t>(b.size()));
}

TEST(IsamCompare, OrdersEveryGroupAsItsEntriesNeed) {
    using namespace std::string_literals;
    struct Case {
        std::string a;
        std::string b;
        // The exact sign isamcompare must return, -1, 0 or 1, since the swapped check negates it.
        int16_t expected;
        const char* why;
    };
    // The first byte picks the group: 0 for catalog keys, index tags up to 0xFD, 0xFE for free
    // addresses, 0xFF for free sizes. The s suffix keeps each NUL. "\x01" is split from the
    // letters after it because a hex escape would otherwise swallow following hex digits such as
    // "abc".
    const std::vector<Case> cases = {
        {"\x01"
         "abc"s,
         "\x01"
         "ABC"s,
         0, "index keys fold letters"},
        {"\x01"
         "a\0"s,
         "\x01"
         "AB\0"s,
         -1, "a shorter value sorts first"},
        {"\x01"
         "A\0Z\0"s,
         "\x01"
         "AB\0"s,
         -1, "the NUL after a value keeps the fields apart"},
        {"\0Physical Index\0"s, "\0physical index\0"s, 0, "catalog keys fold letters"},
        {"\0Zeta\0"s, "\x01"s, -1, "the catalog comes before every index"},
        {"\x01"
         "zzz"s,
         "\x02"s, -1, "index entries stay together by tag"},
        {"\x61"s, "\x41"s, 0, "tags 97 to 122 meet 65 to 90"},
        {"\xFD"
         "a"s,
         "\xFD"
         "A"s,
         0, "folding reaches up to the first byte 0xFD"},
        {"\xFF\0\x41"s, "\xFF\0\x61"s, -1, "free sizes 65 and 97 stay apart"},
        {"\xFF\0\x61"s, "\xFF\0\x41"s, 1, "free sizes 97 and 65 stay apart"},
        {"\xFF\x01\x00"s, "\xFF\0\xFF"s, 1, "free sizes compare most significant byte first"},
        {"\xFE\0\0\0\x61"s, "\xFE\0\0\0\x41"s, 1, "free addresses compare byte by byte"},
        {"\xFE\xFF\xFF\xFF\xFF"s, "\xFF\0\0"s, -1, "free-address entries before free-size entries"},
        {"\x7A"
         "zzzz"s,
         "\xFE\0\0\0\0"s, -1, "index entries before free-space entries"},
        {"\xFDz"s, "\xFE"s, -1, "the groups apart by their first byte"},
        {"\xFF"s, "\xFF\0\0"s, -1, "a proper prefix sorts first"},
        {""s, ""s, 0, "two empty keys"},
        {""s, "\0"s, -1, "the empty key sorts first"},
        {"\xFF\0\x41"s, "\xFF\0\x41"s, 0, "equal free-size keys"},
    };
    for (const Case& c : cases) {
        // Each case is also run swapped, so the order must be antisymmetric: a 0 must stay 0, and
        // -1 must become 1.
        EXPECT_EQ(compare(c.a, c.b), c.expected) << c.why;
        EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.why << " (swapped)";
    }
}

} // namespace
