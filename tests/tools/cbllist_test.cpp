/*
 * Checks the CbL list encoders against fixed bytes: a whole list of one volume, the byte order of
 * counts and values, the split of file names into base and extension fields, the cut of volume
 * names, the reading of serial number text and the comparison of volume names. Expected lists are
 * built by appending the encoders' fixed-size arrays, and textField reads fields back with their
 * NUL padding.
 */
#include "catalog/cbllist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Concatenates the pieces in order, keeping the embedded NULs that s-suffixed literals carry.
std::vector<uint8_t> bytesOf(std::initializer_list<std::string> pieces) {
    std::vector<uint8_t> bytes;
    for (const std::string& piece : pieces) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return bytes;
}

// Byte by byte: GCC 12 at -O3 reports a range insert here as an overflow that cannot happen.
template <size_t N> void append(std::vector<uint8_t>& list, const std::array<uint8_t, N>& piece) {
    std::copy(piece.begin(), piece.end(), std::back_inserter(list));
}

// Takes width raw bytes from offset, NULs included, so a comparison covers a field's padding as
// well as its text; offset plus width must lie within the entry.
std::string textField(const CblEntry& entry, size_t offset, size_t width) {
    return std::string(reinterpret_cast<const char*>(entry.data() + offset), width);
}

// One volume VOL1 (serial 123, VolumeInfo values 5000 and 2) holding A.ZIP (100 bytes) and README
// (7 bytes).
TEST(CblList, ListOfOneVolumeWithTwoFiles) {
    std::vector<uint8_t> list;
    append(list, encodeCblHeader(1, 2));
    append(list, cblSeparator);
    append(list, encodeCblVolumeEntry(cblSerialValue("123"), 5000, "VOL1"));
    append(list, encodeCblFileEntry(100, 0, "A.ZIP"));
    append(list, encodeCblFileEntry(7, 0, "README"));

    using namespace std::string_literals;
    // The s suffix keeps embedded NULs; a plain literal would end at its first NUL and lose the
    // padding.
    const std::vector<uint8_t> expected = bytesOf({
        // Header: 6317, 256, 1 volume, 2 files, 0, 1, "CbL".
        "\xAD\x18\x00\x01\x01\x00\x02\x00\x00\x00\x01\x00"s
        "CbL\0"s,
        "\\\n"s,
        // Volume: 999999876, 5000, FFFF, 512, FFFF, FFFF, 6317, "VOL1".
        "\x84\xC9\x9A\x3B\x88\x13\x00\x00\xFF\xFF\x00\x02\xFF\xFF\xFF\xFF\xAD\x18"s
        "VOL1\0\0\0\0\0\0\0\0\0"s,
        // File: 100, 257, 6362, volume 0, FFFF x 3, 0, "A", "ZIP".
        "\x64\x00\x00\x00\x01\x01\xDA\x18\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00"s
        "A\0\0\0\0\0\0\0\0"s
        "ZIP\0"s,
        // File: 7, 257, 6362, volume 0, FFFF x 3, 0, "README", no extension.
        "\x07\x00\x00\x00\x01\x01\xDA\x18\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00"s
        "README\0\0\0"s
        "\0\0\0\0"s,
    });
    // 111 bytes are the 16-byte header, the 2-byte separator and three 31-byte entries.
    EXPECT_EQ(list.size(), 111u);
    EXPECT_EQ(list, expected);
}

// Every value is stored low byte first: the header's two counts at bytes 4 to 7, a file's size at
// 0 to 3 and its second argument at 8 and 9, and a volume's two values at 0 to 7.
TEST(CblList, CountsAndPositionsUseAllSixteenBits) {
    const CblHeader header = encodeCblHeader(0xFEDC, 0x1234);
    EXPECT_EQ(header[4], 0xDC);
    EXPECT_EQ(header[5], 0xFE);
    EXPECT_EQ(header[6], 0x34);
    EXPECT_EQ(header[7], 0x12);
    const CblEntry file = encodeCblFileEntry(0xA1B2C3D4, 0xBEEF, "X");
    EXPECT_EQ(file[0], 0xD4);
    EXPECT_EQ(file[3], 0xA1);
    EXPECT_EQ(file[8], 0xEF);
    EXPECT_EQ(file[9], 0xBE);
    const CblEntry volume = encodeCblVolumeEntry(0x01020304, 0xA0B0C0D0, "V");
    EXPECT_EQ(textField(volume, 0, 8), std::string("\x04\x03\x02\x01\xD0\xC0\xB0\xA0", 8));
}

// The base field holds at most 8 characters and a NUL in 9 bytes; the extension field holds up to
// 4 characters with no NUL when full, as .PROFILE shows, and is all NUL when the name has no dot.
TEST(CblList, FileNameIsSplitAtItsFirstDot) {
    struct Case {
        std::string fullName;
        std::string baseName;  // 9 bytes
        std::string extension; // 4 bytes
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"DATA.XYZ", "DATA\0\0\0\0\0"s, "XYZ\0"s},
        {"A.B.C", "A\0\0\0\0\0\0\0\0"s, "B.C\0"s},
        {"NAME.", "NAME\0\0\0\0\0"s, "\0\0\0\0"s},
        {".PROFILE", "\0\0\0\0\0\0\0\0\0"s, "PROF"s},
        {"EIGHTCHR.TX", "EIGHTCHR\0"s, "TX\0\0"s},
        // Names longer than their fields are cut to fit.
        {"LONGBASENAME.DOCS1", "LONGBASE\0"s, "DOCS"s},
        {"NINECHARS", "NINECHAR\0"s, "\0\0\0\0"s},
    };
    for (const Case& c : cases) {
        const CblEntry entry = encodeCblFileEntry(1, 0, c.fullName);
        EXPECT_EQ(textField(entry, 18, 9), c.baseName) << c.fullName;
        EXPECT_EQ(textField(entry, 27, 4), c.extension) << c.fullName;
    }
}

// The 13-byte name field at offset 18 keeps up to 12 characters and pads the rest with NUL.
TEST(CblList, VolumeNameIsCutToTwelveCharacters) {
    using namespace std::string_literals;
    EXPECT_EQ(textField(encodeCblVolumeEntry(0, 0, "TWELVECHARS1"), 18, 13), "TWELVECHARS1\0"s);
    EXPECT_EQ(textField(encodeCblVolumeEntry(0, 0, "A_VOLUME_NAME_OF_20C"), 18, 13), "A_VOLUME_NAM\0"s);
    EXPECT_EQ(textField(encodeCblVolumeEntry(0, 0, ""), 18, 13), std::string(13, '\0'));
}

// The expected values are 999999999 minus the number read, modulo 2^32, with zero giving zero: 123
// gives 999999876, -5x gives 1000000004, 1000000000 wraps to 0xFFFFFFFF. Leading whitespace and
// one sign are accepted, reading stops at the first non-digit, and text without digits reads as
// zero.
TEST(CblList, SerialNumberText) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"123", 999999876},
        {"0", 0},
        {"", 0},
        {"no digits", 0},
        {"-", 0},
        {"- 5", 0},
        {"000", 0},
        {"  \t42", 999999957},
        {"+7", 999999992},
        {"-5x", 1000000004},
        {"123abc 9", 999999876},
        {"999999999", 0},
        {"1000000000", 0xFFFFFFFF},
        {"4294967295", 1000000000},
        // Digits beyond 32 bits wrap: 2^32 reads as 0.
        {"4294967296", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(cblSerialValue(text), value) << '"' << text << '"';
    }
    EXPECT_EQ(parseSerialNumber(" -2147483648"), INT32_MIN);
    EXPECT_EQ(parseSerialNumber("2147483647"), INT32_MAX);
}

// Only the first 11 characters count, compared case-sensitively, and a shorter name differs from a
// longer one it prefixes within those 11: VOL and VOL1 differ, VOLUMENAME1 and VOLUMENAME1X match.
TEST(CblList, VolumeNamesCompareInTheirFirstElevenCharacters) {
    struct Case {
        std::string catalogName;
        std::string volumeName;
        bool same;
    };
    const std::vector<Case> cases = {
        {"VOL1", "VOL1", true},
        {"VOLUMENAME1A", "VOLUMENAME1B", true},
        {"VOLUMENAME1", "VOLUMENAME1X", true},
        {"vol1", "VOL1", false},
        {"VOL", "VOL1", false},
        {"VOL1", "VOL", false},
        {"", "", true},
        {"VOLUMENAME2", "VOLUMENAME1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cblSameVolume(c.catalogName, c.volumeName), c.same) << c.catalogName << " " << c.volumeName;
    }
}

} // namespace
