// Black-box tests of korvochk: a small sample catalog is damaged in one way at a time, the check must
// name the damage (and call a sound catalog sound), and the repair must give back a catalog that the
// export programs list exactly as they listed the undamaged one.
#include "catalog/config.h"
#include "engine/isam/isam.h"
#include "platform/endian.h"
#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using tooltest::RecordValues;

constexpr uint32_t indexBlockSize = 2048;

// The kinds of block of an index file, told apart by their first words.
enum class BlockKind { header, leaf, internal, free };

// The number of the first block of that kind in an index file's bytes, or nothing.
std::optional<uint32_t> findBlock(const std::string& bytes, BlockKind kind) {
    if (kind == BlockKind::header) {
        return 0;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t blocks = static_cast<uint32_t>(bytes.size() / indexBlockSize);
    const uint32_t freeList = loadU32(data + 18);
    if (kind == BlockKind::free) {
        return freeList != 0 ? std::optional<uint32_t>(freeList) : std::nullopt;
    }
    for (uint32_t block = 1; block < blocks; ++block) {
        const uint8_t* at = data + size_t{block} * indexBlockSize;
        const bool leaf = loadU32(at) == 0xFFFFFFFF;
        const bool unused = loadU32(at) == 0;
        if (!unused && leaf == (kind == BlockKind::leaf)) {
            return block;
        }
    }
    return std::nullopt;
}

// A damage done to the catalog's files, and a text that the check must print for it.
struct Damage {
    const char* name;
    std::function<void(const std::string& directory)> apply;
    const char* expected;
    bool indexOnly; // only index files were damaged: the repair must give back every record
    std::function<void(const std::string& directory)> prepare = {}; // a change made before the damage
};

void flipByte(const std::string& file, size_t offset) {
    std::string bytes = readFile(file);
    ASSERT_LT(offset, bytes.size()) << file;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    writeFile(file, bytes);
}

// Flips a byte of the entry count of a node block, or of the header's root, or of a free block's link.
void flipIndexBlock(const std::string& file, BlockKind kind) {
    const std::optional<uint32_t> block = findBlock(readFile(file), kind);
    ASSERT_TRUE(block.has_value()) << file << " has no block of this kind";
    const size_t offsetInBlock = kind == BlockKind::header ? 2 : kind == BlockKind::free ? 4 : 12;
    flipByte(file, size_t{*block} * indexBlockSize + offsetInBlock);
}

void truncateFile(const std::string& file, size_t size) {
    std::filesystem::resize_file(file, size);
}

// Gives an index file's header another highest block, with its check word to match.
void setHighestBlock(const std::string& file, uint32_t highest) {
    std::string bytes = readFile(file);
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    storeU32(data + 6, highest);
    uint16_t check = 0;
    for (int offset = 0; offset < 24; offset += 2) {
        check = static_cast<uint16_t>(check ^ loadU16(data + offset));
    }
    storeU16(data + 24, check);
    writeFile(file, bytes);
}

// The address of a record's length word: the n-th live record of a data file.
size_t recordAddress(const std::string& bytes, size_t n) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 4 + loadU16(data);
    for (size_t live = 0;; at += 2 + static_cast<size_t>(std::abs(loadI16(data + at)))) {
        if (loadI16(data + at) > 0 && live++ == n) {
            return at;
        }
    }
}

// Deletes the first records of the catalog database in file-name order, so that whole leaves of its
// index file are freed.
void freeIndexBlocks(const std::string& directory) {
    tooltest::startEngine();
    IsamDatabase* database = isamopen((directory + "/CATALOG/CATALOG").c_str());
    ASSERT_NE(database, nullptr);
    IsamIndex* index = isamindex(database, "bbscatfn");
    ASSERT_EQ(isamfirst(database, index), 1);
    for (int record = 0; record < 200; ++record) {
        ASSERT_EQ(isamdelete(database, index), 1);
    }
    ASSERT_EQ(isamclose(database), 1);
    isamcloseall();
}

// A host path as the engine normalises it: separators turned into backslashes, letters in upper case.
std::string hostToDos(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    return path;
}

const std::string filesIndex = "FILES/BBSFILES.IDX";
const std::string catalogIndex = "CATALOG/CATALOG.IDX";
const std::string filesData = "FILES/BBSFILES.DB";

const Damage damages[] = {
    {"FilesIndexHeader",
     [](const std::string& d) { flipIndexBlock(d + "/" + filesIndex, BlockKind::header); },
     "FILES\\BBSFILES.IDX: index file cannot be loaded", true},
    {"FilesIndexLeaf", [](const std::string& d) { flipIndexBlock(d + "/" + filesIndex, BlockKind::leaf); },
     "FILES\\BBSFILES.IDX: ", true},
    {"CatalogIndexInternal",
     [](const std::string& d) { flipIndexBlock(d + "/" + catalogIndex, BlockKind::internal); },
     "CATALOG\\CATALOG.IDX: ", true},
    {"CatalogIndexLeaf",
     [](const std::string& d) { flipIndexBlock(d + "/" + catalogIndex, BlockKind::leaf); },
     "CATALOG\\CATALOG.IDX: ", true},
    {"CatalogIndexFreeBlock",
     [](const std::string& d) { flipIndexBlock(d + "/" + catalogIndex, BlockKind::free); },
     "CATALOG\\CATALOG.IDX: ", true, freeIndexBlocks},
    {"TruncatedCatalogIndex",
     [](const std::string& d) { truncateFile(d + "/" + catalogIndex, 5 * indexBlockSize + 100); },
     "CATALOG\\CATALOG.IDX: ", true},
    {"FilesIndexHeaderPastTheEnd",
     [](const std::string& d) { setHighestBlock(d + "/" + filesIndex, 0x400000); },
     "FILES\\BBSFILES.IDX: header: highest block 4194304 lies past the end of the file", true},
    // A block after the one the header calls the highest, as a run stopped before its header write
    // leaves it.
    {"CatalogIndexLongerThanItsHeader",
     [](const std::string& d) {
         const std::string file = d + "/" + catalogIndex;
         writeFile(file, readFile(file) + std::string(indexBlockSize, '\0'));
     },
     "CATALOG\\CATALOG.IDX: index file block 0: header's highest block is below the last block of the file",
     true},
    {"MissingFilesIndex", [](const std::string& d) { std::filesystem::remove(d + "/" + filesIndex); },
     "FILES\\BBSFILES.IDX: index file is missing", true},
    {"MissingCatalogIndex", [](const std::string& d) { std::filesystem::remove(d + "/" + catalogIndex); },
     "CATALOG\\CATALOG.IDX: index file is missing", true},
    {"FilesLengthWord",
     [](const std::string& d) {
         const std::string file = d + "/" + filesData;
         flipByte(file, recordAddress(readFile(file), 100) + 1);
     },
     "FILES\\BBSFILES.DB: address ", false},
    {"TruncatedFilesData",
     [](const std::string& d) {
         const std::string file = d + "/" + filesData;
         truncateFile(file, recordAddress(readFile(file), 200) + 10);
     },
     "FILES\\BBSFILES.DB: address ", false},
};

class KorvochkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SampleOptions options;
        options.files = 400;
        options.volumes = 12;
        options.deletedPercent = 20;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(dir_.path(), options, summary, error)) << error;
    }

    void TearDown() override { isamcloseall(); }

    std::string at(const std::string& name) const { return dir_.file(name); }

    ProgramRun korvochk(const std::vector<std::string>& arguments = {}) {
        isamcloseall();
        return runProgram(KORVOCHK_PATH, arguments, dir_.path());
    }

    // The two exports' lists of the catalog, as bytes; a failed export gives its exit code instead.
    std::string lists() {
        isamcloseall();
        std::filesystem::remove(at("files.lst"));
        std::filesystem::remove(at("catalog.cbl"));
        const ProgramRun pcb = runProgram(KOR2PCB_PATH, {"files.lst"}, dir_.path());
        const ProgramRun cbl = runProgram(KOR2CBL_PATH, {"catalog.cbl"}, dir_.path());
        return "kor2pcb " + std::to_string(pcb.exitCode) + "\n" + readFile(at("files.lst")) + "kor2cbl " +
               std::to_string(cbl.exitCode) + "\n" + readFile(at("catalog.cbl"));
    }

    // Every file of the catalog's two directories, sorted by name.
    std::vector<std::string> catalogFiles() const {
        std::vector<std::string> names;
        for (const char* directory : {"FILES", "CATALOG"}) {
            for (const std::string& name : directoryNames(at(directory))) {
                names.push_back(std::string(directory) + "/" + name);
            }
        }
        return names;
    }

    TempDir dir_;
};

TEST_F(KorvochkTest, SoundCatalogIsSound) {
    const ProgramRun run = korvochk();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output,
              "FILES\\BBSFILES: files database sound, 400 records\n"
              "CATALOG\\CATALOG: catalog database sound, " +
                  std::to_string(tooltest::readRecords(at("CATALOG/CATALOG"), "Physical Index").size()) +
                  " records\n"
                  "CATALOG\\VOLUMES: volume database sound, 12 records\n"
                  "CATALOG\\FILEIDX: file-index database sound, " +
                  std::to_string(tooltest::readRecords(at("CATALOG/FILEIDX"), "Physical Index").size()) +
                  " records\n"
                  "Catalog is sound\n");
    const ProgramRun quiet = korvochk({"-q"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.output, "Catalog is sound\n");
    EXPECT_EQ(quiet.errors, "");
    // Nothing to repair: -r changes no file.
    const std::vector<std::string> before = catalogFiles();
    EXPECT_EQ(korvochk({"-r"}).exitCode, 0);
    EXPECT_EQ(catalogFiles(), before);
}

class KorvochkDamageTest : public KorvochkTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(KorvochkDamageTest, CheckNamesTheDamageAndRepairMendsIt) {
    const Damage& damage = GetParam();
    if (damage.prepare) {
        damage.prepare(dir_.path());
    }
    const std::string sound = lists();
    const std::vector<RecordValues> filesBefore =
        tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index");
    const std::vector<RecordValues> catalogBefore =
        tooltest::readRecords(at("CATALOG/CATALOG"), "Physical Index");
    isamcloseall();
    damage.apply(dir_.path());
    const std::vector<std::string> damagedFiles = catalogFiles();
    std::vector<std::string> damagedBytes;
    for (const std::string& file : damagedFiles) {
        damagedBytes.push_back(readFile(at(file)));
    }

    const ProgramRun check = korvochk({"-q"});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_NE(check.output.find(damage.expected), std::string::npos) << check.output;
    EXPECT_EQ(catalogFiles(), damagedFiles) << "the check changed files";

    const ProgramRun repair = korvochk({"-r", "-q"});
    EXPECT_EQ(repair.exitCode, 0) << repair.output;
    EXPECT_NE(repair.output.find(": repaired: "), std::string::npos) << repair.output;
    const ProgramRun after = korvochk();
    EXPECT_EQ(after.exitCode, 0) << after.output;
    // The damaged files are kept, byte for byte, beside the new ones.
    size_t kept = 0;
    for (size_t i = 0; i < damagedFiles.size(); ++i) {
        if (std::filesystem::exists(at(damagedFiles[i] + ".BAD1"))) {
            ++kept;
            EXPECT_EQ(readFile(at(damagedFiles[i] + ".BAD1")), damagedBytes[i]) << damagedFiles[i];
        }
    }
    EXPECT_GE(kept, 1u);

    const std::vector<RecordValues> filesAfter =
        tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index");
    const std::vector<RecordValues> catalogAfter =
        tooltest::readRecords(at("CATALOG/CATALOG"), "Physical Index");
    isamcloseall();
    EXPECT_EQ(catalogAfter, catalogBefore);
    if (damage.indexOnly) {
        EXPECT_EQ(filesAfter, filesBefore);
        EXPECT_EQ(lists(), sound);
    } else {
        // Records are lost only from the damaged bytes; exact counts are checked below.
        EXPECT_LT(filesAfter.size(), filesBefore.size());
        for (const RecordValues& record : filesAfter) {
            EXPECT_NE(std::find(filesBefore.begin(), filesBefore.end(), record), filesBefore.end());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, KorvochkDamageTest, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST_F(KorvochkTest, DamagedLengthWordLosesOnlyItsRecord) {
    const std::string file = at(filesData);
    const std::vector<RecordValues> before = tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index");
    isamcloseall();
    flipByte(file, recordAddress(readFile(file), 100) + 1);
    const ProgramRun repair = korvochk({"-r", "-q"});
    EXPECT_EQ(repair.exitCode, 0) << repair.output;
    std::vector<RecordValues> expected = before;
    expected.erase(expected.begin() + 100);
    EXPECT_EQ(tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index"), expected);
}

TEST_F(KorvochkTest, TruncatedDataFileKeepsTheRecordsBeforeTheCut) {
    const std::string file = at(filesData);
    const std::vector<RecordValues> before = tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index");
    isamcloseall();
    truncateFile(file, recordAddress(readFile(file), 200) + 10);
    const ProgramRun repair = korvochk({"-r", "-q"});
    EXPECT_EQ(repair.exitCode, 0) << repair.output;
    const std::vector<RecordValues> expected(before.begin(), before.begin() + 200);
    EXPECT_EQ(tooltest::readRecords(at("FILES/BBSFILES"), "Physical Index"), expected);
}

TEST_F(KorvochkTest, ConfigProblems) {
    CatalogConfig config;
    std::string bytes = readFile(at("korvo.cfg"));
    std::copy(bytes.begin(), bytes.end(), config.bytes.begin());

    // A duplicate name (in other letter case) and a name after the first empty slot.
    setConfigText(config, categoryNameField(5), "utils");
    setConfigText(config, categoryNameField(13), "LOST");
    writeFile(at("korvo.cfg"), std::string(config.bytes.begin(), config.bytes.end()));
    ProgramRun run = korvochk({"-q"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "korvo.cfg: category slot 5: name utils is taken by slot 0\n"
                          "korvo.cfg: category slot 13: name LOST after the empty slot 12 is never found\n"
                          "2 problems found\n");
    // The repair leaves korvo.cfg alone and says that the problems are still there.
    run = korvochk({"-r", "-q"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(readFile(at("korvo.cfg")), std::string(config.bytes.begin(), config.bytes.end()));

    for (const size_t size : {size_t{0}, size_t{1000}, size_t{configPart1Size}, size_t{configSize - 1}}) {
        writeFile(at("korvo.cfg"), bytes.substr(0, size));
        run = korvochk();
        EXPECT_EQ(run.exitCode, 2) << size;
        EXPECT_EQ(run.output, "korvo.cfg: shorter than its 3158 bytes\n") << size;
    }
    std::filesystem::remove(at("korvo.cfg"));
    run = korvochk();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, "korvo.cfg: missing\n");
}

// An index the programs need that is missing is made by the repair; an index with other key fields is
// the sysop's own definition, named by the check and kept.
TEST_F(KorvochkTest, MissingIndexAndOtherKeyFields) {
    const std::string path = at("CATALOG/FILEIDX");
    const std::vector<RecordValues> records = tooltest::readRecords(path, "Physical Index");
    tooltest::createDatabase(path, {"FILENAME", "VOLUME", "DISKNO", "COPIES"}, {{"file index", {"DISKNO"}}},
                             records);
    isamcloseall();
    const std::string otherKey =
        "CATALOG\\FILEIDX.IDX: index \"file index\" has the key fields (DISKNO) instead of (FILENAME)\n";
    ProgramRun run = korvochk({"-q"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output,
              otherKey + "CATALOG\\FILEIDX.IDX: index \"disk index\" is missing\n2 problems found\n");
    // Standard output is not a terminal: the summary of a catalog that is not sound reaches standard
    // error too, for a run whose standard output goes nowhere.
    EXPECT_EQ(run.errors, "korvochk: 2 problems found\n");

    run = korvochk({"-r", "-q"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string summary = "2 problems found, 1 databases repaired, 0 not repaired, 1 problems left\n";
    EXPECT_NE(run.output.find(summary), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, "korvochk: " + summary);
    run = korvochk({"-q"});
    EXPECT_EQ(run.output, otherKey + "1 problems found\n");
    EXPECT_EQ(tooltest::readRecords(path, "disk index").size(), records.size());
}

TEST_F(KorvochkTest, WrongArgument) {
    const std::vector<std::string> before = catalogFiles();
    const ProgramRun run = korvochk({"-r", "-x"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors.rfind("korvochk: unknown argument -x\nUsage: korvochk [-r] [-q]\n", 0), 0u)
        << run.errors;
    EXPECT_EQ(catalogFiles(), before);
}

// A record whose packed values the programs cannot use is named with its address; a rebuild does not
// change it, so the repair leaves the database alone.
TEST_F(KorvochkTest, RecordValues) {
    const std::string file = at(filesData);
    std::string bytes = readFile(file);
    const size_t address = recordAddress(bytes, 7);
    // The record's FileInfo: the third value; its first byte holds the day in its low 5 bits.
    size_t at = address + 2;
    for (int value = 0; value < 2; ++value) {
        at = bytes.find('\0', at) + 1;
    }
    bytes[at] = static_cast<char>((static_cast<uint8_t>(bytes[at]) & 0xE0) | 0x00);
    writeFile(file, bytes);
    const ProgramRun run = korvochk({"-q"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("FILES\\BBSFILES.DB: record " + std::to_string(address) +
                              ": field 2 FileInfo: day 0"),
              std::string::npos)
        << run.output;
    const ProgramRun repair = korvochk({"-r", "-q"});
    EXPECT_EQ(repair.exitCode, 1);
    EXPECT_EQ(readFile(file), bytes);
}

// After an interrupted repair the next run finishes it: a complete plan is carried out, a rebuilt
// database without one is removed.
TEST_F(KorvochkTest, LeftoversOfAnInterruptedRepair) {
    const std::vector<std::string> sound = catalogFiles();
    writeFile(at("FILES/CHKTMP.DB"), "partial");
    ProgramRun run = korvochk({"-q"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output,
              "Unfinished repair C:" + hostToDos(at("FILES/CHKTMP.DB")) + " removed\nCatalog is sound\n");
    EXPECT_EQ(catalogFiles(), sound);
}

// A pack killed after it removed the old files database and before its copy took the name leaves
// the records only in the marked copy: the check finishes that pack first, as packorvo's next run
// would, and never takes the database for missing.
TEST_F(KorvochkTest, FinishesAnInterruptedPackFirst) {
    const std::string before = lists();
    ProgramOptions killed;
    killed.environment = {"KORVO_FAULTS=fault=crash-before,call=rename,at=1"};
    runProgram(PACKORVO_PATH, {}, dir_.path(), killed);
    ASSERT_FALSE(std::filesystem::exists(at("FILES/BBSFILES.DB")));
    ASSERT_TRUE(std::filesystem::exists(at("FILES/PRESSTMP.DB")));

    const ProgramRun run = korvochk({"-q"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "Interrupted pack of C:" + hostToDos(at("FILES/BBSFILES.DB")) +
                              " completed\nCatalog is sound\n");
    EXPECT_EQ(lists(), before);
}

// A repair starts only where it may write: on a damaged catalog that the user may not change, -r says
// what it may not write, as korvocmd and packorvo do, and changes nothing.
TEST_F(KorvochkTest, RepairOfACatalogThatMayNotBeWrittenChangesNothing) {
    struct Obstacle {
        const char* readOnly; // below the catalog's directory; "" for that directory itself
        const char* line;
    };
    const Obstacle obstacles[] = {
        {"", "korvochk: korvo.cfg's directory is read-only (Permission denied)\n"},
        {"FILES", "korvochk: FILES\\BBSFILES.DB: its directory is read-only (Permission denied)\n"},
        {"CATALOG/VOLUMES.IDX", "korvochk: CATALOG\\VOLUMES.IDX: read-only (Permission denied)\n"},
    };
    flipIndexBlock(at(filesIndex), BlockKind::leaf);
    const auto damaged = filesBelow(dir_.path());
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.readOnly);
        openToEverybody(dir_.path());
        std::filesystem::permissions(at(obstacle.readOnly),
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        const ProgramRun run = runProgram(KORVOCHK_PATH, {"-r"}, dir_.path(), {.unprivileged = true});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, obstacle.line);
        EXPECT_TRUE(filesBelow(dir_.path()) == damaged);
    }
    // The same user repairs the catalog once it may write it.
    openToEverybody(dir_.path());
    const ProgramRun repair = runProgram(KORVOCHK_PATH, {"-r", "-q"}, dir_.path(), {.unprivileged = true});
    EXPECT_EQ(repair.exitCode, 0) << repair.output << repair.errors;
}

} // namespace
