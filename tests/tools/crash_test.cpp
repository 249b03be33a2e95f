// The exports under every fault point of their run: whatever fails, crashes or loses power, the
// catalog stays byte for byte as it was and verifies, and a run that exits with 0 wrote the whole
// list (a failure is never reported as success); any other exit says so with its message.
#include "tests/support/crashtest.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

struct Export {
    const char* program;
    const char* list;
    std::string message(int code) const {
        return std::string(program) == KOR2PCB_PATH ? "\nExit code " + std::to_string(code) + "\n"
                                                    : "Exit " + std::to_string(code) + "\n";
    }
};

class ExportCrashTest : public ::testing::TestWithParam<Export> {
  protected:
    static void SetUpTestSuite() {
        catalog_ = new TempDir;
        const ProgramRun made = runProgram(
            MKCATALOG_PATH, {"c", "--files", "30", "--volumes", "3", "--seed", "5"}, catalog_->path());
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }
    static void TearDownTestSuite() {
        delete catalog_;
        catalog_ = nullptr;
    }
    static TempDir* catalog_;
};

TempDir* ExportCrashTest::catalog_ = nullptr;

const std::string oldList = "the list of an earlier run\r\n";

// The names of the new lists that runs left beside the list ("LIST.TXT.<process id>.tmp").
std::vector<std::string> leftNewLists(const CatalogSnapshot& files, const std::string& list) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        if (name.starts_with(list + ".") && name.ends_with(".tmp")) {
            names.push_back(name);
        }
    }
    return names;
}

// The old list is kept byte for byte or replaced by the complete one, never by anything else; the new
// list a crash leaves beside it is removed by the next run.
TEST_P(ExportCrashTest, CatalogUnchangedAndNoFailureReportedAsSuccess) {
    const Export exporter = GetParam();
    const std::string catalog = catalog_->file("c");
    const CatalogSnapshot before = snapshotCatalog(catalog);
    ASSERT_EQ(verifyCatalog(catalog), "");
    const CrashTest test{.program = exporter.program,
                         .arguments = {exporter.list},
                         .catalog = catalog,
                         .prepare = [&](const std::string& directory) {
                             writeFile(directory + "/" + exporter.list, oldList);
                         }};

    // The list of an unarmed run, for the runs that claim success.
    std::string reference;
    {
        TempDir copy;
        copyCatalog(catalog, copy.path());
        ASSERT_EQ(runProgram(exporter.program, {exporter.list}, copy.path()).exitCode, 0);
        reference = readFile(copy.file(exporter.list));
        ASSERT_FALSE(reference.empty());
    }

    uint64_t changed = 0;
    uint64_t unreported = 0;
    uint64_t leftBehind = 0;
    const CrashTally tally = runCrashTest(test, [&](const CrashRun& run) {
        CatalogSnapshot after = snapshotCatalog(run.directory);
        const std::string list = after[exporter.list];
        after.erase(exporter.list);
        const std::vector<std::string> newLists = leftNewLists(after, exporter.list);
        for (const std::string& name : newLists) {
            after.erase(name);
        }
        const std::string difference = compareSnapshots(before, after);
        // The same bytes verify as the catalog before did; only a changed catalog needs the verifier's
        // word on how bad the change is.
        const std::string finding =
            difference.empty() ? "" : difference + "; verifier: " + verifyCatalog(run.directory);
        if (!finding.empty()) {
            ++changed;
            ADD_FAILURE() << run.name() << ": " << finding;
        }
        EXPECT_TRUE(list == oldList || list == reference)
            << run.name() << ": a list of " << list.size() << " bytes";
        // A run that ended, or met failures that let it delete nothing, may leave its new list; the
        // next run removes it and writes the list.
        if (!newLists.empty()) {
            ++leftBehind;
            const ProgramRun next = runProgram(exporter.program, {exporter.list}, run.directory);
            EXPECT_EQ(next.exitCode, 0) << run.name() << ": the next run";
            EXPECT_EQ(readFile(run.directory + "/" + exporter.list), reference) << run.name();
            EXPECT_TRUE(leftNewLists(snapshotCatalog(run.directory), exporter.list).empty()) << run.name();
        }
        if (run.ended()) {
            return;
        }
        if (run.run.exitCode == 0) {
            if (list != reference) {
                ++unreported;
                ADD_FAILURE() << run.name() << ": exit 0 with an incomplete list";
            }
        } else {
            EXPECT_NE(run.run.output.find(exporter.message(run.run.exitCode)), std::string::npos)
                << run.name() << ": exit " << run.run.exitCode << " without its message: " << run.run.output;
            EXPECT_NE(run.run.errors, "")
                << run.name() << ": exit " << run.run.exitCode << " without a reason";
        }
    });
    std::cout << tally.summary(exporter.program) << "; catalog changed " << changed
              << ", failures reported as success " << unreported << ", new lists left for the next run "
              << leftBehind << "\n";
    EXPECT_GT(tally.tried.at("short-write"), 0u);
}

// The table of the faults a sysop meets: a full disk at the list's first write, a sync that fails,
// a rename that fails. Each ends with the program's write failure, the old list byte for byte, no
// new file beside it, and a line that names the list and the reason.
TEST_P(ExportCrashTest, FailedWriteSyncOrRenameKeepsTheOldList) {
    const Export exporter = GetParam();
    const bool pcb = std::string(exporter.program) == KOR2PCB_PATH;
    struct Fault {
        const char* setting;
        const char* reason;
    };
    const Fault faults[] = {
        {"fault=fail,call=write,at=1,error=ENOSPC", "No space left on device"},
        {"fault=fail,call=sync,at=1", "Input/output error"},
        {"fault=fail,call=rename,at=1", "Input/output error"},
    };
    for (const Fault& fault : faults) {
        TempDir copy;
        copyCatalog(catalog_->file("c"), copy.path());
        writeFile(copy.file(exporter.list), oldList);
        const ProgramRun run = runProgram(exporter.program, {exporter.list}, copy.path(),
                                          {.environment = {std::string("KORVO_FAULTS=") + fault.setting}});
        const int code = pcb ? 6 : 25;
        EXPECT_EQ(run.exitCode, code) << fault.setting;
        EXPECT_NE(run.output.find(exporter.message(code)), std::string::npos) << fault.setting;
        EXPECT_EQ(run.errors,
                  std::string(pcb ? "kor2pcb: " : "kor2cbl: ") + exporter.list + ": " + fault.reason + "\n")
            << fault.setting;
        EXPECT_EQ(readFile(copy.file(exporter.list)), oldList) << fault.setting;
        EXPECT_TRUE(leftNewLists(snapshotCatalog(copy.path()), exporter.list).empty()) << fault.setting;
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportCrashTest,
                         ::testing::Values(Export{KOR2PCB_PATH, "LIST.TXT"},
                                           Export{KOR2CBL_PATH, "LIST.CBL"}),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "kor2pcb" : "kor2cbl");
                         });

} // namespace
