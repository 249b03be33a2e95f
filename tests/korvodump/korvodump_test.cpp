// KORVODUMP run as a program: on sample catalogs made by mkcatalog (every record once, the values
// the engine reads, every format and database, raw fields that give back the stored bytes), on
// catalogs written byte by byte (code page 437 text, damaged records) and on failures (exit codes).
#include "catalog/categories.h"
#include "catalog/fileinfo.h"
#include "engine/isam/isam.h"
#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/tools/catalog_fixture.h"
#include "tools/korvodump/rows.h"
#include "tools/korvodump/text.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iconv.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// One record read through the engine: its address and its values (nullopt where absent).
struct StoredRecord {
    // Set to the index's currentAddress when the index has no handle; otherwise it starts at 0 and
    // cbtdata overwrites it with the address stored in the tree entry.
    uint32_t address;
    // One entry per field of the database, in field order; nullopt where isamread left the field
    // pointer null, so an absent field stays distinct from an empty string.
    std::vector<std::optional<std::string>> values;
};

// Walks every record in the order of the named index, starting the engine first. A database that
// fails to open records a test failure and yields no records, so later size assertions fail
// instead of crashing. The loop reads only while the index exists and isamfirst or isamnext
// returns 1.
std::vector<StoredRecord> storedRecords(const std::string& path, const char* indexName) {
    tooltest::startEngine();
    std::vector<StoredRecord> records;
    IsamDatabase* database = isamopen(path.c_str());
    EXPECT_NE(database, nullptr) << path;
    if (database == nullptr) {
        return records;
    }
    IsamIndex* index = isamindex(database, indexName);
    EXPECT_NE(index, nullptr) << indexName;
    // The field count is read once and sizes every record's pointer array; fields gets one slot
    // more than that count.
    const auto fieldCount = static_cast<size_t>(isamfieldcount(database));
    for (int result = isamfirst(database, index); index != nullptr && result == 1;
         result = isamnext(database, index)) {
        // A fresh buffer and pointer array for each record; each value is copied into its own
        // string at once, so nothing kept refers to them after the next read.
        std::vector<char> buffer(32768);
        std::vector<char*> fields(fieldCount + 1);
        EXPECT_EQ(isamread(database, index, fields.data(), buffer.data(), 32768), 1);
        StoredRecord record{index->handle == nullptr ? index->currentAddress : 0, {}};
        if (index->handle != nullptr) {
            cbtdata(index->handle, &record.address);
        }
        for (size_t i = 0; i < fieldCount; ++i) {
            // A null pointer becomes nullopt, and any other pointer is copied up to its
            // terminating zero.
            record.values.push_back(fields[i] != nullptr ? std::optional<std::string>(fields[i])
                                                         : std::nullopt);
        }
        records.push_back(record);
    }
    // Every call opens and closes the database anew, so the calls never share a handle.
    isamclose(database);
    return records;
}

// Field names in database order, read from a null-terminated array; a null array yields no names.
std::vector<std::string> fieldNamesOf(const std::string& path) {
    tooltest::startEngine();
    std::vector<std::string> names;
    IsamDatabase* database = isamopen(path.c_str());
    for (const char* const* name = isamfieldnames(database); name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
    }
    isamclose(database);
    return names;
}

// UTF-8 text back to code page 437 bytes.
std::string toCp437(const std::string& text) {
    // The output buffer is one byte longer than the input. Code page 437 takes one byte per
    // character and UTF-8 at least one, so the output never outgrows the input: "ÄÖ" is 4 bytes in
    // UTF-8 and 2 after conversion.
    const iconv_t back = iconv_open("CP437", "UTF-8");
    std::string source = text;
    std::string bytes(text.size() + 1, '\0');
    char* in = source.data();
    size_t inLeft = source.size();
    char* out = bytes.data();
    size_t outLeft = bytes.size();
    // One call converts the whole text; a character that code page 437 lacks makes it return -1,
    // which fails the test.
    const size_t result = iconv(back, &in, &inLeft, &out, &outLeft);
    iconv_close(back);
    EXPECT_NE(result, static_cast<size_t>(-1)) << text;
    // Only the bytes written are kept: the buffer size less what is left of it.
    bytes.resize(bytes.size() - outLeft);
    return bytes;
}

// One JSON value per line; getline also returns a last line that has no newline, and an empty
// output gives no lines.
std::vector<json> jsonLines(const std::string& output) {
    std::vector<json> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(json::parse(line)); // throws, and fails the test, on a line that is not JSON
    }
    return lines;
}

// The rows of an RFC 4180 text, each a list of fields; a field written without quotes and empty is
// nullopt.
std::vector<std::vector<std::optional<std::string>>> csvRows(const std::string& text) {
    // Starts with one empty row so the first field has a row to join. A new row is added only
    // after a CRLF that is not at the end, so a text ending in CRLF has no empty last row, and an
    // empty text gives a single row with no fields.
    std::vector<std::vector<std::optional<std::string>>> rows(1);
    size_t at = 0;
    while (at < text.size()) {
        std::optional<std::string> field;
        // A quoted field is always a value, even when empty, so "" gives an empty string while
        // nothing between two commas gives nullopt. A doubled quote adds one quote, and a single
        // quote ends the field.
        if (text[at] == '"') {
            field = std::string();
            for (++at; at < text.size(); ++at) {
                if (text[at] == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                    *field += '"';
                    ++at;
                } else if (text[at] == '"') {
                    ++at;
                    break;
                } else {
                    *field += text[at];
                }
            }
        } else {
            // An unquoted field runs up to the next comma or carriage return; when it ends where
            // it began, it stays nullopt.
            const size_t end = text.find_first_of(",\r", at);
            if (end != at) {
                field = text.substr(at, end - at);
            }
            at = end;
        }
        rows.back().push_back(field);
        // After each field either CRLF ends the row or a comma must follow. For example, a,,""
        // followed by CRLF gives the single row {"a", nullopt, ""}, and since CRLF ends the text
        // no second row is added.
        if (text.compare(at, 2, "\r\n") == 0) {
            at += 2;
            if (at < text.size()) {
                rows.emplace_back();
            }
        } else {
            EXPECT_EQ(text[at], ',') << at;
            ++at;
        }
    }
    return rows;
}

// Runs the dump program in the given directory and returns what the run gives back.
ProgramRun runDump(const std::string& directory, const std::vector<std::string>& arguments) {
    return runProgram(KORVODUMP_PATH, arguments, directory);
}

// One sample catalog for the whole suite: made once, read only by every test.
class SampleDump : public ::testing::Test {
  protected:
    // Built once before the suite's first test. The fixed seed and counts give the same catalog on
    // every run, and the default dump test checks that dumping leaves its bytes unchanged.
    static void SetUpTestSuite() {
        directory = new TempDir();
        SampleOptions options;
        options.files = 400;
        options.volumes = 9;
        options.seed = 7;
        options.deletedPercent = 15;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(directory->path(), options, summary, error)) << error;
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    // Joins a path relative to the catalog's root with "/".
    static std::string path(const char* relative) { return directory->path() + "/" + relative; }

    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and null outside
    // the suite.
    static TempDir* directory;
};

TempDir* SampleDump::directory = nullptr;

// The catalog's stored bytes of every file, to compare the dumps with.
std::string fileBytes(const std::string& root) {
    // The nine files joined in a fixed order; equal strings before and after a dump show it wrote
    // none of them.
    std::string all;
    for (const char* name :
         {"korvo.cfg", "FILES/BBSFILES.DB", "FILES/BBSFILES.IDX", "CATALOG/CATALOG.DB", "CATALOG/CATALOG.IDX",
          "CATALOG/VOLUMES.DB", "CATALOG/VOLUMES.IDX", "CATALOG/FILEIDX.DB", "CATALOG/FILEIDX.IDX"}) {
        all += readFile(root + "/" + name);
    }
    return all;
}

TEST_F(SampleDump, DefaultDumpListsEveryFileOnceWithTheValuesTheEngineReads) {
    // Snapshot before the run, compared after it.
    const std::string before = fileBytes(directory->path());
    const ProgramRun run = runDump(directory->path(), {});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(fileBytes(directory->path()), before); // the catalog is only read

    CatalogConfig config;
    // The first configSize bytes of korvo.cfg fill the config that the category names are read
    // from.
    std::memcpy(config.bytes.data(), readFile(path("korvo.cfg")).data(), configSize);
    // The volumes of each (stored name, type code), from the catalog database.
    std::map<std::pair<std::string, int>, std::vector<std::string>> volumes;
    // The key is the stored name (field 0) and the type code from the FileInfo in field 2; field
    // 1, the volume, is appended in bbscatfn index order.
    for (const StoredRecord& copy : storedRecords(path("CATALOG/CATALOG"), "bbscatfn")) {
        FileInfo info{};
        ASSERT_TRUE(readFileInfo(copy.values[2]->c_str(), info));
        volumes[{*copy.values[0], info.typeCode}].push_back(*copy.values[1]);
    }

    // The files are walked in bbsfiles index order, so dump line i must equal the object built
    // from record i.
    const std::vector<StoredRecord> files = storedRecords(path("FILES/BBSFILES"), "bbsfiles");
    const std::vector<json> lines = jsonLines(run.output);
    ASSERT_EQ(lines.size(), files.size());
    // An empty dump would match an empty walk, so a minimum record count is also required.
    ASSERT_GT(files.size(), 300u);
    size_t withVolumes = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& values = files[i].values;
        FileInfo info{};
        CategorySet set{};
        // Files fields as used here: 0 description, 1 stored name, 2 FileInfo, 3 CategorySet, 4
        // uploader.
        ASSERT_TRUE(readFileInfo(values[2]->c_str(), info));
        ASSERT_TRUE(readCategorySet(values[3]->c_str(), set));
        json categories = json::array();
        // Only the flagged slots, in slot order, each named from the config and converted to
        // UTF-8.
        for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
            if (categoryFlag(set, slot)) {
                categories.push_back(cp437ToUtf8(categoryName(config, slot)));
            }
        }
        // When isoDate gives no value, the expected date is JSON null.
        const std::optional<std::string> date = isoDate(info);
        const json expected = {
            {"name", cp437ToUtf8(fullFileName(*values[1], info.typeCode))},
            {"size", info.size},
            {"date", date ? json(*date) : json(nullptr)},
            {"description", cp437ToUtf8(*values[0])},
            {"categories", categories},
            {"exempt", (set.word & exemptFlag) != 0},
            {"volumes", volumes[{*values[1], info.typeCode}]},
            {"UPLOADER", cp437ToUtf8(*values[4])},
        };
        EXPECT_EQ(lines[i], expected) << i;
        // Counts the lines that have at least one volume; the check below needs more than half, so
        // the volume join is really exercised.
        withVolumes += lines[i]["volumes"].empty() ? 0 : 1;
    }
    EXPECT_GT(withVolumes, files.size() / 2);
    // The members come in the order of the columns.
    EXPECT_EQ(nlohmann::ordered_json::parse(run.output.substr(0, run.output.find('\n'))).begin().key(),
              "name");
}

TEST_F(SampleDump, CsvOfEachDatabaseHasAHeaderAndOneRowPerRecord) {
    // Each --db name with the catalog path and the index its records are walked by.
    const std::map<std::string, std::pair<std::string, const char*>> databases = {
        {"files", {"FILES/BBSFILES", "bbsfiles"}},
        {"catalog", {"CATALOG/CATALOG", "bbscatfn"}},
        {"volume", {"CATALOG/VOLUMES", "volndx"}},
        {"fileindex", {"CATALOG/FILEIDX", "file index"}},
    };
    for (const auto& [name, database] : databases) {
        const ProgramRun run = runDump(directory->path(), {"--format", "csv", "--db", name});
        ASSERT_EQ(run.exitCode, 0) << name << run.errors;
        const auto rows = csvRows(run.output);
        const std::vector<StoredRecord> records =
            storedRecords(path(database.first.c_str()), database.second);
        // One header row plus one row for each record, in index order.
        ASSERT_EQ(rows.size(), records.size() + 1) << name;
        for (size_t i = 1; i < rows.size(); ++i) {
            // Every row has as many fields as the header.
            ASSERT_EQ(rows[i].size(), rows[0].size()) << name << " row " << i;
        }
        // The first column of every database is the record's name.
        const size_t nameField = name == "files" ? 1 : 0;
        // The first column must begin with the stored name once converted back to code page 437;
        // rfind at position 0 is a prefix test. For files the stored name is field 1 and the
        // column holds the full name, so a stored "A" matches "A.ZIP".
        for (size_t i = 0; i < records.size(); ++i) {
            const std::string stored = *records[i].values[nameField];
            EXPECT_EQ(toCp437(*rows[i + 1][0]).rfind(stored, 0), 0u) << name << " " << stored;
        }
    }
    // The volume header is checked field by field on a run of its own.
    const auto volumeHeader =
        csvRows(runDump(directory->path(), {"--format", "csv", "--db", "volume"}).output)[0];
    EXPECT_EQ(volumeHeader,
              (std::vector<std::optional<std::string>>{"name", "serial", "listValue", "filesValue", "DISKNO",
                                                       "CATEGORY", "FREEKB"}));
}

TEST_F(SampleDump, RawFieldsOfEachDatabaseGiveBackTheStoredBytes) {
    for (const auto& [name, database] :
         std::map<std::string, std::string>{{"files", "FILES/BBSFILES"},
                                            {"catalog", "CATALOG/CATALOG"},
                                            {"volume", "CATALOG/VOLUMES"},
                                            {"fileindex", "CATALOG/FILEIDX"}}) {
        // The raw dumps are compared with a walk of "Physical Index", so their order and addresses
        // must match that walk.
        const std::vector<StoredRecord> records = storedRecords(path(database.c_str()), "Physical Index");
        const std::vector<std::string> fields = fieldNamesOf(path(database.c_str()));
        const ProgramRun jsonRun = runDump(directory->path(), {"--raw", "--db", name});
        ASSERT_EQ(jsonRun.exitCode, 0) << name << jsonRun.errors;
        const std::vector<json> lines = jsonLines(jsonRun.output);
        const ProgramRun csvRun = runDump(directory->path(), {"--db", name, "--raw", "--format", "csv"});
        ASSERT_EQ(csvRun.exitCode, 0) << name << csvRun.errors;
        const auto rows = csvRows(csvRun.output);
        ASSERT_EQ(lines.size(), records.size()) << name;
        ASSERT_EQ(rows.size(), records.size() + 1) << name;
        // The CSV has the address first and then one column per field in fieldNamesOf order, hence
        // the field + 1 below.
        EXPECT_EQ(rows[0][0], "address");
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(lines[i]["address"], records[i].address);
            EXPECT_EQ(rows[i + 1][0], std::to_string(records[i].address));
            for (size_t field = 0; field < fields.size(); ++field) {
                const std::optional<std::string>& stored = records[i].values[field];
                const json& value = lines[i][fields[field]];
                // Absent must show as JSON null and as an unquoted empty CSV field; any stored
                // value, even an empty one, must appear as a value.
                ASSERT_EQ(value.is_null(), !stored) << name << " " << i;
                ASSERT_EQ(!rows[i + 1][field + 1], !stored) << name << " " << i;
                if (stored) {
                    // Converted back to code page 437, the text must give exactly the stored
                    // bytes, in both formats.
                    EXPECT_EQ(toCp437(value.get<std::string>()), *stored) << name << " " << i << " " << field;
                    EXPECT_EQ(toCp437(*rows[i + 1][field + 1]), *stored) << name << " " << i << " " << field;
                }
            }
        }
    }
}

// A catalog written byte by byte in a test's own directory.
class FixtureDump : public ::testing::Test {
  protected:
    // gtest makes a new fixture for each test, so each test writes its catalog into an empty
    // directory.
    ProgramRun run(const std::vector<std::string>& arguments) { return runDump(dir.path(), arguments); }
    TempDir dir;
};

TEST_F(FixtureDump, Cp437TextComesOutAsUnicode) {
    toolstest::writeConfig(dir.path());
    std::string letters;
    // 27 bytes, 0x80 to 0x9A.
    for (int byte = 0x80; byte <= 0x9A; ++byte) {
        letters += static_cast<char>(byte);
    }
    std::string boxes;
    // 48 bytes, 0xB0 to 0xDF.
    for (int byte = 0xB0; byte <= 0xDF; ++byte) {
        boxes += static_cast<char>(byte);
    }
    // One file whose name and description hold high bytes, and one catalog record with the same
    // name and FileInfo, so its volume name, also with a high byte, is joined in.
    toolstest::writeFilesDatabase(
        dir.path(), {{letters + " " + boxes, "\x8E\x99", toolstest::packedFileInfo(15, 1, 11, 10, 1234)}});
    toolstest::CatalogFixture{
        {}, {{"\x8E\x99", "DISK\xDB", toolstest::packedFileInfo(15, 1, 11, 10, 1234)}}, ""}
        .write(dir.path());

    const ProgramRun dump = run({});
    ASSERT_EQ(dump.exitCode, 0) << dump.errors;
    const std::vector<json> lines = jsonLines(dump.output);
    ASSERT_EQ(lines.size(), 1u);
    const std::string expectedLetters = "\xC3\x87\xC3\xBC\xC3\xA9\xC3\xA2\xC3\xA4\xC3\xA0\xC3\xA5\xC3\xA7\xC3"
                                        "\xAA\xC3\xAB\xC3\xA8\xC3\xAF\xC3\xAE"
                                        "\xC3\xAC\xC3\x84\xC3\x85\xC3\x89\xC3\xA6\xC3\x86\xC3\xB4\xC3\xB6\xC3"
                                        "\xB2\xC3\xBB\xC3\xB9\xC3\xBF\xC3\x96"
                                        "\xC3\x9C";
    const std::string expectedBoxes = "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀";
    // The space is the same byte in both encodings, so the converted halves are joined around it.
    EXPECT_EQ(lines[0]["description"], expectedLetters + " " + expectedBoxes);
    EXPECT_EQ(lines[0]["name"], "ÄÖ.ZIP");
    EXPECT_EQ(lines[0]["date"], "1990-11-15");
    EXPECT_EQ(lines[0]["categories"], json::array({"#0"})); // the table of this korvo.cfg is empty
    EXPECT_EQ(lines[0]["volumes"], json::array({"DISK█"}));
}

TEST_F(FixtureDump, VolumesAreTheCatalogRecordsOfTheSameNameAndTypeCode) {
    toolstest::writeConfig(dir.path());
    const std::string zip = toolstest::packedFileInfo(1, 1, 1, 1, 10);
    const std::string txt = toolstest::packedFileInfo(1, 10, 1, 1, 10);
    // The two FileInfos differ only in their second argument, and the expected names show the
    // extension follows it. ALPHA and alpha are different names.
    toolstest::writeFilesDatabase(dir.path(), {{"", "ALPHA", zip},
                                               {"", "alpha", zip},
                                               {"", "BETA", txt},
                                               {"", "BETA", zip},
                                               {"", "GAMMA", zip},
                                               {"", "ZULU", zip}});
    // Traced: ALPHA.ZIP gets V3 and alpha.ZIP gets V1, since case counts. The BETA records match
    // by type code, V4 to TXT and V2 to ZIP. ALPHA's TXT record V6 and DELTA's V5 have no file,
    // GAMMA has no record, and ZULU gets V7 then V8, the order they were written.
    toolstest::CatalogFixture{{},
                              {{"BETA", "V2", zip},
                               {"alpha", "V1", zip},
                               {"ALPHA", "V3", zip},
                               {"BETA", "V4", txt},
                               {"DELTA", "V5", zip},
                               {"ALPHA", "V6", txt},
                               {"ZULU", "V7", zip},
                               {"ZULU", "V8", zip}},
                              ""}
        .write(dir.path());
    const ProgramRun dump = run({});
    ASSERT_EQ(dump.exitCode, 0) << dump.errors;
    std::vector<std::pair<std::string, json>> found;
    for (const json& line : jsonLines(dump.output)) {
        found.emplace_back(line["name"], line["volumes"]);
    }
    // Equal keys follow each other in record-address order in both indexes.
    const std::vector<std::pair<std::string, json>> expected = {
        {"ALPHA.ZIP", {"V3"}}, {"alpha.ZIP", {"V1"}},        {"BETA.TXT", {"V4"}},
        {"BETA.ZIP", {"V2"}},  {"GAMMA.ZIP", json::array()}, {"ZULU.ZIP", {"V7", "V8"}}};
    EXPECT_EQ(found, expected);
}

TEST_F(FixtureDump, DamagedRecordsAreReportedAndSkipped) {
    toolstest::writeConfig(dir.path());
    using isamtest::record;
    // Five blocks: a good record, one whose FileInfo field is 9 bytes, a free block of 8, one with
    // a one-byte CategorySet, and a last good record; at holds their addresses in that order.
    const std::string info = toolstest::packedFileInfo(2, 1, 3, 4, 5);
    isamtest::DatabaseFixture files{{"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES"},
                                    {record({"first", "A", info, toolstest::firstCategory}),
                                     record({"bad info", "B", "123456789", toolstest::firstCategory}),
                                     isamtest::freeBlock(8), record({"bad set", "C", info, "\x01"}),
                                     record({"last", "E", info, toolstest::firstCategory})},
                                    {{"bbsfiles", 1, {1}}},
                                    {}};
    const std::vector<uint32_t> at = files.addresses();
    // An index entry that leads to the free block.
    files.extra.push_back({std::string("\x01"
                                       "D\0",
                                       3),
                           at[2]});
    // The files database is written as files.db and files.idx, the names that the directory
    // listing at the end shows.
    files.write(dir.path() + "/files");
    toolstest::CatalogFixture{}.write(dir.path());

    const ProgramRun dump = run({});
    // Skipped records end the dump with exit code 9; the good records are still written.
    EXPECT_EQ(dump.exitCode, 9);
    std::vector<std::string> names;
    for (const json& line : jsonLines(dump.output)) {
        names.push_back(line["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.ZIP", "E.ZIP"}));
    // The messages follow the index walk, not the addresses: at[1], then at[3], then the free
    // block at[2] reached through the extra entry, each with its own reason.
    EXPECT_EQ(dump.errors, "korvodump: files database: record at " + std::to_string(at[1]) +
                               " skipped: damaged FileInfo\n"
                               "korvodump: files database: record at " +
                               std::to_string(at[3]) +
                               " skipped: damaged CategorySet\n"
                               "korvodump: files database: record at " +
                               std::to_string(at[2]) + " skipped: Error reading or writing file\n");

    // The raw dump shows what is stored, damaged values included; the free block is no record.
    const ProgramRun raw = run({"--raw"});
    // The raw dump has exit code 0 and four lines: the damaged records are shown as stored, and
    // the free block is not a record.
    EXPECT_EQ(raw.exitCode, 0) << raw.errors;
    EXPECT_EQ(jsonLines(raw.output).size(), 4u);

    // A data file cut inside its last record: the records before it are dumped.
    const std::string data = readFile(dir.file("files.db"));
    // Cutting 3 bytes leaves the last record, at[4], incomplete. The raw CSV then has a header and
    // three rows, exit code 9, and one message for at[4].
    writeFile(dir.file("files.db"), data.substr(0, data.size() - 3));
    const ProgramRun cut = run({"--raw", "--format", "csv"});
    EXPECT_EQ(cut.exitCode, 9);
    EXPECT_EQ(csvRows(cut.output).size(), 4u);
    EXPECT_EQ(cut.errors, "korvodump: files database: record at " + std::to_string(at[4]) +
                              " skipped: Error reading or writing file\n");
}

TEST_F(FixtureDump, DamagedCatalogRecordsAreReportedWhenTheFilesReachThem) {
    toolstest::writeConfig(dir.path());
    const std::string info = toolstest::packedFileInfo(1, 1, 1, 1, 10);
    // B's FileInfo is damaged; the catalog has A, AA, which matches no file, and C, whose FileInfo
    // is damaged.
    toolstest::writeFilesDatabase(dir.path(), {{"", "A", info}, {"", "B", "123456789"}, {"", "Z", info}});
    toolstest::CatalogFixture{{}, {{"A", "V1", info}, {"AA", "V2", info}, {"C", "V3", "123456789"}}, ""}
        .write(dir.path());
    const ProgramRun dump = run({});
    EXPECT_EQ(dump.exitCode, 9);
    std::vector<std::pair<std::string, json>> found;
    for (const json& line : jsonLines(dump.output)) {
        found.emplace_back(line["name"], line["volumes"]);
    }
    EXPECT_EQ(found,
              (std::vector<std::pair<std::string, json>>{{"A.ZIP", {"V1"}}, {"Z.ZIP", json::array()}}));
    // The catalog's damaged record lies past the names of A and B: it is met on the way to Z's.
    const size_t filesMessage = dump.errors.find("korvodump: files database: record at ");
    const size_t catalogMessage = dump.errors.find("korvodump: catalog database: record at ");
    ASSERT_NE(filesMessage, std::string::npos) << dump.errors;
    ASSERT_NE(catalogMessage, std::string::npos) << dump.errors;
    EXPECT_LT(filesMessage, catalogMessage) << dump.errors;
    EXPECT_NE(dump.errors.find(" skipped: damaged record\n"), std::string::npos) << dump.errors;
}

// Enough records for several batches of reading and many pieces of formatting: the rows and the
// messages still come in the order of the walk.
TEST_F(FixtureDump, RowsAndMessagesKeepTheirOrderAcrossThousandsOfRecords) {
    toolstest::writeConfig(dir.path());
    const std::string info = toolstest::packedFileInfo(1, 1, 1, 1, 10);
    const std::string damaged = "123456789";
    // Zero-pads to five digits, so string order equals number order: 42 becomes "F00042". All 9500
    // numbers fit.
    const auto nameOf = [](int number) {
        std::string name = std::to_string(number);
        return "F" + std::string(5 - name.size(), '0') + name;
    };
    const std::set<int> damagedFiles{1000, 3000, 4200, 9100};
    // No number is in both sets, so each damaged catalog record removes exactly one volume from a
    // file that is dumped.
    const std::set<int> damagedCatalog{100, 2100, 4600, 8000};
    std::vector<toolstest::FileRecord> files;
    std::vector<toolstest::CatalogRecord> catalog;
    std::vector<std::string> expectedNames;
    for (int number = 0; number < 9500; ++number) {
        const std::string name = nameOf(number);
        files.push_back({"", name, damagedFiles.contains(number) ? damaged : info});
        if (!damagedFiles.contains(number)) {
            expectedNames.push_back(name + ".ZIP");
        }
        // Damaged catalog records get volume V0 and the damaged FileInfo; the others get V0 to V6
        // from the number mod 7.
        catalog.push_back({name, damagedCatalog.contains(number) ? "V0" : "V" + std::to_string(number % 7),
                           damagedCatalog.contains(number) ? damaged : info});
    }
    toolstest::writeFilesDatabase(dir.path(), files);
    toolstest::CatalogFixture{{}, catalog, ""}.write(dir.path());

    const ProgramRun dump = run({});
    EXPECT_EQ(dump.exitCode, 9);
    std::vector<std::string> names;
    size_t withVolume = 0;
    for (const json& line : jsonLines(dump.output)) {
        names.push_back(line["name"]);
        withVolume += line["volumes"].size();
    }
    EXPECT_EQ(names, expectedNames);
    // Each dumped file has one catalog record, so the volumes counted are the dumped files less
    // the four damaged catalog records.
    EXPECT_EQ(withVolume, expectedNames.size() - damagedCatalog.size());
    // Each message where a walk of one record at a time puts it: by the name it concerns.
    std::vector<std::string> databases;
    // Takes the word after "korvodump: " (11 characters), up to the next space.
    for (size_t at = dump.errors.find("korvodump: "); at != std::string::npos;
         at = dump.errors.find("korvodump: ", at + 1)) {
        databases.push_back(dump.errors.substr(at + 11, dump.errors.find(' ', at + 11) - at - 11));
    }
    // Merging the damaged numbers in order, catalog 100, files 1000, catalog 2100, files 3000,
    // files 4200, catalog 4600, catalog 8000 and files 9100, gives this sequence.
    EXPECT_EQ(databases, (std::vector<std::string>{"catalog", "files", "catalog", "files", "files", "catalog",
                                                   "catalog", "files"}))
        << dump.errors;
}

TEST_F(FixtureDump, FailuresEndWithTheirExitCodes) {
    // An unknown format exits 1 with the usage on standard error and nothing on standard output.
    const ProgramRun wrong = run({"--format", "xml"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.output, "");
    EXPECT_NE(wrong.errors.find("unknown format xml\nUsage: korvodump"), std::string::npos) << wrong.errors;
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--db"}, {"--db", "disks"}, {"-o", ""}, {"extra"}, {"-o"}}) {
        EXPECT_EQ(run(arguments).exitCode, 1) << arguments[0];
    }
    // -o followed by --help exits 0.
    EXPECT_EQ(run({"-o", "--help"}).exitCode, 0);

    // Each step adds to the directory and checks the exit code: 2 for an empty directory, 4 and 5
    // for the two config sizes, and 6 without a files database.
    EXPECT_EQ(run({}).exitCode, 2);
    toolstest::writeConfig(dir.path(), 1451);
    EXPECT_EQ(run({}).exitCode, 4);
    toolstest::writeConfig(dir.path(), 1452);
    EXPECT_EQ(run({"--db", "volume"}).exitCode, 5);
    EXPECT_EQ(run({}).exitCode, 6); // no files database

    toolstest::writeConfig(dir.path());
    toolstest::writeFilesDatabase(dir.path(), {{"", "A", toolstest::packedFileInfo(1, 1, 1, 1, 1)}});
    // The default dump needs the catalog for the volumes, and exits 6 without it; the raw dump of
    // the files database succeeds.
    EXPECT_EQ(run({}).exitCode, 6); // no catalog database for the volumes
    EXPECT_EQ(run({"--raw"}).exitCode, 0);
    toolstest::CatalogFixture{{}, {}, "bbscatfn"}.write(dir.path());
    // This catalog lacks the bbscatfn index, and the run exits 7 with the message below.
    const ProgramRun noIndex = run({});
    EXPECT_EQ(noIndex.exitCode, 7);
    EXPECT_EQ(noIndex.errors,
              "korvodump: the catalog database has no index \"bbscatfn\": Unknown index name\n");
    // A default catalog, so that the runs below reach the -o checks.
    toolstest::CatalogFixture{}.write(dir.path());

    // Never over a file of the catalog, under any spelling.
    for (const char* name : {"korvo.cfg", "FILES.DB", "./catalog.idx"}) {
        const ProgramRun refused = run({"-o", name});
        EXPECT_EQ(refused.exitCode, 8) << name;
        EXPECT_EQ(refused.errors,
                  std::string("korvodump: ") + name + " is a file of the catalog: not overwritten\n");
    }
    // korvo.cfg keeps its full size after the refusals.
    EXPECT_EQ(readFile(dir.file("korvo.cfg")).size(), configSize);

    // -o replaces the file only with a complete dump, and leaves no other file behind.
    writeFile(dir.file("out.jsonl"), "old");
    // An output path in a directory that does not exist exits 8.
    EXPECT_EQ(run({"-o", "missing/out.jsonl"}).exitCode, 8);
    const ProgramRun written = run({"-o", "out.jsonl"});
    EXPECT_EQ(written.exitCode, 0) << written.errors;
    EXPECT_EQ(written.output, "");
    EXPECT_EQ(jsonLines(readFile(dir.file("out.jsonl"))).size(), 1u);
    // With a 10-byte file size limit the write fails and exits 8, and out.jsonl still holds the
    // one line of the previous run.
    const ProgramRun full = runProgram(KORVODUMP_PATH, {"-o", "out.jsonl"}, dir.path(), {.fileSize = 10});
    EXPECT_EQ(full.exitCode, 8);
    EXPECT_EQ(jsonLines(readFile(dir.file("out.jsonl"))).size(), 1u);
    // Only the catalog's files and out.jsonl remain: no other file is left behind.
    EXPECT_EQ(directoryNames(dir.path()),
              (std::vector<std::string>{"catalog.db", "catalog.idx", "fileidx.db", "fileidx.idx", "files.db",
                                        "files.idx", "korvo.cfg", "out.jsonl", "volumes.db", "volumes.idx"}));
}

} // namespace
