// The pieces of korvodump's output that do not depend on a database: code page 437 as UTF-8, dates,
// CSV quoting, column names and the two row formats.
#include "tools/korvodump/format.h"
#include "tools/korvodump/rows.h"
#include "tools/korvodump/text.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The UTF-8 bytes of a code point.
std::string utf8(char32_t point) {
    // Builds the one-, two- or three-byte UTF-8 form, which covers every code point in the tables
    // below, all under 0x10000. For 0xE9: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29,
    // giving 0xA9, the pair the JSON row test expects for the same letter.
    std::string out;
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

// Code page 437: the accented letters 0x80 to 0x9A and the shades, lines and blocks 0xB0 to 0xDF.
constexpr std::array<char32_t, 27> letters80{0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5,
                                             0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
                                             0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6,
                                             0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC};
constexpr std::array<char32_t, 48> boxesB0{
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580};

// Entry i of each table is the character expected for byte 0x80 + i or 0xB0 + i, so the 27 letters
// end at byte 0x9A and the 48 box characters at 0xDF.
TEST(Cp437, LettersAndBoxDrawingComeOutAsTheirUnicodeCharacters) {
    // Stops the test at once if the converter is not ready, since every expectation after it
    // converts.
    ASSERT_TRUE(cp437Ready());
    for (size_t i = 0; i < letters80.size(); ++i) {
        // The cast wraps values above 0x7F into a plain char whatever its signedness, so the
        // one-byte string holds the intended byte; the hex stream names that byte on a failure.
        const char byte = static_cast<char>(0x80 + i);
        EXPECT_EQ(cp437ToUtf8(std::string(1, byte)), utf8(letters80[i])) << std::hex << 0x80 + i;
    }
    for (size_t i = 0; i < boxesB0.size(); ++i) {
        const char byte = static_cast<char>(0xB0 + i);
        EXPECT_EQ(cp437ToUtf8(std::string(1, byte)), utf8(boxesB0[i])) << std::hex << 0xB0 + i;
    }
    // Box bytes among ASCII: 0xC9, 0xCD and 0xBB sit at entries 25, 29 and 11 of boxesB0, giving
    // 0x2554, 0x2550 and 0x2557 in order, while the letters and the space pass through unchanged.
    EXPECT_EQ(cp437ToUtf8("a\xC9\xCD\xBB z"), "a" + utf8(0x2554) + utf8(0x2550) + utf8(0x2557) + " z");
    EXPECT_EQ(cp437ToUtf8(""), "");
}

TEST(Cp437, EveryByteConvertsBackToItself) {
    std::string all;
    // Byte 0 is left out; the other 255 bytes go through in one string.
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    std::string text = cp437ToUtf8(all);
    // iconv_open takes the target first, so this converts the UTF-8 text back to code page 437;
    // failure comes back as (iconv_t)-1.
    const iconv_t back = iconv_open("CP437", "UTF-8");
    ASSERT_NE(back, reinterpret_cast<iconv_t>(-1));
    // Each character comes back as one byte, so the input's length is enough; the 16 spare bytes
    // are cut off below.
    std::string bytes(all.size() + 16, '\0');
    char* in = text.data();
    size_t inLeft = text.size();
    char* out = bytes.data();
    size_t outLeft = bytes.size();
    // iconv advances in and out and lowers both counts as it converts.
    EXPECT_NE(iconv(back, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1));
    iconv_close(back);
    // Keeps only the bytes written: the buffer size less the room left.
    bytes.resize(bytes.size() - outLeft);
    EXPECT_EQ(inLeft, 0u);
    EXPECT_EQ(bytes, all);
}

// The year counts from 1980, so 10 is 1990 and 31 is 2011. 29 February passes in 1992 and 2000 but
// not in 1991, and 31 April, day 0, month 0 and month 13 all give no date.
TEST(IsoDate, CalendarDatesOnly) {
    struct Case {
        uint8_t day, month, year;
        const char* expected; // null: not a date
    };
    const Case cases[] = {
        {15, 11, 10, "1990-11-15"}, {1, 1, 0, "1980-01-01"}, {31, 12, 31, "2011-12-31"},
        {29, 2, 12, "1992-02-29"},  {29, 2, 11, nullptr},    {31, 4, 5, nullptr},
        {0, 5, 5, nullptr},         {1, 0, 5, nullptr},      {1, 13, 5, nullptr},
        {29, 2, 20, "2000-02-29"},
    };
    for (const Case& c : cases) {
        const FileInfo info{c.day, 0, c.month, c.year, 0};
        const std::optional<std::string> date = isoDate(info);
        if (c.expected == nullptr) {
            EXPECT_FALSE(date) << int(c.day) << "." << int(c.month) << "." << int(c.year);
        } else {
            // value_or keeps a missing date from throwing and turns it into a mismatch that
            // prints.
            EXPECT_EQ(date.value_or("none"), c.expected);
        }
    }
}

// A field is quoted when it holds a comma, a quote, CR or LF, or is empty; quotes inside are
// doubled, so a lone quote becomes four.
TEST(Csv, FieldsAreQuotedAsRfc4180Has) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},         {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""}, {"lf\n", "\"lf\n\""}, {"", "\"\""},
        {"\"", "\"\"\"\""},                      {"a,\"b\"", "\"a,\"\"b\"\"\""},
    };
    for (const auto& [text, expected] : cases) {
        std::string out;
        appendCsvText(text, out);
        EXPECT_EQ(out, expected);
    }
}

// The second "name" becomes name#2; the literal "name#2" then collides with it and becomes
// name#2#2; the third "name" skips the taken #2 and gets name#3.
TEST(Columns, RepeatedNamesGetNumbers) {
    EXPECT_EQ(uniqueColumnNames({"name", "size", "name", "name#2", "name"}),
              (std::vector<std::string>{"name", "size", "name#2", "name#2#2", "name#3"}));
}

// Byte 0x82 is é in code page 437, so the text comes out as the UTF-8 pair C3 A9 with its quotes
// escaped for JSON; 4294967295, the largest 32-bit unsigned value, must print unsigned.
TEST(Rows, EveryKindOfValueAsJsonAndCsv) {
    DumpRow row(5);
    row[0].setText("R\x82sum\x82, \"x\"");
    row[1].setNumber(4294967295u);
    row[2].setNull();
    row[3].setFlag(true);
    row[4].startList();
    row[4].addToList("A");
    row[4].addToList("B");
    JsonLineFormat json;
    startJsonLines(json, {"text", "number", "null", "flag", "list"});
    std::string out;
    appendJsonLine(json, row, out);
    EXPECT_EQ(out, "{\"text\":\"R\xC3\xA9sum\xC3\xA9, \\\"x\\\"\",\"number\":4294967295,\"null\":null,"
                   "\"flag\":true,\"list\":[\"A\",\"B\"]}\n");

    // The members are reused: a second row with other kinds of value leaves nothing of the first.
    row[0].setNull();
    row[2].setText("");
    // startList on the list that held A and B leaves it empty, printed as [].
    row[4].startList();
    out.clear();
    appendJsonLine(json, row, out);
    EXPECT_EQ(out, "{\"text\":null,\"number\":4294967295,\"null\":\"\",\"flag\":true,\"list\":[]}\n");

    out.clear();
    // The header names two columns, yet the row below writes all five values; the name holding a
    // comma is quoted.
    appendCsvHeader({"text", "a,b"}, out);
    row[0].setText("x");
    row[4].addToList("A");
    row[4].addToList("B");
    appendCsvRow(row, out);
    // Empty text prints as two quotes, the flag as true and the list joined by semicolons; each
    // line ends in CR LF.
    EXPECT_EQ(out, "text,\"a,b\"\r\nx,4294967295,\"\",true,A;B\r\n");
}

// FileInfo takes the seven-byte input and refuses nine bytes or null; a category set takes the
// four-byte input and refuses one or three; the two volume inputs have the same length, yet only
// the first is taken.
TEST(Rows, PackedValuesOfTheWrongSizeAreDamage) {
    FileInfo info{};
    CategorySet set{};
    VolumeInfo volume{};
    EXPECT_TRUE(readFileInfo("\x2F\x56\x01\xD2\x04\x80\x03", info));
    EXPECT_EQ(info.day, 15);
    EXPECT_EQ(info.size, 1234u);
    EXPECT_FALSE(readFileInfo("123456789", info)); // 9 bytes
    EXPECT_FALSE(readFileInfo(nullptr, info));
    EXPECT_TRUE(readCategorySet("\x80\x01\x80\x80", set));
    EXPECT_EQ(set.word, 0x8000);
    EXPECT_FALSE(readCategorySet("\x01", set));
    EXPECT_FALSE(readCategorySet("\x01\x02\x03", set));
    EXPECT_TRUE(readVolumeInfo("\x80\x0E", volume));
    EXPECT_FALSE(readVolumeInfo("\x80\x0F", volume));
}

} // namespace
