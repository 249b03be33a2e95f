/*
 * Tests the catalog configuration image: fixed-width texts read and written at byte offsets, the
 * category lookup, database path joining, and loading and saving korvo.cfg. sampleImage builds a
 * reference image of seeded random non-NUL bytes with known texts at the field offsets; it is
 * copied straight into a CatalogConfig for the text tests and written to disk for the file tests.
 * The 15-slot name, tag and code tables start at 383, 962 and 1022 with strides 9, 4 and 3, and
 * part 2 starts at 1452.
 */
#include "catalog/config.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// A configuration image of random bytes with the listed fields written at their offsets by hand, cut
// or lengthened to size.
std::string sampleImage(size_t size = configSize) {
    std::mt19937 random(11);
    // The image is built at least configSize long so every put fits, and is only cut to the asked
    // size at the end, which lets the file tests write images ending inside part 1 or part 2.
    std::string image(std::max<size_t>(size, configSize), '\0');
    for (char& byte : image) {
        byte = static_cast<char>(random() % 255 + 1); // no NUL: a field reads exactly what was put there
    }
    const auto put = [&image](size_t offset, std::string_view text) {
        image.replace(offset, text.size(), text);
        // The NUL right after each text stops a read there instead of at the random bytes beyond.
        image[offset + text.size()] = '\0';
    };
    put(0, "FILES");
    put(9, "C:\\BBS\\DATA");
    put(40, "CATALOG");
    put(49, "D:\\CAT");
    put(383, "NEWS");
    put(383 + 9, "GAMES");
    put(383 + 2 * 9, "UTILITYS"); // 8 characters: the NUL is the ninth byte
    // An empty text leaves only a NUL at the start of slot 3, so that slot reads empty.
    put(383 + 3 * 9, "");
    put(962, "PCB");
    put(962 + 4, "AB");
    put(1022, "X");
    put(1022 + 3, "YZ");
    put(1452 + 181, "VOLUMES");
    put(1452 + 190, "FILEIDX");
    image.resize(size);
    return image;
}

TEST(ConfigText, ReadsEveryListedFieldAtItsOffset) {
    CatalogConfig config;
    const std::string image = sampleImage();
    std::memcpy(config.bytes.data(), image.data(), configSize);
    EXPECT_EQ(filesDbName(config), "FILES");
    EXPECT_EQ(filesDir(config), "C:\\BBS\\DATA");
    EXPECT_EQ(catalogDbName(config), "CATALOG");
    EXPECT_EQ(catalogDir(config), "D:\\CAT");
    EXPECT_EQ(categoryName(config, 0), "NEWS");
    EXPECT_EQ(categoryName(config, 1), "GAMES");
    EXPECT_EQ(categoryName(config, 2), "UTILITYS");
    EXPECT_EQ(categoryName(config, 3), "");
    EXPECT_EQ(categoryTag(config, 0), "PCB");
    EXPECT_EQ(categoryTag(config, 1), "AB");
    EXPECT_EQ(categoryCode(config, 0), "X");
    EXPECT_EQ(categoryCode(config, 1), "YZ");
    EXPECT_EQ(volumeDbName(config), "VOLUMES");
    EXPECT_EQ(fileIndexDbName(config), "FILEIDX");
}

// With no NUL anywhere each field reads to its full width: 9 for database names and name slots, 4
// for a tag, 3 for a code, even in slot 14, the last.
TEST(ConfigText, FieldWithoutNulEndsAtItsWidth) {
    CatalogConfig config;
    std::memset(config.bytes.data(), 'A', configSize);
    EXPECT_EQ(filesDbName(config), "AAAAAAAAA");
    EXPECT_EQ(categoryName(config, 14).size(), 9U);
    EXPECT_EQ(categoryTag(config, 14).size(), 4U);
    EXPECT_EQ(categoryCode(config, 14).size(), 3U);
    EXPECT_EQ(fileIndexDbName(config).size(), 9U);
    // The catalog directory runs on to the category table at most.
    EXPECT_EQ(catalogDir(config).size(), 383U - 49U);
}

TEST(ConfigText, WritingATextFillsTheRestOfTheFieldWithNul) {
    CatalogConfig config;
    std::memset(config.bytes.data(), 'x', configSize);
    setConfigText(config, categoryNameField(1), "AB");
    // Slot 1 spans bytes 392 to 400: the last byte of slot 0 and the first of slot 2 keep their
    // 'x', and the 7 bytes after AB become NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.bytes.data()) + 383 + 8, 11),
              std::string("xAB\0\0\0\0\0\0\0x", 11));
    // An 11-character text is cut to 8 so the ninth byte of the slot stays a NUL.
    setConfigText(config, categoryNameField(1), "TOOLONGNAME");
    EXPECT_EQ(categoryName(config, 1), "TOOLONGN");
}

TEST(ConfigText, SlotsOutsideTheTableReadEmptyAndTakeNoText) {
    CatalogConfig config;
    std::memset(config.bytes.data(), 'x', configSize);
    const CatalogConfig before = config;
    // Slots -1, 15 and 1000 lie outside the tables: reads return empty and writes are dropped, as
    // the comparison with the untouched copy shows.
    for (int16_t slot : {int16_t{-1}, int16_t{15}, int16_t{1000}}) {
        EXPECT_EQ(categoryName(config, slot), "") << slot;
        EXPECT_EQ(categoryTag(config, slot), "") << slot;
        EXPECT_EQ(categoryCode(config, slot), "") << slot;
        setConfigText(config, categoryNameField(slot), "NEW");
        setConfigText(config, categoryCodeField(slot), "C");
    }
    EXPECT_EQ(config.bytes, before.bytes);
}

TEST(CategoryLookup, WalksFromSlotZeroIgnoringCaseAndStopsAtAnEmptyName) {
    CatalogConfig config;
    // Slot 4 is written empty so the walk ends before LOST in slot 5; the remaining slots keep the
    // default image's zero bytes.
    const char* names[] = {"NEWS", "GAMES", "UTILITYS", "Misc", "", "LOST"};
    for (int16_t slot = 0; slot < 6; ++slot) {
        setConfigText(config, categoryNameField(slot), names[slot]);
    }
    EXPECT_EQ(findCategory(config, "NEWS"), 0);
    EXPECT_EQ(findCategory(config, "utilitys"), 2);
    EXPECT_EQ(findCategory(config, "MISC"), 3);
    EXPECT_EQ(findCategory(config, "LOST"), -1);
    // Only a whole name matches: a prefix or a longer text does not, and an empty text finds
    // nothing.
    EXPECT_EQ(findCategory(config, "NEW"), -1);
    EXPECT_EQ(findCategory(config, "NEWSX"), -1);
    EXPECT_EQ(findCategory(config, ""), -1);
    // Only ASCII letters fold.
    setConfigText(config, categoryNameField(0), "A[\xE4");
    EXPECT_EQ(findCategory(config, "a[\xE4"), 0);
    // '[' and '{', like 0xE4 and 0xC4, differ in the bit that separates upper and lower case
    // letters, yet they do not match.
    EXPECT_EQ(findCategory(config, "a{\xE4"), -1);
    EXPECT_EQ(findCategory(config, "a[\xC4"), -1);
}

TEST(CategoryLookup, FindsSlotFourteenOfAFullTable) {
    CatalogConfig config;
    std::memset(config.bytes.data(), 'Q', configSize); // no NUL anywhere
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        setConfigText(config, categoryNameField(slot), "CAT" + std::to_string(slot));
    }
    EXPECT_EQ(findCategory(config, "cat14"), 14);
    // The walk ends after slot 14 even though the bytes after the table hold no NUL.
    EXPECT_EQ(findCategory(config, std::string(9, 'Q')), -1);
}

TEST(DatabasePath, JoinsDirectoryBackslashAndNameAsStored) {
    CatalogConfig config;
    // The files database uses filesDir; the catalog, volume and file index databases share
    // catalogDir, and letter case is kept.
    setConfigText(config, configField::filesDbName, "Files");
    setConfigText(config, configField::filesDir, "c:\\bbs");
    setConfigText(config, configField::catalogDbName, "CATALOG");
    setConfigText(config, configField::catalogDir, "D:\\CAT");
    setConfigText(config, configField::volumeDbName, "VOLUMES");
    setConfigText(config, configField::fileIndexDbName, "FILEIDX");
    std::string path;
    ASSERT_TRUE(databasePath(config, CatalogDatabase::files, path));
    EXPECT_EQ(path, "c:\\bbs\\Files");
    ASSERT_TRUE(databasePath(config, CatalogDatabase::catalog, path));
    EXPECT_EQ(path, "D:\\CAT\\CATALOG");
    ASSERT_TRUE(databasePath(config, CatalogDatabase::volume, path));
    EXPECT_EQ(path, "D:\\CAT\\VOLUMES");
    ASSERT_TRUE(databasePath(config, CatalogDatabase::fileIndex, path));
    EXPECT_EQ(path, "D:\\CAT\\FILEIDX");

    setConfigText(config, configField::filesDir, "");
    ASSERT_TRUE(databasePath(config, CatalogDatabase::files, path));
    EXPECT_EQ(path, "\\Files");
}

TEST(DatabasePath, RefusesAPathLongerThanFortyFiveCharacters) {
    CatalogConfig config;
    setConfigText(config, configField::catalogDbName, "CATALOG1");
    setConfigText(config, configField::catalogDir, std::string(36, 'D'));
    std::string path = "unchanged";
    // 36 directory characters, a backslash and an 8-character name make 45, the longest path
    // accepted.
    ASSERT_TRUE(databasePath(config, CatalogDatabase::catalog, path));
    EXPECT_EQ(path.size(), 45U);

    setConfigText(config, configField::catalogDir, std::string(37, 'D'));
    path = "unchanged";
    // At 46 characters the call returns false and leaves the caller's string as it was.
    EXPECT_FALSE(databasePath(config, CatalogDatabase::catalog, path));
    EXPECT_EQ(path, "unchanged");

    // A directory without its NUL runs to the category table: far too long, refused, never overrun.
    std::memset(config.bytes.data() + 49, 'D', 383 - 49);
    EXPECT_FALSE(databasePath(config, CatalogDatabase::volume, path));

    // Writing the directory leaves the category table alone.
    setConfigText(config, categoryNameField(0), "NEWS");
    setConfigText(config, configField::catalogDir, "C:\\CAT");
    EXPECT_EQ(categoryName(config, 0), "NEWS");
}

class ConfigFile : public ::testing::Test {
  protected:
    TempDir dir{TempDir::enter};
};

TEST_F(ConfigFile, LoadStepsReportWhereTheFileFallsShort) {
    struct Case {
        size_t size;
        ConfigLoadResult both;
        ConfigLoadResult part1Only;
    };
    // Under 1452 bytes part 1 is short; from 1452 to 3157 only part 2 is short, which matters only
    // when part 2 is read; 3158 or more load, extra bytes ignored.
    const std::vector<Case> cases = {
        {0, ConfigLoadResult::part1Short, ConfigLoadResult::part1Short},
        {1451, ConfigLoadResult::part1Short, ConfigLoadResult::part1Short},
        {1452, ConfigLoadResult::part2Short, ConfigLoadResult::loaded},
        {3157, ConfigLoadResult::part2Short, ConfigLoadResult::loaded},
        {3158, ConfigLoadResult::loaded, ConfigLoadResult::loaded},
        {5000, ConfigLoadResult::loaded, ConfigLoadResult::loaded},
    };
    for (const Case& c : cases) {
        writeFile("korvo.cfg", sampleImage(c.size));
        CatalogConfig config;
        EXPECT_EQ(loadCatalogConfig(config), c.both) << c.size;
        EXPECT_EQ(loadCatalogConfig(config, {.testExistence = false}), c.both) << c.size;
        CatalogConfig part1;
        EXPECT_EQ(loadCatalogConfig(part1, {.readPart2 = false}), c.part1Only) << c.size;
        if (c.part1Only == ConfigLoadResult::loaded) {
            EXPECT_EQ(filesDbName(part1), "FILES");
            // Part 2 is not read: it keeps the new image's zero bytes.
            EXPECT_EQ(volumeDbName(part1), "");
        }
    }
}

TEST_F(ConfigFile, MissingFileFailsTheExistenceTestOrTheOpen) {
    CatalogConfig config;
    // With the existence test a missing file is reported as missing; without it the failure shows
    // at the open.
    EXPECT_EQ(loadCatalogConfig(config), ConfigLoadResult::missing);
    EXPECT_EQ(loadCatalogConfig(config, {.testExistence = false}), ConfigLoadResult::openFailed);
}

TEST_F(ConfigFile, FileNameIsFoundInAnyLetterCase) {
    writeFile("KORVO.CFG", sampleImage());
    CatalogConfig config;
    ASSERT_EQ(loadCatalogConfig(config), ConfigLoadResult::loaded);
    EXPECT_EQ(catalogDbName(config), "CATALOG");
    // Saving writes the existing file, not a second one beside it.
    ASSERT_EQ(saveCatalogConfig(config), ConfigSaveResult::saved);
    EXPECT_FALSE(std::filesystem::exists("korvo.cfg"));
    // Nothing changed after loading, so the saved file must equal the image written.
    EXPECT_EQ(readFile("KORVO.CFG"), sampleImage());
}

TEST_F(ConfigFile, SaveWritesExactlyTheImageAndDropsExcessBytes) {
    const std::string longer = sampleImage(4000);
    writeFile("korvo.cfg", longer);
    CatalogConfig config;
    ASSERT_EQ(loadCatalogConfig(config), ConfigLoadResult::loaded);
    setConfigText(config, categoryNameField(1), "INFO");
    ASSERT_EQ(saveCatalogConfig(config), ConfigSaveResult::saved);

    // Only slot 1 differs from the first configSize bytes of the 4000-byte file: INFO and five
    // NULs fill its 9 bytes.
    std::string expected = longer.substr(0, configSize);
    expected.replace(383 + 9, 9, std::string("INFO\0\0\0\0\0", 9));
    const std::string saved = readFile("korvo.cfg");
    ASSERT_EQ(saved.size(), configSize);
    for (size_t i = 0; i < configSize; ++i) {
        ASSERT_EQ(saved[i], expected[i]) << "byte " << i;
    }
}

// Every failed save leaves korvo.cfg byte for byte as it was, and nothing beside it.
TEST_F(ConfigFile, FailedSaveLeavesTheOldFileAlone) {
    CatalogConfig config;
    std::memset(config.bytes.data(), 'c', configSize);
    {
        // The new file cannot be created.
        std::filesystem::create_directory("korvo.cfg.new");
        writeFile("korvo.cfg", "old");
        EXPECT_EQ(saveCatalogConfig(config), ConfigSaveResult::openFailed);
        EXPECT_EQ(readFile("korvo.cfg"), "old");
        std::filesystem::remove("korvo.cfg.new");
    }
    {
        // Part 1 ends at byte 1452, so a limit of 1000 fails the save in part 1 and the limit of
        // 2000 below fails it in part 2.
        FileSizeLimit limit(1000);
        EXPECT_EQ(saveCatalogConfig(config), ConfigSaveResult::part1Failed);
    }
    // The partial korvo.cfg.new is gone and the old file still reads old.
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"korvo.cfg"});
    EXPECT_EQ(readFile("korvo.cfg"), "old");
    {
        FileSizeLimit limit(2000);
        EXPECT_EQ(saveCatalogConfig(config), ConfigSaveResult::part2Failed);
    }
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"korvo.cfg"});
    EXPECT_EQ(readFile("korvo.cfg"), "old");
    {
        // The rename fails: korvo.cfg is a directory.
        std::filesystem::remove("korvo.cfg");
        // With korvo.cfg a directory the rename fails; this too is reported as part2Failed and the
        // new file is removed.
        std::filesystem::create_directory("korvo.cfg");
        EXPECT_EQ(saveCatalogConfig(config), ConfigSaveResult::part2Failed);
        EXPECT_EQ(directoryNames("."), std::vector<std::string>{"korvo.cfg"});
        EXPECT_TRUE(std::filesystem::is_directory("korvo.cfg"));
    }
}

TEST_F(ConfigFile, StaleNewFileIsRemovedOrReplaced) {
    writeFile("korvo.cfg.new", "stale");
    removeStaleConfigSave();
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{});
    removeStaleConfigSave(); // none: nothing happens

    writeFile("korvo.cfg.new", "stale");
    CatalogConfig config;
    std::memset(config.bytes.data(), 'n', configSize);
    // A stale korvo.cfg.new is overwritten by the save, leaving only korvo.cfg with the full
    // image.
    ASSERT_EQ(saveCatalogConfig(config), ConfigSaveResult::saved);
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"korvo.cfg"});
    EXPECT_EQ(readFile("korvo.cfg"), std::string(configSize, 'n'));
}

} // namespace
