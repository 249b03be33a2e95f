// The exports under every fault point of their run: whatever fails, crashes or loses power, the
// catalog stays byte for byte as it was and verifies, and a run that exits with 0 wrote the whole
// list (a failure is never reported as success); any other exit says so with its message.
#include "tests/support/crashtest.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <iostream>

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

TEST_P(ExportCrashTest, CatalogUnchangedAndNoFailureReportedAsSuccess) {
    const Export exporter = GetParam();
    const std::string catalog = catalog_->file("c");
    const CatalogSnapshot before = snapshotCatalog(catalog);
    ASSERT_EQ(verifyCatalog(catalog), "");
    const CrashTest test{.program = exporter.program, .arguments = {exporter.list}, .catalog = catalog};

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
    const CrashTally tally = runCrashTest(test, [&](const CrashRun& run) {
        CatalogSnapshot after = snapshotCatalog(run.directory);
        after.erase(exporter.list);
        const std::string difference = compareSnapshots(before, after);
        // The same bytes verify as the catalog before did; only a changed catalog needs the verifier's
        // word on how bad the change is.
        const std::string finding =
            difference.empty() ? "" : difference + "; verifier: " + verifyCatalog(run.directory);
        if (!finding.empty()) {
            ++changed;
            ADD_FAILURE() << run.name() << ": " << finding;
        }
        if (run.ended()) {
            return;
        }
        if (run.run.exitCode == 0) {
            if (readFile(run.directory + "/" + exporter.list) != reference) {
                ++unreported;
                ADD_FAILURE() << run.name() << ": exit 0 with an incomplete list";
            }
        } else {
            EXPECT_NE(run.run.output.find(exporter.message(run.run.exitCode)), std::string::npos)
                << run.name() << ": exit " << run.run.exitCode << " without its message: " << run.run.output;
        }
    });
    std::cout << tally.summary(exporter.program) << "; catalog changed " << changed
              << ", failures reported as success " << unreported << "\n";
    EXPECT_GT(tally.tried.at("short-write"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportCrashTest,
                         ::testing::Values(Export{KOR2PCB_PATH, "LIST.TXT"},
                                           Export{KOR2CBL_PATH, "LIST.CBL"}),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "kor2pcb" : "kor2cbl");
                         });

} // namespace
