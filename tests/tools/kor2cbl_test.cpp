// KOR2CBL run as a program on catalogs written in their file formats.
#include "catalog/cbllist.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/tools/catalog_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using isamtest::DatabaseFixture;
using toolstest::CatalogFixture;
using toolstest::packedFileInfo;
using toolstest::packedVolumeInfo;

// Appends the N raw bytes of an encoder's array to a string, so an expected list can be compared
// with what readFile returns.
template <size_t N> void append(std::string& list, const std::array<uint8_t, N>& bytes) {
    list.append(reinterpret_cast<const char*>(bytes.data()), N);
}

// Each test gets a fresh TempDir, and every run is pointed at that directory, where the fixtures
// write korvo.cfg and the databases.
class Kor2cbl : public ::testing::Test {
  protected:
    // Runs the program and checks standard error, the final count aside, against errors.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& errors = "") {
        ProgramRun result = runProgram(KOR2CBL_PATH, arguments, dir.path());
        // withoutFinalCount drops the closing count line, so errors names only the lines before
        // it; tests that check the count read result.errors themselves.
        EXPECT_EQ(withoutFinalCount(result.errors), errors);
        return result;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    TempDir dir;
};

TEST_F(Kor2cbl, WithoutAFileNameItPrintsItsSyntax) {
    // The configuration is written first so that exit code 1 comes from the missing file name, not
    // from a missing korvo.cfg, which also ends with 1.
    toolstest::writeConfig(dir.path());
    const ProgramRun result = runProgram(KOR2CBL_PATH, {}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Syntax: KOR2CBL filename\n");
    EXPECT_EQ(result.errors, "kor2cbl: no list file named\n");
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"korvo.cfg"});
}

TEST_F(Kor2cbl, ConfigurationFailuresEndWithTheirExitLines) {
    // Without korvo.cfg standard output has only the exit line; the reason goes to standard error.
    const ProgramRun missing = run({"LIST.CBL"}, "kor2cbl: korvo.cfg: No such file or directory\n");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.output, "Exit 1\n");

    // Pairs of configuration size and exit code at both limits: 0 and 1451 bytes fall short of
    // part 1 (1452), so 3; 1452 and 3157 hold part 1 but not parts 1 and 2 (3158), so 4.
    const std::vector<std::pair<size_t, int>> cases = {{0, 3}, {1451, 3}, {1452, 4}, {3157, 4}};
    for (const auto& [size, code] : cases) {
        toolstest::writeConfig(dir.path(), size);
        const ProgramRun result =
            run({"LIST.CBL"}, code == 3 ? "kor2cbl: korvo.cfg: shorter than part 1 (1452 bytes)\n"
                                        : "kor2cbl: korvo.cfg: shorter than parts 1 and 2 (3158 bytes)\n");
        EXPECT_EQ(result.exitCode, code) << size;
        EXPECT_EQ(result.output, "Exit " + std::to_string(code) + "\n") << size;
    }
    // No failed run leaves a list or any other file beside the configuration.
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"korvo.cfg"});
}

// One volume VOL1 (serial 123, VolumeInfo values 5000 and 2) holding A.ZIP (100 bytes) and README
// (7 bytes); a further argument is ignored.
TEST_F(Kor2cbl, ListOfOneVolume) {
    toolstest::writeConfig(dir.path());
    // A's type code 1 and README's 0 show up as A.ZIP and README in the list, and the fifth
    // packedFileInfo values, 100 and 7, as their sizes.
    CatalogFixture{
        {{"VOL1", "123", packedVolumeInfo(5000, 2)}},
        {{"A", "VOL1", packedFileInfo(1, 1, 1, 10, 100)}, {"README", "VOL1", packedFileInfo(1, 0, 1, 10, 7)}},
        ""}
        .write(dir.path());
    // The old content must be replaced as a whole, not appended to.
    writeFile(file("LIST.CBL"), "an old list");
    const ProgramRun result = run({"LIST.CBL", "ignored"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Exit 0\n");
    // Standard error is not a terminal: the counts go there, once, at the end.
    EXPECT_EQ(result.errors, "kor2cbl: 1 volumes and 2 files written\n");

    using namespace std::string_literals;
    // The same bytes the encoder test in cbllist_test.cpp expects, spelled out so the program's
    // output is held to fixed bytes and not only to the encoders.
    const std::string expected = "\xAD\x18\x00\x01\x01\x00\x02\x00\x00\x00\x01\x00"s
                                 "CbL\0"s
                                 "\\\n"s
                                 "\x84\xC9\x9A\x3B\x88\x13\x00\x00\xFF\xFF\x00\x02\xFF\xFF\xFF\xFF\xAD\x18"s
                                 "VOL1\0\0\0\0\0\0\0\0\0"s
                                 "\x64\x00\x00\x00\x01\x01\xDA\x18\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00"s
                                 "A\0\0\0\0\0\0\0\0"s
                                 "ZIP\0"s
                                 "\x07\x00\x00\x00\x01\x01\xDA\x18\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00"s
                                 "README\0\0\0"s
                                 "\0\0\0\0"s;
    EXPECT_EQ(readFile(file("LIST.CBL")), expected);
}

// Volumes in "volndx" order, each at its position among all entries, with the files whose volume
// name matches in its first 11 characters and letter case.
TEST_F(Kor2cbl, WalkOfSeveralVolumes) {
    toolstest::writeConfig(dir.path());
    CatalogFixture{
        {
            {"ZETA", "0", packedVolumeInfo(60, 1)},             // no files in the catalog
            {"BETA", "  -5x", packedVolumeInfo(20, 1)},         // after ALPHA's three files
            {"EMPTYVOL", "7", packedVolumeInfo(30, 0)},         // files listed, but none to list
            {"ALPHA", "1", packedVolumeInfo(10, 3)},            //
            {"GAMMA", "none", packedVolumeInfo(40, 1)},         // its file spells it in lower case
            {"LONGVOLUMENAME1", "42", packedVolumeInfo(50, 1)}, // shares 11 characters with another
        },
        {
            {"X1", "ALPHA", packedFileInfo(1, 1, 1, 10, 11)},
            {"Y", "BETA", packedFileInfo(1, 9, 1, 10, 21)},
            {"X2", "ALPHA", packedFileInfo(1, 0, 1, 10, 12)},
            {"E", "EMPTYVOL", packedFileInfo(1, 1, 1, 10, 31)},
            {"G", "gamma", packedFileInfo(1, 1, 1, 10, 41)},
            {"LONG.NAME.TXT", "LONGVOLUMENAME2", packedFileInfo(1, 0, 1, 10, 51)},
            {"X3", "ALPHA", packedFileInfo(1, 11, 1, 10, 13)},
        },
        ""}
        .write(dir.path());
    const ProgramRun result = run({"LIST.CBL"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Exit 0\n");

    std::string expected;
    // Six volumes, ZETA included though no file names it, and five files: G names gamma in lower
    // case and matches no volume, and E is absent although it names EMPTYVOL, whose VolumeInfo
    // carries 0 as its second value.
    append(expected, encodeCblHeader(6, 5));
    append(expected, cblSeparator);
    // Volumes come in name order. A serial text gives the first value as in the serial test: 1
    // gives 999999998, "  -5x" gives 1000000004 and "none" gives 0.
    append(expected, encodeCblVolumeEntry(999999998, 10, "ALPHA"));
    append(expected, encodeCblFileEntry(11, 0, "X1.ZIP"));
    append(expected, encodeCblFileEntry(12, 0, "X2"));
    append(expected, encodeCblFileEntry(13, 0, "X3.DOC"));
    append(expected, encodeCblVolumeEntry(1000000004, 20, "BETA"));
    // A file's second value is the position of its volume's entry among all entries: BETA is entry
    // 4, after ALPHA and its three files.
    append(expected, encodeCblFileEntry(21, 4, "Y.ARJ"));
    append(expected, encodeCblVolumeEntry(999999992, 30, "EMPTYVOL"));
    append(expected, encodeCblVolumeEntry(0, 40, "GAMMA"));
    // The name is cut to 12 characters; LONGVOLUMENAME2 in the file's record shares its first 11
    // with LONGVOLUMENAME1, so the file is listed here, under entry 8.
    append(expected, encodeCblVolumeEntry(999999957, 50, "LONGVOLUMENA"));
    // Split at the first dot this becomes base LONG and extension NAME, the extension field
    // holding 4 characters.
    append(expected, encodeCblFileEntry(51, 8, "LONG.NAME.TXT"));
    append(expected, encodeCblVolumeEntry(0, 60, "ZETA"));
    EXPECT_EQ(readFile(file("LIST.CBL")), expected);
}

TEST_F(Kor2cbl, EmptyVolumeDatabase) {
    toolstest::writeConfig(dir.path());
    // No volumes but one file: the run ends with 11, the message runs straight into the exit line,
    // and no list is created.
    CatalogFixture{{}, {{"A", "VOL1", packedFileInfo(1, 1, 1, 10, 100)}}, ""}.write(dir.path());
    const ProgramRun result = run({"LIST.CBL"});
    EXPECT_EQ(result.exitCode, 11);
    EXPECT_EQ(result.output, "No files catalogedExit 11\n");
    EXPECT_FALSE(std::filesystem::exists(file("LIST.CBL")));
}

TEST_F(Kor2cbl, EmptyCatalogLeavesAnExistingListAlone) {
    toolstest::writeConfig(dir.path());
    // One volume and no files: the run succeeds and the existing list keeps its content.
    CatalogFixture{{{"VOL1", "123", packedVolumeInfo(5000, 2)}}, {}, ""}.write(dir.path());
    writeFile(file("LIST.CBL"), "old list");
    const ProgramRun result = run({"LIST.CBL"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Exit 0\n");
    EXPECT_EQ(readFile(file("LIST.CBL")), "old list");
}

TEST_F(Kor2cbl, MissingIndexes) {
    toolstest::writeConfig(dir.path());
    // Each pair names the index the fixture leaves out and the exit code the run must end with.
    const std::vector<std::pair<std::string, int>> cases = {
        {"bbscatfn", 15},  {"bbscatvl", 16},  {"bbscatvf", 50},   {"bbscatgr", 51},
        {"disknondx", 55}, {"serialndx", 56}, {"volndx", 57},     {"Korvondx", 58},
        {"catgndx", 59},   {"freendx", 60},   {"file index", 62}, {"disk index", 64},
    };
    for (const auto& [index, code] : cases) {
        CatalogFixture{{{"VOL1", "123", packedVolumeInfo(5000, 2)}}, {}, index}.write(dir.path());
        const ProgramRun result = run({"LIST.CBL"});
        EXPECT_EQ(result.exitCode, code) << index;
        EXPECT_EQ(result.output, "Exit " + std::to_string(code) + "\n") << index;
    }
}

TEST_F(Kor2cbl, MissingDatabases) {
    toolstest::writeConfig(dir.path());
    const std::vector<std::pair<std::string, int>> cases = {
        {"catalog.db", 13}, {"volumes.db", 54}, {"fileidx.db", 61}};
    for (const auto& [dataFile, code] : cases) {
        CatalogFixture{{{"VOL1", "123", packedVolumeInfo(5000, 2)}}, {}, ""}.write(dir.path());
        // Only this one data file is removed from a freshly written catalog.
        std::filesystem::remove(file(dataFile));
        // The message names the database in upper case after a backslash: catalog.db loses its
        // 3-character ".db", becomes CATALOG and is reported as CATALOG.DB in the directory.
        std::string databaseName = dataFile.substr(0, dataFile.size() - 3);
        std::transform(databaseName.begin(), databaseName.end(), databaseName.begin(), ::toupper);
        const ProgramRun result = run({"LIST.CBL"}, "kor2cbl: " + dir.path() + "\\" + databaseName +
                                                        ".DB: No such file or directory\n");
        EXPECT_EQ(result.exitCode, code) << dataFile;
        EXPECT_EQ(result.output, "Exit " + std::to_string(code) + "\n") << dataFile;
    }
}

TEST_F(Kor2cbl, ListFileFailuresEndWithCode25) {
    toolstest::writeConfig(dir.path());
    CatalogFixture{
        {{"VOL1", "123", packedVolumeInfo(5000, 2)}}, {{"A", "VOL1", packedFileInfo(1, 1, 1, 10, 100)}}, ""}
        .write(dir.path());
    // The list cannot be created; the writes of a list on a full device fail.
    for (const char* listName : {"NODIR/LIST.CBL", "/dev/full"}) {
        // A name starting with a slash is /dev/full, whose writes fail with ENOSPC; NODIR/LIST.CBL
        // cannot be created because NODIR does not exist.
        const ProgramRun result = run({listName}, std::string("kor2cbl: ") + listName + ": " +
                                                      (listName[0] == '/' ? "No space left on device\n"
                                                                          : "No such file or directory\n"));
        EXPECT_EQ(result.exitCode, 25) << listName;
        EXPECT_EQ(result.output, "Exit 25\n") << listName;
    }
}

// The counts of the CbL format are 16-bit: 65,535 files of one volume fit, one more does not. The run
// then fails without touching the old list and leaves no new file.
TEST_F(Kor2cbl, MoreFilesThanTheFormatHoldsKeepTheOldList) {
    toolstest::writeConfig(dir.path());
    CatalogFixture fixture{{{"VOL1", "1", packedVolumeInfo(5000, 1)}}, {}, ""};
    const std::string info = packedFileInfo(1, 1, 1, 10, 100);
    // 65,535 files, the most a 16-bit count holds.
    for (uint32_t i = 0; i < 65535; ++i) {
        fixture.files.push_back({"F" + std::to_string(i), "VOL1", info});
    }
    fixture.write(dir.path());
    const ProgramRun fits = run({"LIST.CBL"});
    EXPECT_EQ(fits.exitCode, 0);
    // The count line groups thousands with a comma.
    EXPECT_EQ(fits.errors, "kor2cbl: 1 volumes and 65,535 files written\n");
    const std::string list = readFile(file("LIST.CBL"));
    // 18 bytes of header and separator, then 65,536 entries of 31 bytes: the volume and its 65,535
    // files.
    ASSERT_EQ(list.size(), 18u + 31u * 65536u);
    std::string header;
    append(header, encodeCblHeader(1, 65535));
    // Only the first 16 bytes are the header, whose file count must read 65,535.
    EXPECT_EQ(list.substr(0, 16), header);

    // One more file than the 16-bit count can hold.
    fixture.files.push_back({"LAST", "VOL1", info});
    fixture.write(dir.path());
    const ProgramRun tooMany =
        run({"LIST.CBL"}, "kor2cbl: LIST.CBL: the CbL format cannot hold more than 65,535 "
                          "volumes or 65,535 files, nor a volume after its 65,536th "
                          "entry; the list was not written\n");
    // The run ends with 27, and the list from the run before stays byte for byte.
    EXPECT_EQ(tooMany.exitCode, 27);
    EXPECT_EQ(tooMany.output, "Exit 27\n");
    EXPECT_EQ(readFile(file("LIST.CBL")), list);
    // Exactly the list, korvo.cfg and the three databases with their indexes: no partial new list
    // is left.
    EXPECT_EQ(directoryNames(dir.path()),
              (std::vector<std::string>{"LIST.CBL", "catalog.db", "catalog.idx", "fileidx.db", "fileidx.idx",
                                        "korvo.cfg", "volumes.db", "volumes.idx"}));
}

// An entry of "bbscatvf" that points past the end of the data file stops the list with the engine's
// message, on standard error with the database's name.
TEST_F(Kor2cbl, UnreadableRecordEndsWithCode26) {
    toolstest::writeConfig(dir.path());
    const CatalogFixture fixture{
        {{"VOL1", "123", packedVolumeInfo(5000, 2)}}, {{"A", "VOL1", packedFileInfo(1, 1, 1, 10, 100)}}, ""};
    fixture.write(dir.path());
    // A second entry for VOL1, after the real one.
    DatabaseFixture catalog = fixture.catalogDatabase();
    // An extra index entry for VOL1 whose record position, 99999, lies beyond catalog.db's
    // records.
    catalog.extra.push_back({std::string("\x03VOL1\0", 6), 99999});
    catalog.write(file("catalog"));
    // Standard error names the database too, for a run whose standard output goes nowhere.
    const ProgramRun result =
        run({"LIST.CBL"}, "kor2cbl: " + dir.path() + "\\CATALOG.DB: Error reading or writing file\n");
    EXPECT_EQ(result.exitCode, 26);
    // Standard output carries the engine's message, then the exit line.
    EXPECT_EQ(result.output, "Error reading or writing file\nExit 26\n");
}

// Records that lack fields, and packed values that decode to more bytes than their area holds, give
// empty names and zero values.
TEST_F(Kor2cbl, ShortAndMalformedRecords) {
    toolstest::writeConfig(dir.path());
    // The catalog is first written empty, then its volume and catalog databases are replaced with
    // hand-made records.
    const CatalogFixture fixture{{}, {}, ""};
    fixture.write(dir.path());
    const std::string manyZeros = "\x80\x7F\x80\x7F\x80\x7F";
    DatabaseFixture volumes = fixture.volumeDatabase();
    // VOL1 has only its name; VOL2 has empty second and third fields, serial text 6, and a
    // VolumeInfo followed by the manyZeros bytes.
    volumes.blocks = {isamtest::record({"VOL1"}),
                      isamtest::record({"VOL2", "", "", "6", packedVolumeInfo(1, 1) + manyZeros})};
    volumes.write(file("volumes"));
    DatabaseFixture catalog = fixture.catalogDatabase();
    // A has no volume field and matches neither volume; B names VOL2 and has manyZeros alone as
    // its info.
    catalog.blocks = {isamtest::record({"A"}), isamtest::record({"B", "VOL2", manyZeros})};
    catalog.write(file("catalog"));

    const ProgramRun result = run({"LIST.CBL"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "Exit 0\n");
    std::string expected;
    append(expected, encodeCblHeader(2, 1));
    append(expected, cblSeparator);
    // VOL1's missing fields give serial 0 and value 0; VOL2's serial text 6 gives 999999993 and
    // its VolumeInfo the value 1.
    append(expected, encodeCblVolumeEntry(0, 0, "VOL1"));
    append(expected, encodeCblVolumeEntry(999999993, 1, "VOL2"));
    // B gets size 0 and no extension, and points to VOL2's entry at position 1.
    append(expected, encodeCblFileEntry(0, 1, "B"));
    EXPECT_EQ(readFile(file("LIST.CBL")), expected);
}

} // namespace
