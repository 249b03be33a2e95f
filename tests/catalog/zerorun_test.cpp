/*
 * Tests the zero-run encoding: a run of zeros becomes 0x80 and a count from 1 to 127, a literal
 * 0x80 becomes 0x80 0x80, and other bytes stand for themselves, so the text holds no inner NUL.
 * The decoder stops at a NUL or the end of the text, never writes past its output area and returns
 * the count written.
 */
#include "catalog/zerorun.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string encode(const Bytes& bytes) {
    // The encoder writes up to 2 bytes per input byte plus the NUL; std::string stops at the first
    // NUL, so an inner NUL would shorten the result.
    std::vector<char> output(2 * bytes.size() + 1, 'x');
    encodeZeroRun(bytes.data(), bytes.size(), output.data());
    return std::string(output.data());
}

std::string text(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ZeroRun, EncodesKnownValues) {
    struct Case {
        Bytes input;
        std::string encoded;
    };
    // 128 zeros need runs of 127 and 1; 300 zeros split into 127, 127 and 46.
    const std::vector<Case> cases = {
        {{}, ""},
        {{0x01, 0x00}, text({0x01, 0x80, 0x01})},
        {{0x00, 0x00}, text({0x80, 0x02})},
        {Bytes(127, 0), text({0x80, 0x7F})},
        {Bytes(128, 0), text({0x80, 0x7F, 0x80, 0x01})},
        {Bytes(300, 0), text({0x80, 0x7F, 0x80, 0x7F, 0x80, 0x2E})},
        {{0x00, 0x80}, text({0x80, 0x01, 0x80, 0x80})}, // CategorySet 0x8000
        {{0x80, 0x80, 0x00, 0x7F}, text({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x7F})},
        {{0x2F, 0x56, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00}, text({0x2F, 0x56, 0x01, 0x10, 0x80, 0x04})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.input), c.encoded) << "input of " << c.input.size() << " bytes";
        // The area is 4 bytes larger and filled with 0xAA, so the returned count alone shows where
        // decoding stopped.
        Bytes decoded(c.input.size() + 4, 0xAA);
        EXPECT_EQ(decodeZeroRun(c.encoded, decoded), c.input.size());
        decoded.resize(c.input.size());
        EXPECT_EQ(decoded, c.input);
    }
}

TEST(ZeroRun, EncoderReturnsItsOutputAndStaysWithinTwiceCountPlusOne) {
    // Every byte 0x80 doubles: the largest encoding there is.
    const Bytes input(50, 0x80);
    std::vector<char> output(2 * input.size() + 1 + 8, 'x');
    // Fifty 0x80 bytes take exactly 100 encoded bytes; the NUL lands at index 100 and the 'x'
    // after it is untouched.
    EXPECT_EQ(encodeZeroRun(input.data(), input.size(), output.data()), output.data());
    EXPECT_EQ(output[2 * input.size()], '\0');
    EXPECT_EQ(output[2 * input.size() + 1], 'x');
}

TEST(ZeroRun, RandomValuesRoundTripWithoutInnerNul) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes input(random() % 400);
        for (uint8_t& byte : input) {
            const unsigned pick = random() % 4;
            // A quarter of the bytes are 0x80, a quarter random and half zero, giving many runs
            // and escapes.
            byte = pick == 0 ? 0x80 : pick == 1 ? static_cast<uint8_t>(random()) : 0;
        }
        const std::string encoded = encode(input);
        ASSERT_LE(encoded.size(), 2 * input.size());
        Bytes decoded(input.size());
        ASSERT_EQ(decodeZeroRun(encoded, decoded), input.size());
        ASSERT_EQ(decoded, input);
    }
}

TEST(ZeroRun, DecodingStopsAtTheFirstNul) {
    // The NUL ends the text, so only 3 bytes are written.
    const std::string encoded = text({0x41, 0x80, 0x02, 0x00, 0x42, 0x43});
    Bytes output(8, 0xAA);
    EXPECT_EQ(decodeZeroRun(encoded, output), 3U);
    EXPECT_EQ(output, (Bytes{0x41, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// Hostile texts: each is given in a buffer of its exact length with no NUL after it, and decoded into
// an output area of exactly the stated capacity, so that a read or write past either shows under the
// address sanitizer.
TEST(ZeroRun, MalformedTextsAreDecodedOnlyAsFarAsTheOutputHolds) {
    struct Case {
        const char* what;
        Bytes input;
        size_t capacity;
        Bytes expected;
    };
    // A run or literal is cut at the area's end, a trailing escape adds nothing, and counts above
    // 127 still read as runs.
    const std::vector<Case> cases = {
        {"run longer than the area", {0x80, 0x7F}, 8, Bytes(8, 0)},
        {"run of 255 zeros", {0x80, 0xFF}, 14, Bytes(14, 0)},
        {"runs after the area is full", {0x80, 0x05, 0x80, 0x05, 0x80, 0x05}, 8, Bytes(8, 0)},
        {"literals past the area", {1, 2, 3, 4, 5}, 2, {1, 2}},
        {"escaped 0x80 past the area", {0x01, 0x80, 0x80}, 1, {0x01}},
        {"escape as the last byte", {0x07, 0x80}, 8, {0x07}},
        {"escape before the NUL", {0x07, 0x80, 0x00, 0x09}, 8, {0x07}},
        {"escape alone", {0x80}, 2, {}},
        {"empty area", {0x80, 0x10, 0x01}, 0, {}},
        {"empty text", {}, 2, {}},
        {"run ending the area then literal", {0x80, 0x02, 0x33}, 2, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const std::vector<char> input(c.input.begin(), c.input.end());
        Bytes output(c.capacity);
        const size_t written = decodeZeroRun(std::string_view(input.data(), input.size()), output);
        ASSERT_LE(written, c.capacity) << c.what;
        EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(written)), c.expected)
            << c.what;
    }
}

TEST(ZeroRun, DecodedAreaOutsideTheDecodedBytesKeepsItsValues) {
    Bytes output(8, 0xAA);
    // The six bytes past the two written keep 0xAA.
    EXPECT_EQ(decodeZeroRun(text({0x05, 0x80, 0x01}), output), 2U);
    EXPECT_EQ(output, (Bytes{0x05, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

} // namespace
