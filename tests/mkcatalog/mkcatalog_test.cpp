// The sample-catalog maker: the program's command line and determinism, and what the tools need of
// the sample it makes (the configuration, every index, sound databases, free space, packed fields in
// range, files and catalog that agree).
#include "catalog/categories.h"
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "catalog/zerorun.h"
#include "engine/cbt/verify.h"
#include "engine/isam/isam.h"
#include "platform/endian.h"
#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/content.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs mkcatalog in directory with the arguments, which are separated by spaces.
ProgramRun runMkcatalog(const std::string& directory, const std::string& arguments,
                        const ProgramOptions& options = {}) {
    // Splits on whitespace, so no argument can hold a space and an empty string runs the program
    // with no arguments at all.
    std::vector<std::string> words;
    std::istringstream text(arguments);
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
    // MKCATALOG_PATH names the program at build time; relative directory arguments such as "one"
    // land below directory.
    return runProgram(MKCATALOG_PATH, words, directory, options);
}

// Two runs of the program and one in-process call to makeSampleCatalog with the same options must
// leave byte-identical trees; changing only the seed must change every database yet leave
// korvo.cfg as it was.
TEST(MkcatalogProgram, SameOptionsGiveTheSameBytesInAndOutOfProcess) {
    TempDir directory;
    const std::string options = "--files 150 --volumes 6 --seed 42 --deleted 20";
    const ProgramRun first = runMkcatalog(directory.path(), "one " + options);
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    EXPECT_EQ(first.errors, "");
    EXPECT_NE(first.output.find("150 files"), std::string::npos) << first.output;
    ASSERT_EQ(runMkcatalog(directory.path(), "two " + options).exitCode, 0);

    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(makeSampleCatalog(directory.path() + "/three",
                                  SampleOptions{.files = 150, .volumes = 6, .seed = 42, .deletedPercent = 20},
                                  summary, error))
        << error;
    EXPECT_EQ(summary.files, 150u);

    const auto one = filesBelow(directory.path() + "/one");
    EXPECT_EQ(one.size(), 9u); // korvo.cfg and four pairs of files
    EXPECT_EQ(one, filesBelow(directory.path() + "/two"));
    EXPECT_EQ(one, filesBelow(directory.path() + "/three"));

    ASSERT_EQ(runMkcatalog(directory.path(), "four --files 150 --volumes 6 --seed 43 --deleted 20").exitCode,
              0);
    const auto four = filesBelow(directory.path() + "/four");
    EXPECT_EQ(four.at("korvo.cfg"), one.at("korvo.cfg"));
    for (const char* database :
         {"FILES/BBSFILES.DB", "CATALOG/CATALOG.DB", "CATALOG/VOLUMES.DB", "CATALOG/FILEIDX.DB"}) {
        EXPECT_NE(four.at(database), one.at(database)) << database;
    }
}

TEST(MkcatalogProgram, RefusesWrongCommandLinesAndReportsFailures) {
    TempDir directory;
    std::filesystem::create_directories(directory.path() + "/x");
    writeFile(directory.path() + "/plain", "a file, not a directory");
    struct Case {
        std::string arguments;
        std::string message; // a part of the message on standard error
    };
    // "-v" alone must report the unknown option, a minus sign makes --files not a number, 9000001
    // live files fail the limit only once the deleted records are counted, and "plain/sub" fails
    // because its parent is a regular file.
    const Case cases[] = {
        {"", "no directory given"},
        {"x y", "one directory only"},
        {"x --files", "a value must follow --files"},
        {"x --files 12a", "not a number for --files"},
        {"x --files -3", "not a number for --files"},
        {"x --sort name", "unknown option --sort"},
        {"-v", "unknown option -v"},
        {"x -h2", "unknown option -h2"},
        {"x --volumes 0", "1 to 65535 volumes"},
        {"x --deleted 91", "0 to 90 percent"},
        {"x --files 9000001", "at most 10000000 files, deleted ones included"},
        {"plain/sub", "cannot create directory"},
    };
    for (const Case& c : cases) {
        const ProgramRun result = runMkcatalog(directory.path(), c.arguments);
        EXPECT_EQ(result.exitCode, 1) << c.arguments;
        // A refused command line writes nothing to standard output, only its message to standard
        // error, and exits with 1.
        EXPECT_EQ(result.output, "") << c.arguments;
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << c.arguments << ": " << result.errors;
    }
    const ProgramRun help = runMkcatalog(directory.path(), "--help");
    EXPECT_EQ(help.exitCode, 0);
    // rfind from position 0 can match only at the start, so this checks that the help begins with
    // the usage line.
    EXPECT_EQ(help.output.rfind("Usage: mkcatalog [--force] DIR", 0), 0u) << help.output;
    // None of the refused runs naming x may have written into it.
    EXPECT_TRUE(directoryNames(directory.path() + "/x").empty());
}

// A directory that holds a catalog is refused, the catalog byte-identical, unless --force is given; a
// directory whose name begins with '-' is made after "--".
TEST(MkcatalogProgram, ReplacesACatalogOnlyWithForce) {
    // "c/" with a trailing slash is the same catalog and is refused as well; each refusal names
    // --force and leaves every byte of c unchanged.
    TempDir directory;
    ASSERT_EQ(runMkcatalog(directory.path(), "c --files 20 --volumes 2").exitCode, 0);
    const auto before = filesBelow(directory.path() + "/c");
    for (const std::string arguments : {"c --files 10", "c/ --seed 2 --volumes 3"}) {
        const ProgramRun refused = runMkcatalog(directory.path(), arguments);
        EXPECT_EQ(refused.exitCode, 1) << arguments;
        EXPECT_EQ(refused.output, "") << arguments;
        EXPECT_NE(refused.errors.find("holds a catalog"), std::string::npos) << refused.errors;
        EXPECT_NE(refused.errors.find("--force"), std::string::npos) << refused.errors;
        EXPECT_EQ(filesBelow(directory.path() + "/c"), before) << arguments;
    }
    // korvo.cfg in another letter case is a catalog as well: the programs find it.
    std::filesystem::create_directories(directory.path() + "/u");
    // An empty KORVO.CFG is already enough for u to be refused.
    writeFile(directory.path() + "/u/KORVO.CFG", "");
    EXPECT_EQ(runMkcatalog(directory.path(), "u").exitCode, 1);

    const ProgramRun forced = runMkcatalog(directory.path(), "--force c --files 10");
    EXPECT_EQ(forced.exitCode, 0) << forced.errors;
    EXPECT_NE(forced.output.find(": 10 files"), std::string::npos) << forced.output;
    // With --force the old catalog is replaced by a ten-file sample, so the tree differs.
    EXPECT_NE(filesBelow(directory.path() + "/c"), before);

    // "--" ends the options, so "-d" is taken as the directory name and created.
    const ProgramRun dashed = runMkcatalog(directory.path(), "--files 5 --volumes 1 -- -d");
    EXPECT_EQ(dashed.exitCode, 0) << dashed.errors;
    EXPECT_TRUE(std::filesystem::exists(directory.path() + "/-d/korvo.cfg"));
}

// Over a catalog that the user may not change, mkcatalog says what it may not write, as the programs
// that change a catalog do, and changes nothing; once it may write, the same user makes the sample.
TEST(MkcatalogProgram, CatalogThatMayNotBeWrittenIsLeftAsItWas) {
    // Each obstacle removes every write bit from one path, runs the program as an unprivileged
    // user with --force, and expects exit 1, no output, one exact error line and the catalog
    // unchanged.
    TempDir directory;
    ASSERT_EQ(runMkcatalog(directory.path(), "x --files 50 --volumes 3").exitCode, 0);
    const std::string catalog = directory.path() + "/x";
    const auto before = filesBelow(catalog);
    struct Obstacle {
        const char* readOnly; // below the catalog's directory; "" for that directory itself
        const char* line;
    };
    const Obstacle obstacles[] = {
        {"", "mkcatalog: korvo.cfg's directory is read-only (Permission denied)\n"},
        {"CATALOG/FILEIDX.DB", "mkcatalog: CATALOG\\FILEIDX.DB: read-only (Permission denied)\n"},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.readOnly);
        // Called before each obstacle and again before the final run, which then succeeds as the
        // same user, so the write bits removed in the previous pass are back each time.
        openToEverybody(directory.path());
        // With readOnly empty the path is the catalog's directory followed by a slash, so the
        // directory itself loses its write bits.
        std::filesystem::permissions(catalog + "/" + obstacle.readOnly,
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        const ProgramRun run = runMkcatalog(directory.path(), "--force x --files 80", {.unprivileged = true});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "");
        // The database path in the expected line is written with a backslash.
        EXPECT_EQ(run.errors, obstacle.line);
        EXPECT_TRUE(filesBelow(catalog) == before);
    }
    openToEverybody(directory.path());
    const ProgramRun made = runMkcatalog(directory.path(), "--force x --files 80", {.unprivileged = true});
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_FALSE(filesBelow(catalog) == before);
}

// A sample made in-process, with the engine started as the tools start it and the databases opened
// by the paths korvo.cfg gives.
class SampleCatalog : public ::testing::Test {
  protected:
    // 300 files over 40 volumes with 15 percent deleted; the tests check counts against these
    // options and the summary.
    static constexpr SampleOptions options{.files = 300, .volumes = 40, .seed = 7, .deletedPercent = 15};

    // korvo.cfg must be exactly configSize bytes before it is copied into config, whose paths
    // open() then uses; the engine is started only after the sample has been made.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(directory.path(), options, summary, error)) << error;
        const std::string image = readFile(directory.path() + "/korvo.cfg");
        ASSERT_EQ(image.size(), configSize);
        std::copy(image.begin(), image.end(), config.bytes.begin());
        ASSERT_EQ(isaminit(1, 2048), 1);
        cbtaddbuffers(20);
    }

    // Closes every database the tests opened through open(), which they never close themselves; 1
    // is the result expected.
    void TearDown() override { EXPECT_EQ(isamcloseall(), 1); }

    // databasePath gives the path relative to the catalog's directory; if it fails, the test fails
    // and only the directory with a slash is returned.
    std::string path(CatalogDatabase database) const {
        std::string relative;
        EXPECT_TRUE(databasePath(config, database, relative));
        return directory.path() + "/" + relative;
    }

    // Records a failure with the engine's message when the open fails or leaves isamerr set, and
    // returns the handle, possibly null, for the caller to assert on.
    IsamDatabase* open(CatalogDatabase database) {
        IsamDatabase* opened = isamopen(path(database).c_str());
        EXPECT_NE(opened, nullptr) << path(database) << ": " << isamerrmsg(isamerr);
        EXPECT_EQ(isamerr, 0) << path(database);
        return opened;
    }

    TempDir directory;
    SampleSummary summary;
    CatalogConfig config;
};

// Slots below sampleCategoryCount carry the sample names and the rest are empty; looking up the
// name at slot % sampleCategoryCount must return that index, so an empty slot never matches a
// lookup.
TEST_F(SampleCatalog, ConfigurationNamesRelativeDatabasesAndRealCategories) {
    EXPECT_EQ(filesDir(config), "FILES");
    EXPECT_EQ(catalogDir(config), "CATALOG");
    EXPECT_EQ(filesDbName(config), "BBSFILES");
    EXPECT_EQ(catalogDbName(config), "CATALOG");
    EXPECT_EQ(volumeDbName(config), "VOLUMES");
    EXPECT_EQ(fileIndexDbName(config), "FILEIDX");
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        const bool used = slot < sampleCategoryCount;
        EXPECT_EQ(categoryName(config, slot), used ? sampleCategories[slot].name : "") << slot;
        EXPECT_EQ(findCategory(config, sampleCategories[slot % sampleCategoryCount].name),
                  slot % sampleCategoryCount);
    }
}

// For each database, every index the tools open must exist, the searched ones must have exactly
// the one expected key field, and the index list must match the sample layout key field for key
// field before both verifiers run.
TEST_F(SampleCatalog, EveryDatabaseOpensWithEveryIndexAndPassesTheVerifiers) {
    // The indexes each tool opens, and the single key field of those the tools search.
    const std::map<CatalogDatabase, std::vector<std::string>> toolIndexes = {
        {CatalogDatabase::files, {"bbsfiles"}},
        {CatalogDatabase::catalog, {"bbscatfn", "bbscatvl", "bbscatvf", "bbscatgr"}},
        {CatalogDatabase::volume, {"disknondx", "serialndx", "volndx", "Korvondx", "catgndx", "freendx"}},
        {CatalogDatabase::fileIndex, {"file index", "disk index"}},
    };
    const std::map<std::string, std::string> searchedKeys = {
        {"bbsfiles", "FILENAME"}, {"bbscatfn", "FILENAME"}, {"bbscatvf", "VOLUME"}};
    const std::map<CatalogDatabase, SampleDatabase> layoutOf = {
        {CatalogDatabase::files, SampleDatabase::files},
        {CatalogDatabase::catalog, SampleDatabase::catalog},
        {CatalogDatabase::volume, SampleDatabase::volume},
        {CatalogDatabase::fileIndex, SampleDatabase::fileIndex},
    };
    for (const auto& [database, names] : toolIndexes) {
        IsamDatabase* opened = open(database);
        ASSERT_NE(opened, nullptr);
        const SampleLayout& layout = sampleLayout(layoutOf.at(database));
        ASSERT_EQ(isamfieldcount(opened), static_cast<int>(layout.fields.size()));
        for (const std::string& name : names) {
            IsamIndex* index = isamindex(opened, name.c_str());
            ASSERT_NE(index, nullptr) << name;
            if (searchedKeys.contains(name)) {
                // The key fields come back as a null-terminated array, so a null second entry
                // means a single key field.
                const char* const* keyFields = isamindexfields(opened, index);
                ASSERT_NE(keyFields, nullptr);
                EXPECT_EQ(keyFields[0], searchedKeys.at(name)) << name;
                EXPECT_EQ(keyFields[1], nullptr) << name;
            }
        }
        // The database counts one index more than the layout lists.
        EXPECT_EQ(opened->indexCount,
                  static_cast<int16_t>(layout.indexes.size() + 1)); // and "Physical Index"
        for (const SampleIndex& index : layout.indexes) {
            const char* const* keyFields =
                isamindexfields(opened, isamindex(opened, std::string(index.name).c_str()));
            ASSERT_NE(keyFields, nullptr) << index.name;
            size_t field = 0;
            // ASSERT_LT stops the walk before index.keyFields is read past its end when the
            // database lists more key fields than the layout.
            for (; keyFields[field] != nullptr; ++field) {
                ASSERT_LT(field, index.keyFields.size());
                EXPECT_STREQ(keyFields[field], index.keyFields[field]);
            }
            EXPECT_EQ(field, index.keyFields.size());
        }
        // isamverify checks the opened database and cbtverify the tree behind catalogHandle; each
        // failure reports the problem and where it lies.
        const IsamVerifyResult verified = isamverify(opened);
        EXPECT_TRUE(verified.ok) << path(database) << ": " << verified.problem << " at " << verified.address;
        const CbtVerifyResult tree = cbtverify(opened->catalogHandle);
        EXPECT_TRUE(tree.ok) << path(database) << ": " << tree.problem << " in block " << tree.block;
    }
}

// Block counts from dataFileBlocks; gapless stays false when the walk stops early.
struct DataFileBlocks {
    uint32_t live = 0;
    uint32_t free = 0;
    bool gapless = false; // the blocks end exactly at the end of the file
};

// Walks the blocks of a data file as they lie on disk.
DataFileBlocks dataFileBlocks(const std::string& path) {
    // Four bytes and then a 16-bit header length come before the blocks. Each block is a signed
    // 16-bit length and that many bytes: positive counts as live, negative as free, zero ends the
    // walk without setting gapless. With a header length of 10 the first block starts at 14; a
    // length of -6 there counts one free block and moves on to 22.
    const std::string bytes = readFile(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    DataFileBlocks blocks;
    // Too short for the header: returns all zeros.
    if (bytes.size() < 4) {
        return blocks;
    }
    size_t address = 4 + loadU16(data);
    // Stops when fewer than two bytes are left for the next length.
    while (address + 2 <= bytes.size()) {
        const int16_t length = loadI16(data + address);
        if (length == 0) {
            return blocks;
        }
        (length > 0 ? blocks.live : blocks.free) += 1;
        address += 2 + static_cast<size_t>(length > 0 ? length : -length);
    }
    // A block running past the end leaves address beyond the size, so only an exact end counts as
    // gapless.
    blocks.gapless = address == bytes.size();
    return blocks;
}

// With 15 percent deleted, each of the three data files holds exactly the summary's live records
// plus some free blocks; a second sample with the same seed and no deletions has no free block in
// any of the four files and the same number of files.
TEST_F(SampleCatalog, DeletedShareLeavesFreeBlocksAndNoShareLeavesNone) {
    EXPECT_GT(summary.deletedRecords, 0u);
    const std::map<std::string, uint32_t> liveRecords = {
        {"FILES/BBSFILES.DB", summary.files},
        {"CATALOG/CATALOG.DB", summary.catalogRecords},
        {"CATALOG/FILEIDX.DB", summary.fileIndexRecords},
    };
    for (const auto& [file, live] : liveRecords) {
        const DataFileBlocks blocks = dataFileBlocks(directory.file(file));
        EXPECT_TRUE(blocks.gapless) << file;
        EXPECT_EQ(blocks.live, live) << file;
        EXPECT_GT(blocks.free, 0u) << file;
    }

    TempDir packed;
    SampleSummary none;
    std::string error;
    // The engine is shut before the second sample is made and started again at the end with the
    // same arguments as SetUp, before TearDown's isamcloseall check runs.
    ASSERT_EQ(isamcloseall(), 1);
    ASSERT_TRUE(makeSampleCatalog(packed.path(),
                                  SampleOptions{.files = 300, .volumes = 40, .seed = 7, .deletedPercent = 0},
                                  none, error))
        << error;
    EXPECT_EQ(none.deletedRecords, 0u);
    for (const char* file :
         {"FILES/BBSFILES.DB", "CATALOG/CATALOG.DB", "CATALOG/VOLUMES.DB", "CATALOG/FILEIDX.DB"}) {
        const DataFileBlocks blocks = dataFileBlocks(packed.file(file));
        EXPECT_TRUE(blocks.gapless) << file;
        EXPECT_EQ(blocks.free, 0u) << file;
    }
    EXPECT_EQ(none.files, summary.files);
    ASSERT_EQ(isaminit(1, 2048), 1);
}

// Decodes each files record's packed info and category fields to check ranges, the 8.3 name round
// trip and the spread of values, then checks volume names, serials and info sizes.
TEST_F(SampleCatalog, PackedFieldsDecodeToValuesInTheirRanges) {
    IsamDatabase* files = open(CatalogDatabase::files);
    ASSERT_NE(files, nullptr);
    const auto fileRecords = tooltest::readRecords(files, "bbsfiles");
    ASSERT_EQ(fileRecords.size(), summary.files);
    std::set<uint8_t> typeCodes;
    std::set<uint32_t> years;
    uint32_t exempt = 0;
    uint32_t emptyDescriptions = 0;
    uint32_t wrappedDescriptions = 0;
    for (const auto& record : fileRecords) {
        ASSERT_EQ(record.size(), 5u);
        std::array<uint8_t, fileInfoSize> infoBytes{};
        decodeZeroRun(record[filesInfoField], infoBytes);
        const FileInfo info = unpackFileInfo(infoBytes);
        EXPECT_LE(info.typeCode, 14);
        EXPECT_GE(info.month, 1);
        EXPECT_LE(info.month, 12);
        EXPECT_GE(info.day, 1);
        // February allows day 29 whatever the year; every other month allows 31.
        EXPECT_LE(info.day, info.month == 2 ? 29 : 31);
        EXPECT_EQ(infoBytes[2] & 0xFC, 0) << "bits 18 to 23";
        typeCodes.insert(info.typeCode);
        years.insert(info.yearSince1980);

        // Rebuilding the full name from the stored name and type code and classifying it again
        // must give both back unchanged.
        const std::string full = fullFileName(record[filesNameField], info.typeCode);
        const StoredFileName stored = classifyFileName(full);
        EXPECT_EQ(stored.name, record[filesNameField]);
        EXPECT_EQ(stored.typeCode, info.typeCode);
        const size_t dot = full.find('.');
        EXPECT_LE(full.substr(0, dot).size(), 8u) << full;
        // A name without a dot has an extension of length zero; otherwise the part after the dot
        // holds at most three characters.
        EXPECT_LE(dot == std::string::npos ? 0 : full.size() - dot - 1, 3u) << full;

        std::array<uint8_t, 4> setBytes{};
        // decodeZeroRun returns the decoded length, which must be exactly categorySetSize; the
        // buffer has room for more, so a longer value shows as a larger count.
        ASSERT_EQ(decodeZeroRun(record[filesCategoriesField], setBytes), categorySetSize);
        const CategorySet set = loadCategorySet(std::span<const uint8_t, 2>(setBytes.data(), 2));
        // No slot past the sample's categories may be set.
        for (int16_t category = sampleCategoryCount; category < categorySlotCount; ++category) {
            EXPECT_FALSE(categoryFlag(set, category)) << record[filesNameField];
        }
        exempt += (set.word & exemptFlag) != 0;
        emptyDescriptions += record[filesDescriptionField].empty();
        wrappedDescriptions += record[filesDescriptionField].size() > 45;
    }
    // Spread checks: at least 12 type codes including 0, 15 distinct years, some exempt files but
    // fewer than summary.files / 20 (15 for 300 files), some empty descriptions and more than half
    // longer than 45 characters.
    EXPECT_GE(typeCodes.size(), 12u);
    EXPECT_TRUE(typeCodes.contains(0));
    EXPECT_GE(years.size(), 15u);
    EXPECT_GT(exempt, 0u);
    EXPECT_LT(exempt, summary.files / 20);
    EXPECT_GT(emptyDescriptions, 0u);
    EXPECT_GT(wrappedDescriptions, summary.files / 2);

    IsamDatabase* volumes = open(CatalogDatabase::volume);
    ASSERT_NE(volumes, nullptr);
    const auto volumeRecords = tooltest::readRecords(volumes, "volndx");
    ASSERT_EQ(volumeRecords.size(), options.volumes);
    std::set<std::string> prefixes;
    uint32_t zeroSerials = 0;
    for (const auto& record : volumeRecords) {
        ASSERT_EQ(record.size(), 6u);
        EXPECT_LE(record[volumeNameField].size(), 12u);
        // The first 11 characters of each volume name are unique among all volumes.
        EXPECT_TRUE(prefixes.insert(record[volumeNameField].substr(0, 11)).second) << record[volumeNameField];
        // Converting the serial to a number and back must give the same text, which rules out
        // leading zeros, signs and spaces; text that is not a number makes stoul throw.
        EXPECT_EQ(record[volumeSerialField], std::to_string(std::stoul(record[volumeSerialField])));
        zeroSerials += record[volumeSerialField] == "0";
        std::array<uint8_t, volumeInfoSize + 2> infoBytes{};
        // The buffer is two bytes longer than volumeInfoSize, so a longer decoded value shows as a
        // count above it.
        EXPECT_EQ(decodeZeroRun(record[volumeInfoField], infoBytes), volumeInfoSize);
    }
    EXPECT_GT(zeroSerials, 0u);
    // Some serials are 0, but fewer than 10 of the 40 volumes.
    EXPECT_LT(zeroSerials, options.volumes / 4);
}

// Checks that the four databases agree: unique stored names, catalog info equal to the files info,
// and per-volume and per-name counts matching the volume and file index databases.
TEST_F(SampleCatalog, FilesCatalogVolumesAndFileIndexAgree) {
    IsamDatabase* files = open(CatalogDatabase::files);
    IsamDatabase* catalog = open(CatalogDatabase::catalog);
    IsamDatabase* volumes = open(CatalogDatabase::volume);
    IsamDatabase* fileIndex = open(CatalogDatabase::fileIndex);
    ASSERT_TRUE(files != nullptr && catalog != nullptr && volumes != nullptr && fileIndex != nullptr);

    std::map<std::string, std::string> fileInfos; // stored name -> FileInfo field
    std::string previous;
    for (const auto& record : tooltest::readRecords(files, "bbsfiles")) {
        // Read in bbsfiles order, each name must sort after the last, which makes them unique;
        // previous starts empty, so the first name must not be empty.
        EXPECT_LT(previous, record[filesNameField]) << "stored names are unique";
        previous = record[filesNameField];
        fileInfos[record[filesNameField]] = record[filesInfoField];
    }

    std::map<std::string, uint32_t> copies;
    std::map<std::string, uint32_t> volumeFiles;
    uint32_t catalogOnly = 0;
    const auto catalogRecords = tooltest::readRecords(catalog, "bbscatfn");
    EXPECT_EQ(catalogRecords.size(), summary.catalogRecords);
    for (const auto& record : catalogRecords) {
        ASSERT_EQ(record.size(), 5u);
        // copies counts catalog records per stored name, volumeFiles per volume.
        ++copies[record[catalogNameField]];
        ++volumeFiles[record[catalogVolumeField]];
        const auto file = fileInfos.find(record[catalogNameField]);
        if (file == fileInfos.end()) {
            ++catalogOnly;
        } else {
            // A catalogued file carries the same packed info field as its files record, byte for
            // byte.
            EXPECT_EQ(record[catalogInfoField], file->second) << record[catalogNameField];
        }
    }
    uint32_t catalogued = 0;
    for (const auto& [name, info] : fileInfos) {
        catalogued += copies.contains(name);
    }
    // More than 80 percent of the files but not all are catalogued: over 240 and under 300 for 300
    // files.
    EXPECT_GT(catalogued, summary.files * 8 / 10);
    EXPECT_LT(catalogued, summary.files);
    EXPECT_GT(catalogOnly, 0u);

    uint32_t unlisted = 0;
    uint32_t listed = 0;
    for (const auto& record : tooltest::readRecords(volumes, "volndx")) {
        std::array<uint8_t, volumeInfoSize> infoBytes{};
        decodeZeroRun(record[volumeInfoField], infoBytes);
        const VolumeInfo info = unpackVolumeInfo(infoBytes);
        // A filesValue of 0 counts as an unlisted volume; any other value must equal the number of
        // catalog records on that volume.
        if (info.filesValue == 0) {
            ++unlisted;
        } else {
            ++listed;
            // operator[] gives 0 for a volume without catalog records, which fails the match; the
            // entry is erased below either way.
            EXPECT_EQ(info.filesValue, volumeFiles[record[volumeNameField]]) << record[volumeNameField];
        }
        // Erasing each volume seen leaves only names from catalog records that no volume record
        // has.
        volumeFiles.erase(record[volumeNameField]);
    }
    EXPECT_TRUE(volumeFiles.empty()) << "catalog records on a volume the volume database lacks";
    EXPECT_GT(unlisted, 0u);
    EXPECT_GT(listed, unlisted);

    const auto indexRecords = tooltest::readRecords(fileIndex, "file index");
    // One file index record per distinct catalogued name, whose copies field holds that name's
    // catalog record count in decimal.
    EXPECT_EQ(indexRecords.size(), copies.size());
    for (const auto& record : indexRecords) {
        ASSERT_EQ(record.size(), 4u);
        EXPECT_EQ(record[fileIndexCopiesField], std::to_string(copies[record[fileIndexNameField]]));
    }
}

} // namespace
