// KOR2PCB run as a program on catalogs written in their file formats.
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

using toolstest::FileRecord;
using toolstest::packedFileInfo;

const std::string usageLines =
    "Syntax: KOR2PCB filename [-c]\n-c is an option to output the PCBoard | continuation\n";
const std::string listHeader = "Creating LIST.TXT\nNumber of filenames\n";

std::string words(int count, const std::string& word) {
    std::string text = word;
    for (int i = 1; i < count; ++i) {
        text += " " + word;
    }
    return text;
}

class Kor2pcb : public ::testing::Test {
  protected:
    // Runs the program and checks standard error, the final count aside, against errors.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& errors = "") {
        ProgramRun result = runProgram(KOR2PCB_PATH, arguments, dir.path());
        EXPECT_EQ(withoutFinalCount(result.errors), errors);
        return result;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    TempDir dir;
};

// The usage lines on standard output, and what is wrong in one line on standard error.
TEST_F(Kor2pcb, WrongCommandLinePrintsTheUsageLinesAndNothingElse) {
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"LIST.TXT", "-x"}, {"LIST.TXT", "c"}, {"LIST.TXT", "-cc"}, {"LIST.TXT", "-c", "more"},
    };
    for (const auto& arguments : commandLines) {
        const ProgramRun result = runProgram(KOR2PCB_PATH, arguments, dir.path());
        EXPECT_EQ(result.exitCode, 1) << arguments.size();
        EXPECT_EQ(result.output, usageLines) << arguments.size();
        EXPECT_EQ(result.errors.rfind("kor2pcb: ", 0), 0u) << result.errors;
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    }
    EXPECT_TRUE(directoryNames(dir.path()).empty());
}

TEST_F(Kor2pcb, ConfigurationFailuresEndWithTheirExitLines) {
    const ProgramRun missing = run({"LIST.TXT", "-C"}, "kor2pcb: korvo.cfg: No such file or directory\n");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.output, "\nExit code 1\n");

    for (const size_t size : {size_t{0}, size_t{1451}}) {
        toolstest::writeConfig(dir.path(), size);
        const ProgramRun result = run({"LIST.TXT"}, "kor2pcb: korvo.cfg: shorter than part 1 (1452 bytes)\n");
        EXPECT_EQ(result.exitCode, 3) << size;
        EXPECT_EQ(result.output, "\nExit code 3\n") << size;
    }
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"korvo.cfg"});
}

TEST_F(Kor2pcb, MissingDatabaseOrIndex) {
    toolstest::writeConfig(dir.path());
    const ProgramRun noDatabase =
        run({"LIST.TXT"}, "kor2pcb: " + dir.path() + "\\FILES.DB: No such file or directory\n");
    EXPECT_EQ(noDatabase.exitCode, 7);
    EXPECT_EQ(noDatabase.output, "\nExit code 7\n");

    toolstest::writeFilesDatabase(dir.path(), {{"ok", "FOO", packedFileInfo(15, 1, 11, 10, 1234)}},
                                  {{"bbsfile", 1, {1}}});
    const ProgramRun otherIndex = run({"LIST.TXT"});
    EXPECT_EQ(otherIndex.exitCode, 8);
    EXPECT_EQ(otherIndex.output, "\nExit code 8\n");

    // Without its index file the database has the "Physical Index" alone.
    std::filesystem::remove(file("files.idx"));
    const ProgramRun noIndexFile =
        run({"LIST.TXT"}, "kor2pcb: " + dir.path() + "\\FILES.IDX: No such file or directory\n");
    EXPECT_EQ(noIndexFile.exitCode, 8);
    EXPECT_EQ(noIndexFile.output, "\nExit code 8\n");
    EXPECT_FALSE(std::filesystem::exists(file("LIST.TXT")));
}

// Five files, stored out of name order: a one-word description, a name of type code 0, a size that
// widens the head and a description that wraps, a word too long for a line, and no description.
const std::vector<FileRecord> fiveFiles = {
    {"ok", "FOO", packedFileInfo(15, 1, 11, 10, 1234)},
    {"read me  first", "README.1ST", packedFileInfo(1, 0, 2, 19, 0)},
    {"has a " + std::string(49, 'w') + " word", "BAD", packedFileInfo(3, 1, 4, 12, 77)},
    {words(12, "abcde"), "BAR", packedFileInfo(31, 10, 12, 20, 10000000)},
    {"", "EMPTY", packedFileInfo(9, 5, 7, 31, 42)},
};

// The list of fiveFiles in "bbsfiles" order with the continuation prefix given.
std::string fiveFilesList(const std::string& prefix) {
    return "BAR.TXT       10000000  12-31-00  Abcde " + words(6, "abcde") + "\r\n" + std::string(31, ' ') +
           prefix + words(5, "abcde") + "\r\n" +
           "EMPTY.EXE          42  07-09-11  \r\n"
           "FOO.ZIP          1234  11-15-90  Ok\r\n"
           "README.1ST          0  02-01-99  Read me first\r\n";
}

// The file left out for its 49-character word is named on standard error, and counted at the end.
const std::string leftOutLine =
    "kor2pcb: BAD.ZIP: left out: its description holds a word of 49 characters (at most 48 fit a line)\n";

TEST_F(Kor2pcb, WritesEveryFileInIndexOrder) {
    toolstest::writeConfig(dir.path());
    toolstest::writeFilesDatabase(dir.path(), fiveFiles);

    const ProgramRun plain = run({"LIST.TXT"}, leftOutLine);
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.output, listHeader);
    EXPECT_EQ(plain.errors, leftOutLine + "kor2pcb: 4 entries written, 1 left out\n");
    EXPECT_EQ(readFile(file("LIST.TXT")), fiveFilesList("  "));

    // An existing list is replaced, and nothing is left beside it.
    const ProgramRun bar = run({"LIST.TXT", "-c"}, leftOutLine);
    EXPECT_EQ(bar.exitCode, 0);
    EXPECT_EQ(bar.output, listHeader);
    EXPECT_EQ(readFile(file("LIST.TXT")), fiveFilesList("| "));
    EXPECT_EQ(directoryNames(dir.path()),
              (std::vector<std::string>{"LIST.TXT", "files.db", "files.idx", "korvo.cfg"}));
}

TEST_F(Kor2pcb, ReadsOnlyPartOneOfTheConfiguration) {
    toolstest::writeConfig(dir.path(), configPart1Size);
    toolstest::writeFilesDatabase(dir.path(), {{"ok", "FOO", packedFileInfo(15, 1, 11, 10, 1234)}});
    const ProgramRun result = run({"LIST.TXT"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errors, "kor2pcb: 1 entries written, 0 left out\n");
    EXPECT_EQ(readFile(file("LIST.TXT")), "FOO.ZIP          1234  11-15-90  Ok\r\n");
}

TEST_F(Kor2pcb, EmptyFilesDatabaseLeavesAnExistingListAlone) {
    toolstest::writeConfig(dir.path());
    toolstest::writeFilesDatabase(dir.path(), {});
    writeFile(file("LIST.TXT"), "old list");
    const ProgramRun result = run({"LIST.TXT"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(readFile(file("LIST.TXT")), "old list");
}

// Keys typed ahead, before the program started, do not stop it: the list is complete.
TEST_F(Kor2pcb, KeysTypedBeforeTheStartAreDropped) {
    toolstest::writeConfig(dir.path());
    toolstest::writeFilesDatabase(dir.path(), fiveFiles);
    writeFile(file("LIST.TXT"), "old list");
    const ProgramRun result = runProgram(KOR2PCB_PATH, {"LIST.TXT"}, dir.path(), {.keys = "x\n"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, listHeader);
    EXPECT_EQ(withoutFinalCount(result.errors), leftOutLine);
    EXPECT_EQ(readFile(file("LIST.TXT")), fiveFilesList("  "));
}

TEST_F(Kor2pcb, ListFileThatCannotBeCreated) {
    toolstest::writeConfig(dir.path());
    toolstest::writeFilesDatabase(dir.path(), fiveFiles);
    const ProgramRun result = run({"NODIR/LIST.TXT"}, "kor2pcb: NODIR/LIST.TXT: No such file or directory\n");
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.output, "\nExit code 5\n");
}

// A full device fails every write: a short list fails only when the close writes it out, a long one
// already while entries are written. Either is a failed list, never a complete one.
TEST_F(Kor2pcb, WriteFailuresEndWithCodeSix) {
    toolstest::writeConfig(dir.path());
    for (const int fileCount : {1, 300}) {
        std::vector<FileRecord> files;
        for (int i = 0; i < fileCount; ++i) {
            files.push_back(
                {"a description of some length", "F" + std::to_string(i), packedFileInfo(1, 1, 1, 1, 1)});
        }
        toolstest::writeFilesDatabase(dir.path(), files);
        // A device is written straight: it cannot be replaced.
        const ProgramRun result = run({"/dev/full"}, "kor2pcb: /dev/full: No space left on device\n");
        EXPECT_EQ(result.exitCode, 6) << fileCount;
        EXPECT_EQ(result.output, "Creating /dev/full\nNumber of filenames\n\nExit code 6\n") << fileCount;
    }
}

// An index entry that points past the end of the data file stops the list with the engine's message,
// on standard error with the database's name; the old list stays as it was.
TEST_F(Kor2pcb, UnreadableRecordEndsWithCodeTen) {
    toolstest::writeConfig(dir.path());
    isamtest::DatabaseFixture files{
        {"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES"},
        {isamtest::record({"ok", "FOO", packedFileInfo(15, 1, 11, 10, 1234), ""})},
        {{"bbsfiles", 1, {1}}},
        {{std::string("\x01ZZZ\0", 5), 99999}}};
    files.write(file("files"));
    writeFile(file("LIST.TXT"), "old list");
    // Standard error names the database too, for a run whose standard output goes nowhere.
    const ProgramRun result =
        run({"LIST.TXT"}, "kor2pcb: " + dir.path() + "\\FILES.DB: Error reading or writing file\n");
    EXPECT_EQ(result.exitCode, 10);
    EXPECT_EQ(result.output, listHeader + "Error reading or writing file\n\nExit code 10\n");
    EXPECT_EQ(readFile(file("LIST.TXT")), "old list");
    EXPECT_EQ(directoryNames(dir.path()),
              (std::vector<std::string>{"LIST.TXT", "files.db", "files.idx", "korvo.cfg"}));
}

// Records that lack fields, and a FileInfo that decodes to more bytes than its area holds, give empty
// names and zero values.
TEST_F(Kor2pcb, ShortAndMalformedRecords) {
    toolstest::writeConfig(dir.path());
    isamtest::DatabaseFixture files{
        {"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES"},
        {isamtest::record({"big", "BIG", "\x80\x7F\x80\x7F\x01"}), isamtest::record({"only a description"})},
        {{"bbsfiles", 1, {1}}},
        {}};
    files.write(file("files"));
    const ProgramRun result = run({"LIST.TXT"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(file("LIST.TXT")), std::string(20, ' ') + "0  00-00-80  Only a description\r\n" +
                                              "BIG                 0  00-00-80  Big\r\n");
}

} // namespace
