// Black-box tests of packorvo: the program runs in a fresh directory on a sample catalog with deleted
// records (or on databases built there), and its exit code, output and databases are checked.
#include "catalog/config.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tooltest::IndexSpec;
using tooltest::RecordValues;

// A database of the sample: its path below the sample's directory, as korvo.cfg gives it, and the
// index that orders its copy.
struct Packed {
    std::string path;
    const char* packIndex;
};

const Packed filesDatabase{"FILES/BBSFILES", "bbsfiles"};
const Packed catalogDatabase{"CATALOG/CATALOG", "bbscatfn"};
const Packed volumeDatabase{"CATALOG/VOLUMES", "volndx"};
const Packed fileIndexDatabase{"CATALOG/FILEIDX", "file index"};

// What a pack must keep of a database.
struct DatabaseState {
    std::vector<RecordValues> records; // in the order of the pack index
    std::vector<std::string> indexes;  // index names, sorted
};

std::vector<std::string> indexNames(const std::string& path) {
    tooltest::startEngine();
    std::vector<std::string> names;
    IsamDatabase* database = isamopen(path.c_str());
    EXPECT_NE(database, nullptr) << path;
    if (database != nullptr) {
        for (const char* const* name = isamindexnames(database); name != nullptr && *name != nullptr;
             ++name) {
            names.emplace_back(*name);
        }
        isamclose(database);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the data file holds only live records after its header, up to its very end.
bool dataFileIsPacked(const std::string& dataFile) {
    const std::string bytes = readFile(dataFile);
    if (bytes.size() < 4) {
        return false;
    }
    size_t at = 4 + (static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8);
    while (at + 2 <= bytes.size()) {
        const auto length =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
        if (length <= 0) {
            return false;
        }
        at += 2 + static_cast<size_t>(length);
    }
    return at == bytes.size();
}

int32_t indexBlockSize(const std::string& path) {
    return cbtblocksize((path + ".IDX").c_str());
}

class PackorvoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SampleOptions options;
        options.files = 300;
        options.volumes = 12;
        options.deletedPercent = 20;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(dir_.path(), options, summary, error)) << error;
        counts_ = {{filesDatabase.path, summary.files},
                   {catalogDatabase.path, summary.catalogRecords},
                   {volumeDatabase.path, summary.volumes},
                   {fileIndexDatabase.path, summary.fileIndexRecords}};
    }

    void TearDown() override { isamcloseall(); }

    std::string at(const std::string& path) const { return dir_.file(path); }

    ProgramRun run(const std::vector<std::string>& arguments = {}, const ProgramOptions& options = {}) {
        isamcloseall();
        return runProgram(PACKORVO_PATH, arguments, dir_.path(), options);
    }

    DatabaseState stateOf(const Packed& database) {
        return {tooltest::readRecords(at(database.path), database.packIndex), indexNames(at(database.path))};
    }

    // Every file of the catalog's two directories, by name (directories among them stay empty).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> contents;
        for (const char* directory : {"FILES", "CATALOG"}) {
            for (const auto& entry : std::filesystem::directory_iterator(at(directory))) {
                contents[std::string(directory) + "/" + entry.path().filename().string()] =
                    entry.is_regular_file() ? readFile(entry.path().string()) : "";
            }
        }
        return contents;
    }

    // The output of one successful pack.
    std::string packedLines(const Packed& database) const {
        std::string path = database.path;
        std::replace(path.begin(), path.end(), '/', '\\');
        char count[16];
        std::snprintf(count, sizeof count, "%6lu", static_cast<unsigned long>(counts_.at(database.path)));
        return "Compressing " + path + " do not interrupt\nPacked file contains " + count + " records\n\n";
    }

    // The database after its pack: the same records in the order of its pack index, written back to
    // back, the same indexes, each complete, and the index file's block size as given.
    void expectPacked(const Packed& database, const DatabaseState& before, int32_t blockSize) {
        SCOPED_TRACE(database.path);
        EXPECT_EQ(tooltest::readRecords(at(database.path), "Physical Index"), before.records);
        EXPECT_EQ(tooltest::readRecords(at(database.path), database.packIndex), before.records);
        EXPECT_EQ(indexNames(at(database.path)), before.indexes);
        EXPECT_TRUE(dataFileIsPacked(at(database.path) + ".DB"));
        EXPECT_EQ(tooltest::verifyDatabase(at(database.path)), "");
        EXPECT_EQ(indexBlockSize(at(database.path)), blockSize);
        isamcloseall();
    }

    TempDir dir_;
    std::map<std::string, uint32_t> counts_;
};

// Copies a database into one whose index file has another block size, then deletes every third
// record again, so that it still holds free space.
void rebuildWithBlockSize(const std::string& path, int16_t blockSize) {
    tooltest::startEngine();
    const std::string temporary = std::filesystem::path(path).parent_path() / "rebuilt";
    ASSERT_EQ(isamcopy(path.c_str(), temporary.c_str(), nullptr, blockSize), 1) << isamerrmsg(isamerr);
    ASSERT_EQ(isamremove(path.c_str()), 1);
    ASSERT_EQ(isamrename(temporary.c_str(), path.c_str()), 1);
    IsamDatabase* database = isamopen(path.c_str());
    ASSERT_NE(database, nullptr);
    IsamIndex* physical = isamindex(database, "Physical Index");
    int result = isamfirst(database, physical);
    for (int record = 0; result == 1; ++record) {
        // A deletion moves the cursor on to the next record by itself.
        result = record % 3 == 0 ? isamdelete(database, physical) : isamnext(database, physical);
    }
    ASSERT_EQ(isamclose(database), 1);
    isamcloseall();
}

TEST_F(PackorvoTest, PacksEveryDatabaseInTheOrderOfItsIndex) {
    // Index files of 1024-byte blocks: the files database is packed at 2048, the others keep theirs.
    rebuildWithBlockSize(at(filesDatabase.path), 1024);
    rebuildWithBlockSize(at(volumeDatabase.path), 1024);
    counts_[filesDatabase.path] =
        static_cast<uint32_t>(tooltest::readRecords(at(filesDatabase.path), "bbsfiles").size());
    counts_[volumeDatabase.path] =
        static_cast<uint32_t>(tooltest::readRecords(at(volumeDatabase.path), "volndx").size());
    std::map<std::string, DatabaseState> before;
    for (const Packed& database : {filesDatabase, catalogDatabase, volumeDatabase, fileIndexDatabase}) {
        EXPECT_FALSE(dataFileIsPacked(at(database.path) + ".DB")) << database.path;
        before[database.path] = stateOf(database);
    }

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, packedLines(filesDatabase) + packedLines(catalogDatabase) +
                                 packedLines(volumeDatabase) + packedLines(fileIndexDatabase));
    EXPECT_EQ(result.errors, "");
    expectPacked(filesDatabase, before[filesDatabase.path], 2048);
    expectPacked(catalogDatabase, before[catalogDatabase.path], 2048);
    expectPacked(volumeDatabase, before[volumeDatabase.path], 1024);
    expectPacked(fileIndexDatabase, before[fileIndexDatabase.path], 2048);
    EXPECT_FALSE(std::filesystem::exists(at("FILES/PRESSTMP.DB")));
    EXPECT_FALSE(std::filesystem::exists(at("CATALOG/PRESSTMP.DB")));
}

TEST_F(PackorvoTest, CatalogOnlyLeavesTheFilesDatabaseAlone) {
    const std::string filesData = readFile(at(filesDatabase.path) + ".DB");
    const std::string filesIndex = readFile(at(filesDatabase.path) + ".IDX");
    const DatabaseState catalog = stateOf(catalogDatabase);

    const ProgramRun result = run({"-c"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              packedLines(catalogDatabase) + packedLines(volumeDatabase) + packedLines(fileIndexDatabase));
    EXPECT_EQ(readFile(at(filesDatabase.path) + ".DB"), filesData);
    EXPECT_EQ(readFile(at(filesDatabase.path) + ".IDX"), filesIndex);
    expectPacked(catalogDatabase, catalog, 2048);
}

TEST_F(PackorvoTest, CommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        bool packs;
    };
    for (const Case& c : {Case{{"-C"}, 5, false}, Case{{"x"}, 5, false}, Case{{"x", "y"}, 0, true},
                          Case{{"-c", "-c"}, 0, true}}) {
        SCOPED_TRACE(c.arguments.front() + " " + std::to_string(c.arguments.size()));
        const auto filesBefore = files();
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.packs) {
            EXPECT_EQ(result.output, packedLines(filesDatabase) + packedLines(catalogDatabase) +
                                         packedLines(volumeDatabase) + packedLines(fileIndexDatabase));
            EXPECT_EQ(result.errors, "");
        } else {
            EXPECT_EQ(result.output, "Syntax PACKORVO [-c]\n-c to pack the catalog only\n");
            EXPECT_EQ(result.errors.rfind("packorvo: ", 0), 0u) << result.errors;
            EXPECT_EQ(files(), filesBefore);
        }
    }
}

// A unix socket named korvo.cfg exists but cannot be opened.
void makeSocket(const std::string& path) {
    const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketDescriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(socketDescriptor);
}

TEST_F(PackorvoTest, ConfigThatCannotBeLoaded) {
    const std::string config = readFile(at("korvo.cfg"));
    struct Case {
        const char* name;
        void (*damage)(const std::string& path, const std::string& config);
        int exitCode;
        std::string reason; // after "packorvo: korvo.cfg: " on standard error
    };
    const Case cases[] = {
        {"missing", [](const std::string& path, const std::string&) { std::filesystem::remove(path); }, 1,
         "No such file or directory"},
        {"unopenable",
         [](const std::string& path, const std::string&) {
             std::filesystem::remove(path);
             makeSocket(path);
         },
         2, "No such device or address"},
        {"short part 1",
         [](const std::string& path, const std::string& bytes) {
             writeFile(path, bytes.substr(0, configPart1Size - 1));
         },
         3, "shorter than part 1 (1452 bytes)"},
        {"short part 2",
         [](const std::string& path, const std::string& bytes) {
             writeFile(path, bytes.substr(0, configPart1Size));
         },
         4, "shorter than parts 1 and 2 (3158 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(at("korvo.cfg"), config);
        const auto filesBefore = files();
        const ProgramRun result = run();
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "packorvo: korvo.cfg: " + c.reason + "\n");
        EXPECT_EQ(files(), filesBefore);
        std::filesystem::remove(at("korvo.cfg"));
        writeFile(at("korvo.cfg"), config);
    }
}

TEST_F(PackorvoTest, DatabaseWithoutRecordsPacksToNone) {
    tooltest::createDatabase(at(fileIndexDatabase.path), {"FILENAME", "VOLUME", "DISK", "COPIES"},
                             {{"file index", {"FILENAME"}}, {"disk index", {"VOLUME"}}}, {});
    isamcloseall();
    counts_[fileIndexDatabase.path] = 0;
    const DatabaseState empty = stateOf(fileIndexDatabase);

    const ProgramRun result = run({"-c"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              packedLines(catalogDatabase) + packedLines(volumeDatabase) + packedLines(fileIndexDatabase));
    EXPECT_NE(result.output.find("Packed file contains      0 records\n\n"), std::string::npos);
    expectPacked(fileIndexDatabase, empty, 2048);
}

// A database whose index file cannot be read (missing, or without a readable catalog) is not packed:
// copied in file order it would lose its named indexes. The run stops there with a pointer to the
// repair; the database stays as it was.
TEST_F(PackorvoTest, UnreadableIndexFileIsNotPacked) {
    char indexFile[78];
    ASSERT_NE(isamidxname(at(fileIndexDatabase.path).c_str(), indexFile, sizeof indexFile), nullptr);
    const std::string index = readFile(at(fileIndexDatabase.path) + ".IDX");
    struct Case {
        const char* name;
        void (*damage)(const std::string& indexPath, const std::string& bytes);
    };
    const Case cases[] = {
        {"missing",
         [](const std::string& indexPath, const std::string&) { std::filesystem::remove(indexPath); }},
        {"header only",
         [](const std::string& indexPath, const std::string& bytes) {
             writeFile(indexPath, bytes.substr(0, static_cast<size_t>(cbtblocksize(indexPath.c_str()))));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(at(fileIndexDatabase.path) + ".IDX", index);
        c.damage(at(fileIndexDatabase.path) + ".IDX", index);
        const auto before = files();

        const ProgramRun result = run({"-c"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.errors, std::string("Unable to access ") + indexFile +
                                     "\nNot packed: run korvochk -r to repair the database\n");
        EXPECT_EQ(result.output, packedLines(catalogDatabase) + packedLines(volumeDatabase) +
                                     "Compressing CATALOG\\FILEIDX do not interrupt\n");
        const auto after = files();
        for (const char* name : {"CATALOG/FILEIDX.DB", "CATALOG/FILEIDX.IDX"}) {
            EXPECT_EQ(after.count(name), before.count(name)) << name;
            if (before.count(name) != 0) {
                EXPECT_EQ(after.at(name), before.at(name)) << name;
            }
        }
        EXPECT_EQ(after.count("CATALOG/PRESSTMP.DB"), 0u);
    }
}

// A copy that cannot be written (its index file reaches a limit of 4 KB first) fails the pack with
// the system's reason for the file it could not write; the database stays as it was.
TEST_F(PackorvoTest, CopyThatCannotBeWrittenSaysWhy) {
    const auto before = files();
    const ProgramRun result = run({"-c"}, {.fileSize = 4096});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors,
              "Error compressing data base\npackorvo: " + at("CATALOG/PRESSTMP.IDX") + ": File too large\n");
    EXPECT_EQ(result.output.rfind("Compressing CATALOG\\CATALOG do not interrupt\n", 0), 0u) << result.output;
    const auto after = files();
    for (const char* name : {"CATALOG/CATALOG.DB", "CATALOG/CATALOG.IDX"}) {
        EXPECT_TRUE(after.at(name) == before.at(name)) << name;
    }
}

// Something in the place of the copy that cannot be removed (a directory named like its data file):
// the run stops before it packs anything.
TEST_F(PackorvoTest, WhatCannotBeRemovedFromThePlaceOfTheCopyStopsTheRun) {
    std::filesystem::create_directory(at("CATALOG/PRESSTMP.DB"));
    const auto before = files();
    char copy[78];
    ASSERT_NE(isamdbname(at("CATALOG/presstmp").c_str(), copy, sizeof copy), nullptr);

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, std::string("Unable to remove unfinished copy ") + copy + "\n");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(files(), before);
}

// A copy that an interrupted pack left without its marker is deleted before the packs begin.
TEST_F(PackorvoTest, UnfinishedCopyIsRemovedFirst) {
    writeFile(at("CATALOG/PRESSTMP.DB"), "partial");
    char copy[78];
    ASSERT_NE(isamdbname(at("CATALOG/presstmp").c_str(), copy, sizeof copy), nullptr);
    const DatabaseState catalog = stateOf(catalogDatabase);

    const ProgramRun result = run({"-c"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, std::string("Unfinished copy ") + copy + " removed\n" +
                                 packedLines(catalogDatabase) + packedLines(volumeDatabase) +
                                 packedLines(fileIndexDatabase));
    expectPacked(catalogDatabase, catalog, 2048);

    // Beside a database that lacks a file it may be the only copy of its records: it is kept.
    writeFile(at("CATALOG/PRESSTMP.DB"), "partial");
    std::filesystem::remove(at("CATALOG/VOLUMES.IDX"));
    const auto before = files();
    const ProgramRun kept = run({"-c"});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_EQ(kept.errors, std::string("Copy ") + copy +
                               " kept: a database beside it is incomplete\n"
                               "Not packed: run korvochk -r to repair the database\n");
    EXPECT_EQ(kept.output, "");
    EXPECT_EQ(files(), before);
}

// The copy cannot take the old name (a file of that name in other letters is in the way): the old
// database is gone, and its data is in "presstmp" in its directory.
TEST_F(PackorvoTest, FailedRenameLeavesTheDataInPresstmp) {
    const DatabaseState catalog = stateOf(catalogDatabase);
    writeFile(at("CATALOG/Catalog.db"), "in the way");

    const ProgramRun result = run({"-c"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, "Unable to rename new version of data base\npackorvo: " +
                                 at("CATALOG/Catalog.db") + ": File exists\n");
    EXPECT_EQ(result.output, "Compressing CATALOG\\CATALOG do not interrupt\nCannot rename data base\n");
    EXPECT_FALSE(std::filesystem::exists(at("CATALOG/CATALOG.DB")));
    EXPECT_FALSE(std::filesystem::exists(at("CATALOG/CATALOG.IDX")));
    EXPECT_EQ(readFile(at("CATALOG/Catalog.db")), "in the way");
    expectPacked(Packed{"CATALOG/PRESSTMP", catalogDatabase.packIndex}, catalog, 2048);

    // The next run finishes the pack: the file of the database's name goes, the copy takes its place.
    char name[78];
    ASSERT_NE(isamdbname(at(catalogDatabase.path).c_str(), name, sizeof name), nullptr);
    const ProgramRun next = run({"-c"});
    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(next.errors, "");
    EXPECT_EQ(next.output, std::string("Interrupted pack of ") + name + " completed\n" +
                               packedLines(catalogDatabase) + packedLines(volumeDatabase) +
                               packedLines(fileIndexDatabase));
    expectPacked(catalogDatabase, catalog, 2048);
    EXPECT_FALSE(std::filesystem::exists(at("CATALOG/PRESSTMP.RDY")));
}

// The catalog of the damaged-index report: 200 files on 5 volumes, seed 9.
void makeReportCatalog(const std::string& directory) {
    SampleOptions options;
    options.files = 200;
    options.volumes = 5;
    options.seed = 9;
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(makeSampleCatalog(directory, options, summary, error)) << error;
}

void writeByte(const std::string& path, size_t offset, uint8_t value) {
    std::string bytes = readFile(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(value);
    writeFile(path, bytes);
}

// The files of one database: its ".DB" and ".IDX" bytes.
std::pair<std::string, std::string> databaseFiles(const std::string& path) {
    return {readFile(path + ".DB"), readFile(path + ".IDX")};
}

std::vector<RecordValues> sortedRecords(const std::string& path) {
    std::vector<RecordValues> records = tooltest::readRecords(path, "Physical Index");
    isamcloseall();
    std::sort(records.begin(), records.end());
    return records;
}

// One damaged index tag made the walk of "bbscatfn" end after 61 of 198 records, and the pack kept
// those and reported success. The copy now finds the records it missed: the pack fails with the
// engine's message and the pointer to the repair, the database as it was.
TEST(PackorvoDamage, ReportedIndexTagDamage) {
    TempDir dir;
    makeReportCatalog(dir.path());
    const std::string catalog = dir.file("CATALOG/CATALOG");
    const std::vector<RecordValues> records = sortedRecords(catalog);
    ASSERT_EQ(records.size(), 198u);
    writeByte(catalog + ".IDX", 3961, 0xAA);
    const auto before = databaseFiles(catalog);

    const ProgramRun result = runProgram(PACKORVO_PATH, {}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors,
              "Error compressing data base\nNot packed: run korvochk -r to repair the database\n");
    EXPECT_EQ(result.output,
              "Compressing FILES\\BBSFILES do not interrupt\nPacked file contains    200 records\n\n"
              "Compressing CATALOG\\CATALOG do not interrupt\nIsam index file possibly corrupted\n"
              "Index bbscatfn\n");
    EXPECT_EQ(databaseFiles(catalog), before);
    EXPECT_EQ(sortedRecords(catalog), records);
}

// A random byte of each index file changed, many times over: the pack either keeps every live record
// of every database, with all its indexes and sound, or fails with the damaged database as it was.
// Never fewer records with exit code 0.
TEST(PackorvoDamage, RandomByteOfAnIndexFile) {
    TempDir pristine;
    makeReportCatalog(pristine.path());
    const char* databases[] = {"FILES/BBSFILES", "CATALOG/CATALOG", "CATALOG/VOLUMES", "CATALOG/FILEIDX"};
    std::map<std::string, std::vector<RecordValues>> records;
    std::map<std::string, std::vector<std::string>> indexes;
    for (const char* database : databases) {
        records[database] = sortedRecords(pristine.file(database));
        indexes[database] = indexNames(pristine.file(database));
        isamcloseall();
    }
    std::mt19937 random(12);
    int failed = 0;
    for (const char* damaged : databases) {
        for (int round = 0; round < 20; ++round) {
            TempDir dir;
            std::filesystem::copy(pristine.path(), dir.path(), std::filesystem::copy_options::recursive);
            const std::string indexFile = dir.file(damaged) + ".IDX";
            const size_t size = std::filesystem::file_size(indexFile);
            const size_t offset = random() % size;
            const auto flip = static_cast<uint8_t>(1 + random() % 255);
            writeByte(indexFile, offset, static_cast<uint8_t>(readFile(indexFile)[offset] ^ flip));
            const auto before = databaseFiles(dir.file(damaged));
            SCOPED_TRACE(std::string(damaged) + " offset " + std::to_string(offset) + " xor " +
                         std::to_string(flip));

            const ProgramRun result = runProgram(PACKORVO_PATH, {}, dir.path());
            ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
            if (result.exitCode != 0) {
                ++failed;
                EXPECT_EQ(databaseFiles(dir.file(damaged)), before);
            }
            for (const char* database : databases) {
                SCOPED_TRACE(database);
                if (result.exitCode != 0 && database == damaged) {
                    continue;
                }
                // Packed or not, every database holds its live records.
                EXPECT_EQ(sortedRecords(dir.file(database)), records[database]);
                if (result.exitCode == 0) {
                    EXPECT_EQ(indexNames(dir.file(database)), indexes[database]);
                    EXPECT_EQ(tooltest::verifyDatabase(dir.file(database)), "");
                    isamcloseall();
                }
            }
        }
    }
    // The flips that hit the keys and links of the trees are found.
    EXPECT_GT(failed, 0);
}

// A dot in a directory name is no extension: each database is packed in its own directory.
TEST(PackorvoPaths, DirectoryWithDotInItsName) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("A.B"));
    CatalogConfig config;
    setConfigText(config, configField::catalogDir, dir.path() + "/A.B");
    setConfigText(config, configField::catalogDbName, "C");
    setConfigText(config, configField::volumeDbName, "V");
    setConfigText(config, configField::fileIndexDbName, "F");
    writeFile(dir.file("korvo.cfg"),
              std::string(reinterpret_cast<const char*>(config.bytes.data()), config.bytes.size()));
    const std::vector<RecordValues> records{{"B", "2"}, {"A", "1"}, {"C", "3"}};
    tooltest::createDatabase(dir.file("A.B/C"), {"NAME", "VALUE"}, {{"bbscatfn", {"NAME"}}}, records);
    tooltest::createDatabase(dir.file("A.B/V"), {"NAME", "VALUE"}, {{"volndx", {"VALUE"}}}, records);
    tooltest::createDatabase(dir.file("A.B/F"), {"NAME", "VALUE"}, {{"file index", {"NAME"}}}, records);
    isamcloseall();

    const ProgramRun result = runProgram(PACKORVO_PATH, {"-c"}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errors, "");
    const std::vector<RecordValues> sorted{{"A", "1"}, {"B", "2"}, {"C", "3"}};
    for (const char* name : {"A.B/C", "A.B/V", "A.B/F"}) {
        EXPECT_EQ(tooltest::readRecords(dir.file(name), "Physical Index"), sorted) << name;
    }
    isamcloseall();
    EXPECT_EQ(directoryNames(dir.path()), (std::vector<std::string>{"A.B", "korvo.cfg"}));
}

// A directory and name that join to more than 45 characters name no database that can be opened.
TEST(PackorvoPaths, PathTooLongFailsLikeACopy) {
    TempDir dir;
    CatalogConfig config;
    setConfigText(config, configField::catalogDir, std::string(40, 'D'));
    setConfigText(config, configField::catalogDbName, "CATALOG");
    writeFile(dir.file("korvo.cfg"),
              std::string(reinterpret_cast<const char*>(config.bytes.data()), config.bytes.size()));

    const ProgramRun result = runProgram(PACKORVO_PATH, {"-c"}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, "Error compressing data base\n");
    EXPECT_EQ(result.output, "Cannot construct name of file\nIndex bbscatfn\n");
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"korvo.cfg"});
}

} // namespace
