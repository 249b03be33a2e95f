// The default key comparison: letters a-z fold to A-Z, bytes compare unsigned, a proper prefix sorts
// first; the result is exactly -1, 0 or 1 wherever the keys first differ.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"

namespace {

int16_t compare(const std::string& a, const std::string& b) {
    return cbtdefaultcompare(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint16_t>(a.size()),
                             reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint16_t>(b.size()));
}

// The comparison one byte at a time.
int16_t byByte(const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 32) : byte;
    };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return fold(a[i]) < fold(b[i]) ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

TEST(DefaultCompare, CasesAtAndAcrossEightByteBoundaries) {
    struct Case {
        std::string a, b;
        int16_t expected;
    };
    const std::vector<Case> cases{
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"abcdefgh", "ABCDEFGH", 0},
        {"abcdefghi", "ABCDEFGHI", 0},
        {"abcdefgh", "abcdefghi", -1},
        {"12345678a", "12345678B", -1},
        {"12345678z", "12345678[", -1}, // 'Z' < '[' once folded, though 'z' > '['
        {"1234567_", "1234567a", 1},    // '_' > 'A'
        {"abcdefgh\x80", "abcdefgh\x7f", 1},
        {"0123456701234567x", "0123456701234567X", 0},
        {"0123456701234567", "0123456701234566", 1},
        {std::string(300, 'q'), std::string(299, 'Q').append("r"), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare(c.a, c.b), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.b << " / " << c.a;
    }
}

TEST(DefaultCompare, RandomKeysAgreeWithTheByteByByteComparison) {
    std::mt19937 random(11);
    const std::string alphabet = "aAzZ[_`{09\x80\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string a(random() % 24, ' ');
        for (char& c : a) {
            c = alphabet[random() % alphabet.size()];
        }
        // b shares a prefix with a of any length, then goes its own way.
        std::string b = a.substr(0, random() % (a.size() + 1));
        for (size_t extra = random() % 12; extra > 0; --extra) {
            b += alphabet[random() % alphabet.size()];
        }
        ASSERT_EQ(compare(a, b), byByte(a, b)) << a << " / " << b;
    }
}

} // namespace
