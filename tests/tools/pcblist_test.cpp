/*
 * These tests pin down the PCBoard list entry built by pcbListEntry. Each entry starts with a
 * 33-column head holding the name, the size and the date. The description follows with its first
 * letter raised, wrapped onto continuation lines that start with 33 spaces or with 31 spaces and
 * "| ". The helpers build the expected head, split an entry into lines and repeat a word. The
 * checks cover the head against printf on random fields, the wrap widths, the longest word that is
 * kept, and appendPcbListEntry, which leaves its buffer untouched when an entry is abandoned.
 */
#include "catalog/pcblist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 15 November 1990 (year field 10).
FileInfo fileOf(uint32_t size) {
    // The printf test formats the year as (yearSince1980 + 80) % 100, so 10 prints as "90".
    // typeCode never shows in the head.
    return FileInfo{.day = 15, .typeCode = 1, .month = 11, .yearSince1980 = 10, .size = size};
}

// The 33-character head: name (12), size (7) and date, each followed by two spaces.
std::string headOf(const std::string& name, const std::string& size, const std::string& date) {
    // With a 12-character name, a 7-digit size and an 8-character date, the head is 12+2+7+2+8+2 =
    // 33 columns, the column where the description starts.
    return name + "  " + size + "  " + date + "  ";
}

// "FOO.ZIP" is padded to 12 columns and 1234 is right-aligned in 7, the shape of every head used
// below.
const std::string fooHead = headOf("FOO.ZIP     ", "   1234", "11-15-90");

std::vector<std::string> linesOf(const std::string& entry) {
    std::vector<std::string> lines;
    std::istringstream stream(entry);
    // getline drops each '\n', so the lines compare without separators, and a trailing newline
    // adds no empty line.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string repeatedWords(int count, const std::string& word) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // No space goes before the first word, so count words of five letters take 6*count-1
        // characters.
        text += (i == 0 ? "" : " ") + word;
    }
    return text;
}

TEST(PcbListEntry, HeadOfAFileWithAOneWordDescription) {
    EXPECT_EQ(pcbListEntry("FOO.ZIP", fileOf(1234), "ok", PcbContinuation::spaces), fooHead + "Ok");
}

TEST(PcbListEntry, HeadFields) {
    struct Case {
        std::string name;
        FileInfo info;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"README",
         {.day = 1, .typeCode = 0, .month = 2, .yearSince1980 = 19, .size = 0},
         headOf("README      ", "      0", "02-01-99")},
        {"Y2K.TXT",
         {.day = 31, .typeCode = 10, .month = 12, .yearSince1980 = 20, .size = 9999999},
         headOf("Y2K.TXT     ", "9999999", "12-31-00")},
        {"LONGERNAME.ZIP",
         {.day = 9, .typeCode = 1, .month = 7, .yearSince1980 = 31, .size = 42},
         headOf("LONGERNAME.Z", "     42", "07-09-11")},
        // Eight digits widen the head by one column.
        {"BIG.ARJ",
         {.day = 5, .typeCode = 9, .month = 3, .yearSince1980 = 14, .size = 10000000},
         headOf("BIG.ARJ     ", "10000000", "03-05-94")},
        {"MAX.ARJ",
         {.day = 5, .typeCode = 9, .month = 3, .yearSince1980 = 14, .size = 4294967295u},
         headOf("MAX.ARJ     ", "4294967295", "03-05-94")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pcbListEntry(c.name, c.info, "", PcbContinuation::spaces), c.head) << c.name;
    }
    // An empty description leaves only the head with its two trailing spaces, 33 characters.
    EXPECT_EQ(pcbListEntry("FOO.ZIP", fileOf(1234), "", PcbContinuation::spaces)->size(), 33u);
}

// The head is formatted by hand; it must equal what the printf format of the list gives for any
// fields a record can hold, damaged ones too (a NUL in the name, a month or day above 99).
TEST(PcbListEntry, HeadEqualsThePrintfFormatForAnyFields) {
    std::mt19937 random(7);
    // The NUL is appended separately because the literal constructor stops at the first NUL. Since
    // %s in the expected format also stops there, the expected head pads from that point.
    const std::string letters = std::string("AZaz09._ ") + '\0';
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 15, so names over 12 characters must be cut to 12.
        std::string name(random() % 16, ' ');
        for (char& c : name) {
            c = letters[random() % letters.size()];
        }
        // These sizes sit on both sides of the 7-digit field width and at the uint32_t maximum.
        const uint32_t sizes[] = {0, 9, 10, 999999, 1000000, 9999999, 10000000, 4294967295u};
        const FileInfo info{.day = static_cast<uint8_t>(random()),
                            .typeCode = 0,
                            .month = static_cast<uint8_t>(random() % 2 ? random() % 13 : random()),
                            .yearSince1980 = static_cast<uint8_t>(random()),
                            .size = round % 2 ? sizes[random() % 8] : static_cast<uint32_t>(random())};
        char expected[64];
        std::snprintf(expected, sizeof expected, "%-12.12s  %7lu  %.2d-%.2d-%.2d  ", name.c_str(),
                      static_cast<unsigned long>(info.size), info.month, info.day,
                      (info.yearSince1980 + 80) % 100);
        EXPECT_EQ(pcbListEntry(name, info, "", PcbContinuation::spaces), std::string(expected)) << round;
    }
}

TEST(PcbListEntry, DescriptionWithoutWordsLeavesTheHeadAlone) {
    // Descriptions made only of spaces give the bare head, even with the bar continuation.
    for (const char* description : {"", " ", "     "}) {
        EXPECT_EQ(pcbListEntry("FOO.ZIP", fileOf(1234), description, PcbContinuation::bar), fooHead)
            << '"' << description << '"';
    }
}

TEST(PcbListEntry, WordsAreSeparatedByRunsOfSpacesOnly) {
    // Only spaces split words: the tabs stay inside a word, and the leading and trailing spaces
    // are dropped.
    EXPECT_EQ(pcbListEntry("FOO.ZIP", fileOf(1234), "   two  spaces\tand\ttabs   ", PcbContinuation::spaces),
              fooHead + "Two spaces\tand\ttabs");
}

TEST(PcbListEntry, OnlyAnAsciiLowerCaseFirstLetterIsRaised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc def", "Abc def"}, {"zip", "Zip"},         {"Abc", "Abc"},
        {"1st", "1st"},         {"\xe9lan", "\xe9lan"}, {"{x}", "{x}"},
    };
    for (const auto& [description, text] : cases) {
        EXPECT_EQ(pcbListEntry("FOO.ZIP", fileOf(1234), description, PcbContinuation::spaces), fooHead + text)
            << description;
    }
}

TEST(PcbListEntry, TwelveWordsOfFiveLettersWrapAfterSeven) {
    const auto entry =
        pcbListEntry("FOO.ZIP", fileOf(1234), repeatedWords(12, "abcde"), PcbContinuation::spaces);
    ASSERT_TRUE(entry);
    const auto lines = linesOf(*entry);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fooHead + "Abcde " + repeatedWords(6, "abcde"));
    EXPECT_EQ(lines[0].size(), 74u);
    EXPECT_EQ(lines[1], std::string(33, ' ') + repeatedWords(5, "abcde"));
    // 33 + 5*5 + 4 = 62 columns.
    EXPECT_EQ(lines[1].size(), 62u);
}

TEST(PcbListEntry, BarContinuationStandsInColumns32And33) {
    const auto entry =
        pcbListEntry("FOO.ZIP", fileOf(1234), repeatedWords(19, "abcde"), PcbContinuation::bar);
    ASSERT_TRUE(entry);
    const auto lines = linesOf(*entry);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i) {
        // The prefix of 31 spaces and "| " fills 33 columns, so each continuation line's text
        // starts at the same column as the first line's.
        EXPECT_EQ(lines[i].substr(0, 34), std::string(31, ' ').append("| a"));
    }
    // 19 words wrap as 7, 7 and 5.
    EXPECT_EQ(lines[2], std::string(31, ' ').append("| ").append(repeatedWords(5, "abcde")));
}

TEST(PcbListEntry, LongFirstWord) {
    const std::string word44(44, 'x');
    const std::string word45(45, 'x');
    const auto fits = pcbListEntry("FOO.ZIP", fileOf(1234), word44 + " y", PcbContinuation::spaces);
    ASSERT_TRUE(fits);
    const auto fitsLines = linesOf(*fits);
    ASSERT_EQ(fitsLines.size(), 2u);
    EXPECT_EQ(fitsLines[0], fooHead + "X" + word44.substr(1));
    // 33 + 44 = 77 columns keeps the 44-character word on the head line, while "y" goes to the
    // next line.
    EXPECT_EQ(fitsLines[0].size(), 77u);
    EXPECT_EQ(fitsLines[1], std::string(33, ' ') + "y");

    const auto moved = pcbListEntry("FOO.ZIP", fileOf(1234), word45, PcbContinuation::spaces);
    ASSERT_TRUE(moved);
    // The 45-character word leaves the head line empty after its two spaces and moves to a
    // continuation line of 78 columns.
    EXPECT_EQ(*moved, fooHead + "\n" + std::string(33, ' ') + "X" + word45.substr(1));
    EXPECT_EQ(linesOf(*moved)[1].size(), 78u);
}

TEST(PcbListEntry, WordOfFortyEightCharactersIsKept) {
    const std::string word48(48, 'w');
    const auto entry = pcbListEntry("FOO.ZIP", fileOf(1234), "a " + word48 + " b", PcbContinuation::spaces);
    ASSERT_TRUE(entry);
    const auto lines = linesOf(*entry);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], fooHead + "A");
    EXPECT_EQ(lines[1], std::string(33, ' ') + word48);
    // A single 48-character word is kept on its own line, even though 33 + 48 = 81 columns exceeds
    // 78.
    EXPECT_EQ(lines[1].size(), 81u);
    EXPECT_EQ(lines[2], std::string(33, ' ') + "b");
}

TEST(PcbListEntry, WordOfFortyNineCharactersAbandonsTheEntry) {
    const std::string word49(49, 'w');
    for (const std::string& description :
         {word49, "first " + word49 + " last", repeatedWords(20, "abcde") + " " + word49}) {
        EXPECT_FALSE(pcbListEntry("FOO.ZIP", fileOf(1234), description, PcbContinuation::spaces))
            << description;
    }
}

TEST(PcbListEntry, LongDescriptionIsNotCut) {
    const std::string description = repeatedWords(1000, "abcde");
    const auto entry = pcbListEntry("FOO.ZIP", fileOf(1234), description, PcbContinuation::spaces);
    ASSERT_TRUE(entry);
    // Joining the text after column 33 of each line with single spaces must give the whole
    // 1000-word description back, so nothing is cut.
    EXPECT_GT(entry->size(), 6000u);
    const auto lines = linesOf(*entry);
    std::string words;
    for (size_t i = 0; i < lines.size(); ++i) {
        words += (i == 0 ? "" : " ") + lines[i].substr(33);
    }
    EXPECT_EQ(words, "A" + description.substr(1));
}

// Random descriptions: every line stays within 78 columns unless it holds one long word, the
// continuation lines carry their prefix, and the words come out in order.
TEST(PcbListEntry, WrappedLinesKeepTheirLimitsAndTheWords) {
    std::mt19937 random(1990);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> words;
        std::string description;
        const int wordCount = static_cast<int>(random() % 40);
        for (int i = 0; i < wordCount; ++i) {
            // Words are 1 to 48 characters long, never 49, so no entry is abandoned here.
            const size_t length = 1 + random() % (random() % 4 == 0 ? 48 : 12);
            words.emplace_back(length, static_cast<char>('A' + random() % 26));
            description += std::string(1 + random() % 3, ' ') + words.back();
        }
        const auto entry = pcbListEntry("FOO.ZIP", fileOf(1234), description, PcbContinuation::bar);
        ASSERT_TRUE(entry);
        const auto lines = linesOf(*entry);
        std::vector<std::string> listed;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            ASSERT_GE(line.size(), 33u);
            EXPECT_EQ(line.substr(0, 33), i == 0 ? fooHead : std::string(31, ' ').append("| "));
            std::istringstream rest(line.substr(33));
            size_t onLine = 0;
            for (std::string word; rest >> word; ++onLine) {
                listed.push_back(word);
            }
            // Only a line holding one word may pass 78 columns.
            if (line.size() > 78) {
                EXPECT_EQ(onLine, 1u) << line;
            }
            if (i > 0) {
                // No continuation line may be empty.
                EXPECT_GE(onLine, 1u);
            }
        }
        EXPECT_EQ(listed, words) << description;
    }
}

TEST(PcbListEntry, AppendingKeepsWhatTheBufferHeldAndDropsAnAbandonedEntry) {
    std::string out = "before\n";
    // The abandoned entry adds nothing, not even its head, to the text already in out.
    EXPECT_FALSE(appendPcbListEntry(out, "FOO.ZIP", fileOf(1234), "ok " + std::string(49, 'w'),
                                    PcbContinuation::spaces));
    EXPECT_EQ(out, "before\n");
    EXPECT_TRUE(appendPcbListEntry(out, "FOO.ZIP", fileOf(1234), "ok", PcbContinuation::spaces));
    EXPECT_EQ(out, "before\n" + fooHead + "Ok");
}

} // namespace
