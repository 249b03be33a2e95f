/*
 * Tests unpacking of the 8-byte file record and the 14-byte volume record, and the mapping between
 * file names and the type codes of 14 capital extensions. The file record packs day, type, month
 * and year into its low 24 bits, little-endian, followed by a 32-bit size.
 */
#include "catalog/fileinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(FileInfo, UnpacksDateTypeAndSize) {
    // The low 24 bits are 0x01562F: bits 0-4 give day 15, bits 5-8 type 1, bits 9-12 month 11 and
    // bits 13-17 year 10; bytes 3-6 give the size.
    const std::array<uint8_t, fileInfoSize> bytes = {0x2F, 0x56, 0x01, 0x78, 0x56, 0x34, 0x12, 0xEE};
    const FileInfo info = unpackFileInfo(bytes);
    EXPECT_EQ(info.day, 15);
    EXPECT_EQ(info.typeCode, 1);
    EXPECT_EQ(info.month, 11);
    EXPECT_EQ(info.yearSince1980, 10);
    EXPECT_EQ(info.size, 0x12345678U);
}

TEST(FileInfo, EachFieldTakesOnlyItsOwnBits) {
    // All bits set: every field at its maximum, bits 18 to 23 and byte 7 ignored.
    const std::array<uint8_t, fileInfoSize> ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const FileInfo full = unpackFileInfo(ones);
    EXPECT_EQ(full.day, 31);
    EXPECT_EQ(full.typeCode, 15);
    EXPECT_EQ(full.month, 15);
    EXPECT_EQ(full.yearSince1980, 31);
    EXPECT_EQ(full.size, 0xFFFFFFFFU);

    // Only bits 18 to 23 set: nothing read.
    const std::array<uint8_t, fileInfoSize> high = {0x00, 0x00, 0xFC, 0, 0, 0, 0, 0x99};
    const FileInfo empty = unpackFileInfo(high);
    EXPECT_EQ(empty.day, 0);
    EXPECT_EQ(empty.typeCode, 0);
    EXPECT_EQ(empty.month, 0);
    EXPECT_EQ(empty.yearSince1980, 0);
    EXPECT_EQ(empty.size, 0U);
}

TEST(VolumeInfo, ReadsBytesOneToFourAndFiveToEight) {
    // Bytes 1-4 read little-endian are 0x1388, which is 5000; byte 0 and bytes 9-13 are ignored.
    const std::array<uint8_t, volumeInfoSize> bytes = {0xEE, 0x88, 0x13, 0x00, 0x00, 0x02, 0x00,
                                                       0x00, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const VolumeInfo info = unpackVolumeInfo(bytes);
    EXPECT_EQ(info.listValue, 5000U);
    EXPECT_EQ(info.filesValue, 0x01000002U);
}

TEST(FileName, ClassifiesByExactCapitalExtension) {
    struct Case {
        const char* name;
        const char* stored;
        uint8_t typeCode;
    };
    // Only one of the 14 extensions, in capitals, after the only dot is stripped; anything else is
    // stored whole with code 0.
    const std::vector<Case> cases = {
        {"DATA.ZIP", "DATA", 1},
        {"DATA.PAK", "DATA", 2},
        {"DATA.COM", "DATA", 3},
        {"DATA.LZH", "DATA", 4},
        {"DATA.EXE", "DATA", 5},
        {"DATA.ARC", "DATA", 6},
        {"DATA.SDN", "DATA", 7},
        {"DATA.GIF", "DATA", 8},
        {"DATA.ARJ", "DATA", 9},
        {"DATA.TXT", "DATA", 10},
        {"DATA.DOC", "DATA", 11},
        {"DATA.ZOO", "DATA", 12},
        {"DATA.BAT", "DATA", 13},
        {"DATA.SYS", "DATA", 14},
        {"DATA.zip", "DATA.zip", 0},
        {"DATA.ZIPX", "DATA.ZIPX", 0},
        {"DATA.ZI", "DATA.ZI", 0},
        {"DATA", "DATA", 0},
        {"DATA.", "DATA.", 0},
        {"A.B.ZIP", "A.B.ZIP", 0},
        {"A.ZIP.B", "A.ZIP.B", 0},
        {"DATA.XYZ", "DATA.XYZ", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        const StoredFileName stored = classifyFileName(c.name);
        EXPECT_EQ(stored.name, c.stored) << c.name;
        EXPECT_EQ(stored.typeCode, c.typeCode) << c.name;
    }
}

TEST(FileName, FullNameIsTheInverseOfClassification) {
    for (uint8_t code = 1; code <= 14; ++code) {
        // Codes 1 to 14 add a dot and a 3-letter extension, making 10 characters that classify
        // back to README and that code.
        const std::string full = fullFileName("README", code);
        EXPECT_EQ(full.size(), 10U) << int(code);
        const StoredFileName stored = classifyFileName(full);
        EXPECT_EQ(stored.name, "README");
        EXPECT_EQ(stored.typeCode, code);
    }
    // Codes 0, 15 and 200 add nothing.
    EXPECT_EQ(fullFileName("README", 0), "README");
    EXPECT_EQ(fullFileName("DATA.XYZ", 0), "DATA.XYZ");
    EXPECT_EQ(fullFileName("README", 15), "README");
    EXPECT_EQ(fullFileName("README", 200), "README");
}

} // namespace
