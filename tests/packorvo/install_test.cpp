// The installation of a complete copy in the place of a database, and its recovery from every state
// an interruption can leave, built file by file.
#include "engine/isam/isam.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tools/common/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

// The files of a database "X" and its copy "T" in one directory, by the names the test gives them.
const std::map<std::string, std::string> oldFiles{{"X.DB", "old data"}, {"X.IDX", "old index"}};
const std::map<std::string, std::string> copyFiles{{"T.DB", "new data, longer"}, {"T.IDX", "new index"}};

class Install : public ::testing::Test {
  protected:
    std::string at(const std::string& name) const { return dir_.file(name); }

    std::string normalised(const std::string& name) const {
        char buffer[78];
        EXPECT_NE(isamdbname(at(name).c_str(), buffer, sizeof buffer), nullptr);
        return buffer;
    }

    // The marker as the installation writes it for the copy files above, naming the database by its
    // file name; an earlier build's marker named it by its full normalised name.
    static std::string marker(const std::string& head = "KORVO INSTALL 2", const std::string& name = "X.DB") {
        return head + "\n" + name + "\n" + std::to_string(copyFiles.at("T.DB").size()) + "\n" +
               std::to_string(copyFiles.at("T.IDX").size()) + "\nEND\n";
    }

    void write(const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files) {
            writeFile(at(name), bytes);
        }
    }

    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : directoryNames(dir_.path())) {
            files[name] = readFile(at(name));
        }
        return files;
    }

    TempDir dir_;
};

TEST_F(Install, PutsTheCopyInPlaceAndLeavesNothingElse) {
    write(oldFiles);
    write(copyFiles);
    EXPECT_EQ(installCopy(at("T").c_str(), at("X").c_str()), InstallResult::installed);
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"X.DB", copyFiles.at("T.DB")},
                                                              {"X.IDX", copyFiles.at("T.IDX")}}));
    std::string database;
    EXPECT_EQ(installRecover(at("T").c_str(), database), InstallRecovery::nothing);
    EXPECT_EQ(database, "");
}

// Every state between the steps of an installation, and what the recovery makes of it.
TEST_F(Install, RecoversEveryStateAnInterruptionLeaves) {
    const std::map<std::string, std::string> installed{{"X.DB", copyFiles.at("T.DB")},
                                                       {"X.IDX", copyFiles.at("T.IDX")}};
    std::map<std::string, std::string> all = oldFiles;
    all.insert(copyFiles.begin(), copyFiles.end());
    const std::string complete = marker();
    const std::string torn = complete.substr(0, complete.size() - 2);
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        InstallRecovery outcome;
        std::map<std::string, std::string> after; // empty: the files as they were
        bool namesDatabase;
    };
    auto with = [](std::map<std::string, std::string> files, const std::string& marker) {
        files["T.RDY"] = marker;
        return files;
    };
    const Case cases[] = {
        {"nothing", oldFiles, InstallRecovery::nothing, {}, false},
        {"copy without marker", all, InstallRecovery::unmarkedCopy, {}, false},
        {"copy with a torn marker", with(all, torn), InstallRecovery::unmarkedCopy, {}, false},
        {"marker written", with(all, complete), InstallRecovery::rolledBack, oldFiles, true},
        {"old data deleted",
         with({{"X.IDX", "old index"}, {"T.DB", copyFiles.at("T.DB")}, {"T.IDX", copyFiles.at("T.IDX")}},
              complete),
         InstallRecovery::rolledForward, installed, true},
        {"old files deleted", with(copyFiles, complete), InstallRecovery::rolledForward, installed, true},
        {"data renamed", with({{"X.DB", copyFiles.at("T.DB")}, {"T.IDX", copyFiles.at("T.IDX")}}, complete),
         InstallRecovery::rolledForward, installed, true},
        {"data renamed, old index left",
         with({{"X.DB", copyFiles.at("T.DB")}, {"X.IDX", "old index"}, {"T.IDX", copyFiles.at("T.IDX")}},
              complete),
         InstallRecovery::rolledForward, installed, true},
        {"both renamed", with(installed, complete), InstallRecovery::rolledForward, installed, true},
        {"copy of another size",
         with({{"T.DB", copyFiles.at("T.DB") + "?"}, {"T.IDX", copyFiles.at("T.IDX")}}, complete),
         InstallRecovery::failed,
         {},
         true},
        {"neither copy nor database complete",
         with({{"X.DB", "old data"}}, complete),
         InstallRecovery::failed,
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : directoryNames(dir_.path())) {
            std::filesystem::remove(at(name));
        }
        write(c.files);
        std::string database;
        EXPECT_EQ(installRecover(at("T").c_str(), database), c.outcome);
        EXPECT_EQ(database, c.namesDatabase ? normalised("X") : "");
        EXPECT_EQ(contents(), c.after.empty() ? c.files : c.after);
    }
}

// A marker names a database beside its copy: one of the current format by its file name, one of an
// earlier build by its full name in the marker's own directory. A marker naming anything else (an
// earlier build's marker in a catalog moved since, a name with a directory) is refused: nothing is
// done, and the database it names is reported.
TEST_F(Install, MarkerNamingADatabaseElsewhereIsRefused) {
    const std::map<std::string, std::string> installed{{"X.DB", copyFiles.at("T.DB")},
                                                       {"X.IDX", copyFiles.at("T.IDX")}};
    const std::string elsewhere = "C:\\ELSEWHERE\\X.DB";
    const struct {
        const char* name;
        std::string marker;
        InstallRecovery outcome;
        std::string database;
    } cases[] = {
        {"file name", marker(), InstallRecovery::rolledForward, normalised("X")},
        {"earlier build, in place", marker("KORVO INSTALL 1", normalised("X")),
         InstallRecovery::rolledForward, normalised("X")},
        {"earlier build, moved", marker("KORVO INSTALL 1", elsewhere), InstallRecovery::refused, elsewhere},
        {"parent directory", marker("KORVO INSTALL 2", "..\\X.DB"), InstallRecovery::refused, "..\\X.DB"},
        {"full name", marker("KORVO INSTALL 2", normalised("X")), InstallRecovery::refused, normalised("X")},
        {"slash", marker("KORVO INSTALL 2", "SUB/X.DB"), InstallRecovery::refused, "SUB/X.DB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : directoryNames(dir_.path())) {
            std::filesystem::remove(at(name));
        }
        write(copyFiles);
        writeFile(at("T.RDY"), c.marker);
        const auto found = contents();
        std::string database;
        EXPECT_EQ(installRecover(at("T").c_str(), database), c.outcome);
        EXPECT_EQ(database, c.database);
        EXPECT_EQ(contents(), c.outcome == InstallRecovery::refused ? found : installed);
    }
}

// A copy without its marker is deleted only when asked, the marker first.
TEST_F(Install, DiscardDeletesTheCopyAndItsMarker) {
    write(oldFiles);
    write(copyFiles);
    writeFile(at("T.RDY"), "KORVO INSTALL 1\n");
    EXPECT_TRUE(installDiscard(at("T").c_str()));
    EXPECT_EQ(contents(), oldFiles);
    EXPECT_TRUE(installDiscard(at("T").c_str()));
}

} // namespace
