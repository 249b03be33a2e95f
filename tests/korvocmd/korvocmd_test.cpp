// Black-box tests of korvocmd: the program runs in a fresh directory on catalogs built there, and its
// exit code, output, korvo.cfg and databases are checked afterwards.
#include "catalog/categories.h"
#include "catalog/config.h"
#include "catalog/zerorun.h"
#include "tests/support/database_builder.h"
#include "tests/support/database_fixture.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using tooltest::IndexSpec;
using tooltest::RecordValues;

enum Category : int16_t { news, games, utils, text, music };
constexpr const char* categoryNames[] = {"NEWS", "GAMES", "UTILS", "TEXT", "MUSIC"};

const std::vector<std::string> filesFields{"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES", "UPLOADER"};
const std::vector<std::string> catalogFields{"FILENAME", "VOLUME", "FILEINFO"};

// The flags word of a set of categories, with the exempt flag when asked.
uint16_t flagsOf(std::initializer_list<int16_t> categories, bool exempt = false) {
    CategorySet set{exempt ? exemptFlag : uint16_t{0}};
    for (const int16_t category : categories) {
        categoryFlag(set, category, true);
    }
    return set.word;
}

std::string encodedFlags(uint16_t word) {
    std::array<uint8_t, categorySetSize> bytes{};
    storeCategorySet(bytes, CategorySet{word});
    std::array<char, 2 * categorySetSize + 1> text{};
    return encodeZeroRun(bytes.data(), bytes.size(), text.data());
}

uint16_t decodedFlags(const std::string& text) {
    std::array<uint8_t, categorySetSize> bytes{};
    decodeZeroRun(text, bytes);
    return loadCategorySet(bytes).word;
}

// One slot of the category table, byte for byte.
struct Slot {
    std::array<uint8_t, 9> name;
    std::array<uint8_t, 4> tag;
    std::array<uint8_t, 3> code;
};

Slot slotOf(const CatalogConfig& config, int16_t slot) {
    Slot bytes{};
    std::memcpy(bytes.name.data(), &config.bytes[categoryNameField(slot).offset], bytes.name.size());
    std::memcpy(bytes.tag.data(), &config.bytes[categoryTagField(slot).offset], bytes.tag.size());
    std::memcpy(bytes.code.data(), &config.bytes[categoryCodeField(slot).offset], bytes.code.size());
    return bytes;
}

void putSlot(CatalogConfig& config, int16_t slot, const Slot& bytes) {
    std::memcpy(&config.bytes[categoryNameField(slot).offset], bytes.name.data(), bytes.name.size());
    std::memcpy(&config.bytes[categoryTagField(slot).offset], bytes.tag.data(), bytes.tag.size());
    std::memcpy(&config.bytes[categoryCodeField(slot).offset], bytes.code.data(), bytes.code.size());
}

// The slot that a deletion frees at the end of the table: no name, the tag "PCB", no code.
Slot freedSlot() {
    return Slot{{}, {'P', 'C', 'B', 0}, {}};
}

std::string imageOf(const CatalogConfig& config) {
    return std::string(reinterpret_cast<const char*>(config.bytes.data()), config.bytes.size());
}

// korvo.cfg of the tests: every byte the tools do not use holds a letter pattern; FILES and CATALOG
// lie in the working directory; the table holds NEWS GAMES UTILS TEXT MUSIC, each slot with a tag
// and a code of its own, and empty names after them.
CatalogConfig testConfig() {
    CatalogConfig config;
    for (size_t i = 0; i < config.bytes.size(); ++i) {
        config.bytes[i] = static_cast<uint8_t>('a' + i % 26);
    }
    setConfigText(config, configField::filesDbName, "FILES");
    setConfigText(config, configField::filesDir, ".");
    setConfigText(config, configField::catalogDbName, "CATALOG");
    setConfigText(config, configField::catalogDir, ".");
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        setConfigText(config, categoryNameField(slot), slot < 5 ? categoryNames[slot] : "");
        if (slot < 5) {
            setConfigText(config, categoryTagField(slot), "T" + std::to_string(slot));
            setConfigText(config, categoryCodeField(slot), "C" + std::to_string(slot));
        }
    }
    return config;
}

// A files record.
struct FileRow {
    std::string description;
    std::string name;
    uint16_t flags;

    RecordValues values() const {
        return {description, name, "\x2F\x56\x01", encodedFlags(flags), "up " + description};
    }
};

class KorvocmdTest : public ::testing::Test {
  protected:
    void TearDown() override { isamcloseall(); }

    std::string directory() const { return scratch_.path(); }

    // korvo.cfg, korvo.cmd, the files database with the rows and the catalog database listing the names.
    void makeCatalog(const std::string& commands, const std::vector<FileRow>& files,
                     const std::vector<std::string>& catalogNames,
                     const std::vector<IndexSpec>& catalogIndexes = {{"bbscatfn", {"FILENAME"}},
                                                                     {"bbscatvl", {"VOLUME", "FILENAME"}}}) {
        ASSERT_EQ(saveCatalogConfig(config_), ConfigSaveResult::saved);
        writeFile("korvo.cmd", commands);
        std::vector<RecordValues> records;
        for (const FileRow& row : files) {
            records.push_back(row.values());
        }
        tooltest::createDatabase("FILES", filesFields, {{"bbsfiles", {"FILENAME"}}}, records);
        std::vector<RecordValues> listed;
        for (const std::string& name : catalogNames) {
            listed.push_back({name, "VOL1", "info"});
        }
        tooltest::createDatabase("CATALOG", catalogFields, catalogIndexes, listed);
        isamcloseall();
    }

    ProgramRun run(const ProgramOptions& options = {}) {
        return runProgram(KORVOCMD_PATH, {}, directory(), options);
    }

    // The files records, sorted by description.
    std::vector<FileRow> fileRows() {
        std::vector<FileRow> rows;
        for (const RecordValues& values : tooltest::readRecords("FILES", "bbsfiles")) {
            EXPECT_EQ(values.size(), filesFields.size());
            if (values.size() == filesFields.size()) {
                EXPECT_EQ(values[2], "\x2F\x56\x01");
                EXPECT_EQ(values[4], "up " + values[0]);
                rows.push_back({values[0], values[1], decodedFlags(values[3])});
            }
        }
        std::sort(rows.begin(), rows.end(),
                  [](const FileRow& a, const FileRow& b) { return a.description < b.description; });
        return rows;
    }

    // korvo.cfg and the files of both databases, by name.
    static std::map<std::string, std::string> catalogFiles() {
        std::map<std::string, std::string> files;
        for (const char* name : {"korvo.cfg", "FILES.DB", "FILES.IDX", "CATALOG.DB", "CATALOG.IDX"}) {
            files[name] = readFile(name);
        }
        return files;
    }

    void expectDatabasesSound() {
        EXPECT_EQ(tooltest::verifyDatabase("FILES"), "");
        EXPECT_EQ(tooltest::verifyDatabase("CATALOG"), "");
        isamcloseall();
    }

    TempDir scratch_{TempDir::enter};
    CatalogConfig config_ = testConfig();
};

// The files database written straight in its file format, for records the engine would not write.
void replaceFilesDatabase(const isamtest::DatabaseFixture& files) {
    std::filesystem::remove("FILES.DB");
    std::filesystem::remove("FILES.IDX");
    files.write("FILES");
}

void expectRows(const std::vector<FileRow>& actual, std::vector<FileRow> expected) {
    std::sort(expected.begin(), expected.end(),
              [](const FileRow& a, const FileRow& b) { return a.description < b.description; });
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].description, expected[i].description);
        EXPECT_EQ(actual[i].name, expected[i].name) << actual[i].description;
        EXPECT_EQ(actual[i].flags, expected[i].flags) << actual[i].description;
    }
}

// DELETE GAMES, then MOVE TEXT BEFORE NEWS: the table becomes TEXT NEWS UTILS MUSIC, so each old
// category has a new slot, and GAMES has none.
constexpr std::array<int16_t, 5> newSlot{1, -1, 2, 0, 3};

TEST_F(KorvocmdTest, RemapsEveryRecordAndSavesTheNewTable) {
    std::vector<FileRow> files;
    std::vector<FileRow> expected;
    std::vector<std::string> listed{"BRAVO", "CHARLIE", "UNRELATED"};
    // Each record's fate: its flags follow the categories; a record left without any is kept with the
    // exempt flag alone when the catalog lists its name (in any case), else deleted; exempt records are
    // never touched.
    auto add = [&](const std::string& description, const std::string& name, uint16_t flags) {
        files.push_back({description, name, flags});
        if ((flags & exemptFlag) != 0) {
            expected.push_back(files.back());
            return;
        }
        CategorySet remapped{0};
        for (int16_t category = 0; category < 5; ++category) {
            if (categoryFlag(CategorySet{flags}, category) && newSlot[category] >= 0) {
                categoryFlag(remapped, newSlot[category], true);
            }
        }
        const bool listedName = std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
            return equalIgnoringCase(entry, name);
        });
        if (remapped.word != 0) {
            expected.push_back({description, name, remapped.word});
        } else if (listedName) {
            expected.push_back({description, name, exemptFlag});
        }
    };
    add("alpha", "ALPHA", flagsOf({news, games, music}));
    add("bravo", "BRAVO", flagsOf({games}));
    add("charlie", "charlie", flagsOf({games}));
    add("delta", "DELTA", flagsOf({games}));
    add("echo", "ECHO", flagsOf({}));
    add("foxtrot", "FOXTROT", flagsOf({games}, true));
    add("golf", "GOLF", flagsOf({utils}));
    add("hotel", "HOTEL", flagsOf({text}));
    add("india", "INDIA", flagsOf({news, utils, text, music}));
    for (int i = 0; i < 200; ++i) {
        const std::string name = "F" + std::to_string(1000 + i);
        CategorySet flags{i % 17 == 0 ? exemptFlag : uint16_t{0}};
        for (int16_t category = 0; category < 5; ++category) {
            if ((i >> category) & 1) {
                categoryFlag(flags, category, true);
            }
        }
        if (i % 3 == 0) {
            listed.push_back(name);
        }
        add("file " + std::to_string(i), name, flags.word);
    }
    // The last line has no line break and keeps its last character.
    makeCatalog("delete games\r\nMOVE TEXT BEFORE NEWS", files, listed);

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "delete games OK\nMOVE TEXT BEFORE NEWS OK\nKORVO.CFG modified\n"
                             "Number of records changed\n");
    // Standard error is not a terminal: the count the console counter would show goes there, once.
    EXPECT_EQ(result.errors, "korvocmd: 189 records changed\n");

    CatalogConfig saved = config_;
    std::vector<Slot> slots;
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        slots.push_back(slotOf(config_, slot));
    }
    const std::vector<int16_t> order{3, 0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int16_t slot = 0; slot < 14; ++slot) {
        putSlot(saved, slot, slots[static_cast<size_t>(order[static_cast<size_t>(slot)])]);
    }
    putSlot(saved, 14, freedSlot());
    EXPECT_EQ(readFile("korvo.cfg"), imageOf(saved));

    expectRows(fileRows(), expected);
    EXPECT_FALSE(std::filesystem::exists("Warning.tmp"));
    expectDatabasesSound();
}

// Records that share a stored name (as DATA.ZIP and DATA.ARJ do) come one after the other. Each
// grows when its flags are rewritten and moves to the end of the data file, after the others, so the
// walk meets it a second time; every one of them is remapped exactly once.
TEST_F(KorvocmdTest, RecordsSharingAStoredNameAreEachRemappedOnce) {
    const std::vector<FileRow> files{{"data zip", "DATA", flagsOf({news, games})},
                                     {"data arj", "DATA", flagsOf({news, games, text})},
                                     {"data lzh", "data", flagsOf({news, games, music})},
                                     {"later", "LATER", flagsOf({news, utils})}};
    makeCatalog("DELETE NEWS\n", files, {});

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "DELETE NEWS OK\nKORVO.CFG modified\nNumber of records changed\n");
    expectRows(fileRows(), {{"data zip", "DATA", flagsOf({news})},
                            {"data arj", "DATA", flagsOf({news, utils})},
                            {"data lzh", "data", flagsOf({news, text})},
                            {"later", "LATER", flagsOf({games})}});
    expectDatabasesSound();
}

TEST_F(KorvocmdTest, RunThatChangesNoRecordStillSavesTheTable) {
    const std::vector<FileRow> files{{"one", "ONE", flagsOf({news})}, {"two", "TWO", flagsOf({utils, text})}};
    makeCatalog("REPLACE MUSIC WITH Jazz\n", files, {});
    const std::string filesData = readFile("FILES.DB");
    const std::string filesIndex = readFile("FILES.IDX");

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "REPLACE MUSIC WITH Jazz OK\nKORVO.CFG modified\nNumber of records changed\n");

    CatalogConfig saved = config_;
    putSlot(saved, 4, Slot{{'J', 'a', 'z', 'z'}, {'P', 'C', 'B', 0}, {}});
    EXPECT_EQ(readFile("korvo.cfg"), imageOf(saved));
    EXPECT_EQ(readFile("FILES.DB"), filesData);
    EXPECT_EQ(readFile("FILES.IDX"), filesIndex);
}

// A korvo.cfg longer than its two parts is saved at exactly 3158 bytes.
TEST_F(KorvocmdTest, SavedConfigHoldsExactlyItsTwoParts) {
    makeCatalog("SWAP NEWS WITH TEXT\n", {{"one", "ONE", flagsOf({news})}}, {});
    writeFile("korvo.cfg", imageOf(config_) + std::string(100, 'x'));

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    CatalogConfig saved = config_;
    putSlot(saved, 0, slotOf(config_, 3));
    putSlot(saved, 3, slotOf(config_, 0));
    EXPECT_EQ(readFile("korvo.cfg"), imageOf(saved));
    expectRows(fileRows(), {{"one", "ONE", flagsOf({text})}});
}

// Every failure before the walk leaves korvo.cfg and the databases byte for byte as they were.
struct EarlyFailure {
    const char* name;
    std::string commands;
    std::function<void()> damage; // run on the finished catalog, in its directory
    int exitCode;
    std::string output;
    std::string errors = ""; // the reason on standard error, for a failure that has one
};

class KorvocmdEarlyFailure : public KorvocmdTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(KorvocmdEarlyFailure, LeavesConfigAndDatabasesUnchanged) {
    const EarlyFailure& failure = GetParam();
    makeCatalog(failure.commands, {{"one", "ONE", flagsOf({games})}, {"two", "TWO", flagsOf({news})}},
                {"ONE"});
    if (failure.damage) {
        failure.damage();
    }
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        before[entry.path().filename().string()] = readFile(entry.path().string());
    }

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, failure.exitCode);
    EXPECT_EQ(result.output, failure.output);
    // Standard output is not a terminal: the line that reports the failure reaches standard error too.
    const std::string output = failure.output;
    const size_t lastLine = output.empty() ? 0 : output.rfind('\n', output.size() - 2) + 1;
    const std::string last = output.substr(lastLine);
    const bool reported = last == "Failed\n" || last == "Error in catalog\n";
    // A reason line, where the failure has one, comes before it.
    EXPECT_EQ(result.errors, failure.errors + (reported ? "korvocmd: " + last : ""));
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        after[entry.path().filename().string()] = readFile(entry.path().string());
    }
    EXPECT_EQ(after, before);
}

// The catalog database with every index but one.
void catalogWithout(const std::string& missing) {
    std::vector<IndexSpec> indexes;
    for (const IndexSpec& index :
         std::vector<IndexSpec>{{"bbscatfn", {"FILENAME"}}, {"bbscatvl", {"VOLUME", "FILENAME"}}}) {
        if (index.name != missing) {
            indexes.push_back(index);
        }
    }
    tooltest::createDatabase("CATALOG", catalogFields, indexes, {{"ONE", "VOL1", "info"}});
    isamcloseall();
}

std::string elevenCommands() {
    std::string lines;
    for (int i = 0; i < 11; ++i) {
        lines += i % 2 == 0 ? "SWAP NEWS WITH GAMES\n" : "SWAP GAMES WITH NEWS\n";
    }
    return lines;
}

std::string elevenCommandsOutput() {
    std::string lines;
    for (int i = 0; i < 10; ++i) {
        lines += i % 2 == 0 ? "SWAP NEWS WITH GAMES OK\n" : "SWAP GAMES WITH NEWS OK\n";
    }
    return lines + "Error on SWAP NEWS WITH GAMES\nFailed\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvocmdEarlyFailure,
    ::testing::Values(
        EarlyFailure{"NoCommandFile", "", [] { std::filesystem::remove("korvo.cmd"); }, 1, "Failed\n"},
        EarlyFailure{"OnlyEmptyLines", "\n\n", nullptr, 1, "Failed\n"},
        EarlyFailure{"RejectedLineAfterAcceptedOnes", "DELETE GAMES\nDELETE GAMES\nINSERT NEWS BEFORE TEXT\n",
                     nullptr, 1,
                     "DELETE GAMES OK\nInvalid source #1 on DELETE GAMES\n"
                     "Error insert source exists on INSERT NEWS BEFORE TEXT\nFailed\n"},
        EarlyFailure{"EleventhCommand", elevenCommands(), nullptr, 1, elevenCommandsOutput()},
        EarlyFailure{"NoConfig", "DELETE GAMES\n", [] { std::filesystem::remove("korvo.cfg"); }, 2, "",
                     "korvocmd: korvo.cfg: No such file or directory\n"},
        EarlyFailure{"ShortPart1", "DELETE GAMES\n",
                     [] { std::filesystem::resize_file("korvo.cfg", configPart1Size - 1); }, 30, "",
                     "korvocmd: korvo.cfg: shorter than part 1 (1452 bytes)\n"},
        EarlyFailure{"ShortPart2", "DELETE GAMES\n",
                     [] { std::filesystem::resize_file("korvo.cfg", configPart1Size); }, 31, "",
                     "korvocmd: korvo.cfg: shorter than parts 1 and 2 (3158 bytes)\n"},
        EarlyFailure{"NoFilesDatabase", "DELETE GAMES\n", [] { std::filesystem::remove("FILES.DB"); }, 7,
                     "DELETE GAMES OK\n", "korvocmd: .\\FILES.DB: No such file or directory\n"},
        EarlyFailure{"NoFilesIndexFile", "DELETE GAMES\n", [] { std::filesystem::remove("FILES.IDX"); }, 9,
                     "DELETE GAMES OK\n", "korvocmd: .\\FILES.IDX: No such file or directory\n"},
        EarlyFailure{"NoCatalogDatabase", "DELETE GAMES\n", [] { std::filesystem::remove("CATALOG.DB"); }, 13,
                     "DELETE GAMES OK\nError in catalog\n",
                     "korvocmd: .\\CATALOG.DB: No such file or directory\n"},
        EarlyFailure{"NoNameIndex", "DELETE GAMES\n", [] { catalogWithout("bbscatfn"); }, 15,
                     "DELETE GAMES OK\nError in catalog\n"},
        EarlyFailure{"NoVolumeIndex", "DELETE GAMES\n", [] { catalogWithout("bbscatvl"); }, 16,
                     "DELETE GAMES OK\nError in catalog\n"}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

// The files database without records: the table is saved (no record needs remapping), the run fails.
TEST_F(KorvocmdTest, EmptyFilesDatabaseSavesTableAndFails) {
    makeCatalog("DELETE NEWS\n", {}, {});
    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.output, "DELETE NEWS OK\nFailed\n");
    CatalogConfig saved = config_;
    for (int16_t slot = 0; slot < 14; ++slot) {
        putSlot(saved, slot, slotOf(config_, static_cast<int16_t>(slot + 1)));
    }
    putSlot(saved, 14, freedSlot());
    EXPECT_EQ(readFile("korvo.cfg"), imageOf(saved));
}

// Saving korvo.cfg fails part-way: korvo.cfg stays byte for byte as it was, the new file is removed,
// no record is touched, and the run is undone (it had changed nothing but the journal).
TEST_F(KorvocmdTest, FailedSaveKeepsTheOldConfigAndTouchesNoRecord) {
    struct Case {
        rlim_t fileSize;
        int exitCode;
        const char* message;
    };
    for (const Case& failure : {Case{1000, 3, "Failed\n"}, Case{2000, 7, "Failed writing .CFG part 2\n"}}) {
        SCOPED_TRACE(failure.exitCode);
        makeCatalog("DELETE NEWS\n", {{"one", "ONE", flagsOf({news, games})}}, {});
        const auto before = catalogFiles();
        const std::vector<std::string> names = directoryNames(".");

        const ProgramRun result = run(ProgramOptions{.fileSize = failure.fileSize});
        EXPECT_EQ(result.exitCode, failure.exitCode);
        EXPECT_EQ(result.output,
                  std::string("DELETE NEWS OK\n") + failure.message +
                      "The run was undone: korvo.cfg and the databases are as they were before it\n");
        EXPECT_EQ(result.errors, std::string("korvocmd: ") + failure.message +
                                     "korvocmd: The run was undone: korvo.cfg and the databases are as they "
                                     "were before it\n");
        EXPECT_EQ(catalogFiles(), before);
        EXPECT_EQ(directoryNames("."), names);
    }
}

// With too few file descriptors for everything, each run stops where the next file cannot be opened:
// a database, korvo.cfg, the journal or the journal's own descriptors. korvo.cfg and the databases
// stay as they were in every one of those runs, and no journal is left.
TEST_F(KorvocmdTest, ConfigThatCannotBeCreatedStaysAsItWas) {
    makeCatalog("DELETE NEWS\n", {{"one", "ONE", flagsOf({news, games})}}, {});
    const auto original = catalogFiles();
    std::vector<int> codes;
    // Below 4 descriptors the program cannot even be loaded. With 4, the catalog lock holds the last
    // one; the sanitizers' leak check at exit needs one more of its own.
#if defined(__SANITIZE_ADDRESS__)
    constexpr rlim_t fewest = 5;
#else
    constexpr rlim_t fewest = 4;
#endif
    for (rlim_t limit = fewest; limit < 32 && (codes.empty() || codes.back() != 1); ++limit) {
        const ProgramRun result = run(ProgramOptions{.openFiles = limit});
        codes.push_back(result.exitCode);
        if (result.exitCode != 1) {
            EXPECT_EQ(catalogFiles(), original) << "limit " << limit;
            EXPECT_FALSE(std::filesystem::exists("korvo.jnl")) << "limit " << limit;
            EXPECT_TRUE(result.exitCode == 2 || result.exitCode == 7 || result.exitCode == 9 ||
                        result.exitCode == 10 || result.exitCode == 13 || result.exitCode == 15 ||
                        result.exitCode == 255)
                << "limit " << limit << ": " << result.exitCode;
        }
    }
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.back(), 1);
    EXPECT_NE(catalogFiles(), original);
}

// Records without a stored name: each is reported, deleted and logged; the walk goes on after the
// previous name, and "Warning.tmp" that cannot be written does not stop it.
TEST_F(KorvocmdTest, RecordWithoutNameIsReportedDeletedAndLogged) {
    struct Case {
        const char* name;
        std::optional<std::string> logBefore; // nullopt: "Warning.tmp" is a directory
        std::string logAfter;
    };
    for (const Case& c :
         {Case{"NoLogYet", "", "(null) \r\n"}, Case{"LogAppended", "old line\r\n", "old line\r\n(null) \r\n"},
          Case{"LogCannotBeOpened", std::nullopt, ""}}) {
        SCOPED_TRACE(c.name);
        makeCatalog("DELETE GAMES\n", {}, {});
        isamtest::DatabaseFixture files{filesFields, {}, {{"bbsfiles", 1, {1}}}, {}};
        files.blocks.push_back(isamtest::record({"lost"}));
        files.blocks.push_back(
            isamtest::record({"kept", "KEPT", "\x2F\x56\x01", encodedFlags(flagsOf({text})), "up kept"}));
        replaceFilesDatabase(files);
        std::filesystem::remove_all("Warning.tmp");
        if (c.logBefore) {
            if (!c.logBefore->empty()) {
                writeFile("Warning.tmp", *c.logBefore);
            }
        } else {
            std::filesystem::create_directory("Warning.tmp");
        }

        const ProgramRun result = run();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output,
                  "DELETE GAMES OK\nKORVO.CFG modified\nNumber of records changed\nWarning (null) -32768\n");
        if (c.logBefore) {
            EXPECT_EQ(readFile("Warning.tmp"), c.logAfter);
        }
        expectRows(fileRows(), {{"kept", "KEPT", flagsOf({utils})}});
        expectDatabasesSound();
    }
}

// A record without a name met after a named one (here "bbsfiles" orders by description): the warning
// shows the last flags worked on, the log the previous name, and a previous name longer than its room
// is searched whole, so the walk goes on with the next record.
TEST_F(KorvocmdTest, WarningAfterLongPreviousName) {
    makeCatalog("DELETE GAMES\n", {}, {});
    const std::string longName(25, 'B');
    isamtest::DatabaseFixture files{filesFields, {}, {{"bbsfiles", 1, {0}}}, {}};
    files.blocks.push_back(
        isamtest::record({"A", longName, "i", encodedFlags(flagsOf({news, music})), "up A"}));
    files.blocks.push_back(isamtest::record({"B"}));
    files.blocks.push_back(isamtest::record({"C", "CEE", "i", encodedFlags(flagsOf({text})), "up C"}));
    replaceFilesDatabase(files);

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 1);
    const auto shown = static_cast<int16_t>(flagsOf({news, text}));
    EXPECT_EQ(result.output,
              "DELETE GAMES OK\nKORVO.CFG modified\nNumber of records changed\nWarning (null) " +
                  std::to_string(shown) + "\n");
    EXPECT_EQ(readFile("Warning.tmp"), "(null) " + longName + "\r\n");
    const std::vector<RecordValues> records = tooltest::readRecords("FILES", "bbsfiles");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][1], longName);
    EXPECT_EQ(decodedFlags(records[0][3]), flagsOf({news, text}));
    EXPECT_EQ(records[1][1], "CEE");
    EXPECT_EQ(decodedFlags(records[1][3]), flagsOf({utils}));
    EXPECT_EQ(tooltest::verifyDatabase("FILES"), "");
}

// Files may not grow past the size of the data file: the journal, which takes the old bytes of both
// database files, cannot be written, and the run fails with 10 and is undone. Where the index file
// reaches past the limit, even putting its old bytes back fails: the run says so, and the next program
// started on the catalog restores it.
TEST_F(KorvocmdTest, IndexFileThatCannotBeWritten) {
    struct Case {
        uint16_t (*flags)(int record);
        const char* message;
    };
    // Deleting every record in file order merges each freed record with the one freed before it, so the
    // index file needs no new block; deleting every other record adds free-space entries that do.
    const Case cases[] = {
        {[](int) { return flagsOf({news}); },
         "The run was undone: korvo.cfg and the databases are as they were before it\n"},
        {[](int record) { return record % 2 == 0 ? flagsOf({news}) : flagsOf({games}); },
         "The run could not be undone now; the next program started here restores the catalog\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<RecordValues> records;
        for (int i = 0; i < 300; ++i) {
            records.push_back(
                FileRow{"file " + std::to_string(i), "F" + std::to_string(1000 + i), c.flags(i)}.values());
        }
        makeCatalog("DELETE NEWS\n", {}, {});
        // Indexes over long keys make the index file much larger than the data file.
        tooltest::createDatabase("FILES", filesFields,
                                 {{"bbsfiles", {"FILENAME"}},
                                  {"long", {"DESCRIPTION", "UPLOADER", "FILENAME"}},
                                  {"longer", {"UPLOADER", "DESCRIPTION", "FILENAME", "CATEGORIES"}}},
                                 records);
        isamcloseall();
        const auto dataSize = std::filesystem::file_size("FILES.DB");
        ASSERT_GT(dataSize, configSize);
        ASSERT_GT(std::filesystem::file_size("FILES.IDX"), 2 * dataSize);

        const auto before = catalogFiles();

        const ProgramRun result = run(ProgramOptions{.fileSize = dataSize});
        EXPECT_EQ(result.exitCode, 10);
        EXPECT_EQ(result.output, std::string("DELETE NEWS OK\nKORVO.CFG modified\nNumber of records changed\n"
                                             "Error reading or writing file\n") +
                                     c.message);
        // The next program started here (its command file fails) finds the catalog as it was.
        writeFile("korvo.cmd", "");
        const ProgramRun next = run();
        EXPECT_EQ(next.exitCode, 1);
        EXPECT_EQ(catalogFiles(), before);
        EXPECT_FALSE(std::filesystem::exists("korvo.jnl"));
    }
}

// The engine fails during the walk: its message, exit 10, and the run is undone.
TEST_F(KorvocmdTest, UnreadableRecordEndsTheWalk) {
    makeCatalog("DELETE GAMES\n", {}, {});
    isamtest::DatabaseFixture files{filesFields, {}, {{"bbsfiles", 1, {1}}}, {}};
    files.blocks.push_back(isamtest::record({"a", "AAA", "i", encodedFlags(flagsOf({news})), "u"}));
    // An index entry whose record lies past the end of the data file.
    files.extra.push_back({std::string("\x01ZZZ\0", 5), 60000});
    replaceFilesDatabase(files);

    const auto before = catalogFiles();

    const ProgramRun result = run();
    EXPECT_EQ(result.exitCode, 10);
    EXPECT_EQ(result.output, "DELETE GAMES OK\nKORVO.CFG modified\nNumber of records changed\n"
                             "Error reading or writing file\n"
                             "The run was undone: korvo.cfg and the databases are as they were before it\n");
    EXPECT_EQ(catalogFiles(), before);
    EXPECT_FALSE(std::filesystem::exists("korvo.jnl"));
}

// A sample catalog and a command file that uses every command: afterwards every flag of every record
// still names the category it named before, looked up by name in the saved table.
TEST(KorvocmdSample, EveryFlagKeepsItsCategoryName) {
    TempDir dir;
    SampleOptions options;
    options.files = 300;
    options.volumes = 12;
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(makeSampleCatalog(dir.path(), options, summary, error)) << error;
    auto tableOf = [](const std::string& image) {
        CatalogConfig config;
        std::memcpy(config.bytes.data(), image.data(), std::min(image.size(), config.bytes.size()));
        std::vector<std::string> names;
        for (int16_t slot = 0; slot < categorySlotCount && !categoryName(config, slot).empty(); ++slot) {
            names.emplace_back(categoryName(config, slot));
        }
        return names;
    };
    const std::vector<std::string> oldTable = tableOf(readFile(dir.file("korvo.cfg")));
    ASSERT_GE(oldTable.size(), 12u);
    ASSERT_LT(oldTable.size(), 15u);
    const std::vector<std::string>& t = oldTable;
    // One command of each kind, and the table they leave, as plain list edits.
    const std::string commands = "DELETE " + t[2] + "\nINSERT NEWCAT BEFORE " + t[0] + "\nSWAP " + t[1] +
                                 " WITH " + t[7] + "\nMOVE " + t[11] + " BEFORE " + t[3] + "\nREPLACE " +
                                 t[9] + " WITH NEWNAME\n";
    writeFile(dir.file("korvo.cmd"), commands);
    std::vector<std::string> table = oldTable;
    table.erase(table.begin() + 2);
    table.insert(table.begin(), "NEWCAT");
    std::iter_swap(std::find(table.begin(), table.end(), t[1]), std::find(table.begin(), table.end(), t[7]));
    const auto moved = std::find(table.begin(), table.end(), t[11]);
    std::rotate(std::find(table.begin(), table.end(), t[3]), moved, moved + 1);
    *std::find(table.begin(), table.end(), t[9]) = "NEWNAME";

    const std::string filesPath = dir.file("FILES/BBSFILES");
    const std::vector<RecordValues> before = tooltest::readRecords(filesPath, "bbsfiles");
    std::vector<std::string> listed;
    for (const RecordValues& record : tooltest::readRecords(dir.file("CATALOG/CATALOG"), "bbscatfn")) {
        listed.push_back(record[0]);
    }
    isamcloseall();

    const ProgramRun result = runProgram(KORVOCMD_PATH, {}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    std::string accepted;
    for (size_t end = 0, begin = 0; (end = commands.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        accepted += commands.substr(begin, end - begin) + " OK\n";
    }
    EXPECT_EQ(result.output, accepted + "KORVO.CFG modified\nNumber of records changed\n");
    const std::vector<std::string> newTable = tableOf(readFile(dir.file("korvo.cfg")));
    EXPECT_EQ(newTable, table);

    std::vector<RecordValues> expected;
    int exempted = 0;
    for (RecordValues record : before) {
        const uint16_t flags = decodedFlags(record[3]);
        if ((flags & exemptFlag) == 0) {
            CategorySet remapped{0};
            for (int16_t slot = 0; slot < static_cast<int16_t>(oldTable.size()); ++slot) {
                const auto found =
                    std::find(newTable.begin(), newTable.end(), oldTable[static_cast<size_t>(slot)]);
                if (categoryFlag(CategorySet{flags}, slot) && found != newTable.end()) {
                    categoryFlag(remapped, static_cast<int16_t>(found - newTable.begin()), true);
                }
            }
            if (remapped.word == 0) {
                const bool inCatalog =
                    std::any_of(listed.begin(), listed.end(),
                                [&](const std::string& name) { return equalIgnoringCase(name, record[1]); });
                if (!inCatalog) {
                    continue;
                }
                remapped.word = exemptFlag;
                ++exempted;
            }
            record[3] = encodedFlags(remapped.word);
        }
        expected.push_back(record);
    }
    EXPECT_GT(exempted, 0);
    EXPECT_LT(expected.size(), before.size());
    EXPECT_EQ(tooltest::readRecords(filesPath, "bbsfiles"), expected);
    EXPECT_EQ(tooltest::verifyDatabase(filesPath), "");
    isamcloseall();
}

} // namespace
