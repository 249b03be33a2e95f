// Both exports on a catalog copied from a DOS disk: the configuration, the directory and every
// database file are spelled in upper case on disk, while korvo.cfg spells them in lower case.
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/tools/catalog_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using toolstest::CatalogFixture;
using toolstest::packedFileInfo;
using toolstest::packedVolumeInfo;

// Renames every file of directory to its name in capitals.
void upperCaseNames(const std::string& directory) {
    for (const std::string& name : directoryNames(directory)) {
        std::string upper = name;
        for (char& c : upper) {
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        std::filesystem::rename(directory + "/" + name, directory + "/" + upper);
    }
}

TEST(LetterCase, ExportsFindUpperCaseFilesUnderLowerCaseNames) {
    TempDir dir;
    const std::string disk = dir.file("DOSDISK");
    std::filesystem::create_directory(disk);
    toolstest::writeFilesDatabase(disk, {{"ok", "FOO", packedFileInfo(15, 1, 11, 10, 1234)}});
    CatalogFixture{{{"VOL1", "123", packedVolumeInfo(5000, 1)}},
                   {{"FOO", "VOL1", packedFileInfo(15, 1, 11, 10, 1234)}},
                   ""}
        .write(disk);
    upperCaseNames(disk);

    CatalogConfig config;
    for (const ConfigField field : {configField::filesDir, configField::catalogDir}) {
        setConfigText(config, field, dir.path() + "/dosdisk");
    }
    setConfigText(config, configField::filesDbName, "files");
    setConfigText(config, configField::catalogDbName, "catalog");
    setConfigText(config, configField::volumeDbName, "volumes");
    setConfigText(config, configField::fileIndexDbName, "fileidx");
    writeFile(dir.file("KORVO.CFG"), std::string(config.bytes.begin(), config.bytes.end()));

    const ProgramRun pcb = runProgram(KOR2PCB_PATH, {"LIST.TXT"}, dir.path());
    EXPECT_EQ(pcb.exitCode, 0) << pcb.output;
    EXPECT_EQ(readFile(dir.file("LIST.TXT")), "FOO.ZIP          1234  11-15-90  Ok\r\n");

    const ProgramRun cbl = runProgram(KOR2CBL_PATH, {"LIST.CBL"}, dir.path());
    EXPECT_EQ(cbl.output, "Exit 0\n");
    const std::string list = readFile(dir.file("LIST.CBL"));
    ASSERT_EQ(list.size(), 18u + 2 * 31);
    EXPECT_EQ(list.substr(18 + 18, 4), "VOL1");
    EXPECT_EQ(list.substr(18 + 31 + 18, 4), std::string("FOO\0", 4));

    // The databases were only read: every name on disk is still in capitals.
    EXPECT_EQ(directoryNames(disk),
              (std::vector<std::string>{"CATALOG.DB", "CATALOG.IDX", "FILEIDX.DB", "FILEIDX.IDX", "FILES.DB",
                                        "FILES.IDX", "VOLUMES.DB", "VOLUMES.IDX"}));
}

} // namespace
