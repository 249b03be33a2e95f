// A repair cut short at every file call it makes, by a power loss (whatever was not yet durable is
// undone) or by a failing call: afterwards the catalog is either as it was before the repair or
// repaired, never worse, and the next run repairs it completely. The checks read the databases and
// compare bytes; they never take a program's word for it.
#include "engine/isam/isam.h"
#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tooltest::RecordValues;

// Every fault point; the sanitizer build, many times slower, takes every third.
#ifdef KORVOCHK_FAULT_STRIDE
constexpr uint64_t faultStride = KORVOCHK_FAULT_STRIDE;
#else
constexpr uint64_t faultStride = 1;
#endif

// Every file of the catalog's directories, by name relative to the catalog.
std::map<std::string, std::string> catalogFiles(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), directory).string()] =
                readFile(entry.path().string());
        }
    }
    return files;
}

void restore(const std::string& directory, const std::map<std::string, std::string>& files) {
    for (const auto& entry : catalogFiles(directory)) {
        if (files.count(entry.first) == 0) {
            std::filesystem::remove(directory + "/" + entry.first);
        }
    }
    for (const auto& [name, bytes] : files) {
        writeFile(directory + "/" + name, bytes);
    }
}

// Runs korvochk with the fault layer armed by settings (none when empty).
ProgramRun korvochk(const std::string& directory, const std::vector<std::string>& arguments,
                    const std::string& faults = "") {
    isamcloseall();
    if (!faults.empty()) {
        setenv("KORVO_FAULTS", faults.c_str(), 1);
    }
    ProgramRun run = runProgram(KORVOCHK_PATH, arguments, directory);
    unsetenv("KORVO_FAULTS");
    return run;
}

// The number of calls of one kind in a count file of the fault layer (lines "KIND N").
uint64_t countedCalls(const std::string& countFile, const std::string& call) {
    std::istringstream counts(readFile(countFile));
    std::string kind;
    uint64_t count = 0;
    while (counts >> kind >> count) {
        if (kind == call) {
            return count;
        }
    }
    return 0;
}

// Where the faults of one test go: a fault of the layer at every call of one kind.
struct FaultPoints {
    const char* name;
    const char* fault; // as KORVO_FAULTS spells it
    const char* call;
};

class KorvochkInterruptedTest : public ::testing::TestWithParam<FaultPoints> {
  protected:
    void SetUp() override {
        SampleOptions options;
        options.files = 30;
        options.volumes = 3;
        options.deletedPercent = 20;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(dir_.path(), options, summary, error)) << error;
        records_ = tooltest::readRecords(dir_.file("FILES/BBSFILES"), "Physical Index");
        isamcloseall();
        // The lost index file of the files database: the repair rebuilds that database alone.
        std::filesystem::remove(dir_.file("FILES/BBSFILES.IDX"));
        damaged_ = catalogFiles(dir_.path());
    }

    void TearDown() override { isamcloseall(); }

    // The files database holds every record, in its order, and the whole catalog verifies.
    void expectRepaired(const std::string& label) {
        EXPECT_EQ(tooltest::readRecords(dir_.file("FILES/BBSFILES"), "bbsfiles").size(), records_.size())
            << label;
        EXPECT_EQ(tooltest::readRecords(dir_.file("FILES/BBSFILES"), "Physical Index"), records_) << label;
        isamcloseall();
        const ProgramRun check = korvochk(dir_.path(), {"-q"});
        EXPECT_EQ(check.exitCode, 0) << label << ": " << check.output;
    }

    TempDir dir_;
    std::vector<RecordValues> records_;
    std::map<std::string, std::string> damaged_;
};

TEST_P(KorvochkInterruptedTest, CatalogIsAsBeforeOrRepaired) {
    const FaultPoints& points = GetParam();
    // The repair first checks the catalog as a run without -r does, with the same calls, all of which
    // only read: the faults go to the calls after them.
    const std::string countFile = dir_.file("counts");
    ProgramRun run = korvochk(dir_.path(), {"-q"}, "count=" + countFile);
    ASSERT_EQ(run.exitCode, 1) << run.output;
    const uint64_t checkCalls = countedCalls(countFile, points.call);
    run = korvochk(dir_.path(), {"-r", "-q"}, "count=" + countFile);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const uint64_t calls = countedCalls(countFile, points.call);
    ASSERT_GT(calls, checkCalls);
    std::filesystem::remove(countFile);
    const std::map<std::string, std::string> repaired = catalogFiles(dir_.path());

    for (uint64_t at = checkCalls + 1; at <= calls; at += faultStride) {
        const std::string faults =
            std::string("fault=") + points.fault + ",call=" + points.call + ",at=" + std::to_string(at);
        const std::string& label = faults;
        restore(dir_.path(), damaged_);
        run = korvochk(dir_.path(), {"-r", "-q"}, faults);
        ASSERT_NE(run.exitCode, 125) << run.errors;

        // What the interrupted run left, once the next run has recovered it: the damaged files as they
        // were (with at most a kept copy of them beside), or the repaired database.
        const ProgramRun check = korvochk(dir_.path(), {"-q"});
        std::map<std::string, std::string> now = catalogFiles(dir_.path());
        if (check.exitCode == 1) {
            // A line of the recovery may come first.
            EXPECT_TRUE(
                check.output.ends_with("FILES\\BBSFILES.IDX: index file is missing\n1 problems found\n"))
                << label << ": " << check.output;
            for (const auto& [name, bytes] : damaged_) {
                EXPECT_TRUE(now[name] == bytes) << label << ": " << name << " differs";
            }
        } else {
            EXPECT_EQ(check.exitCode, 0) << label << ": " << check.output;
            EXPECT_TRUE(now["FILES/BBSFILES.DB"] == repaired.at("FILES/BBSFILES.DB")) << label;
            EXPECT_TRUE(now["FILES/BBSFILES.IDX"] == repaired.at("FILES/BBSFILES.IDX")) << label;
        }
        // A kept file is always a whole copy of the damaged one; a repaired database has kept it.
        if (check.exitCode == 0 || now.count("FILES/BBSFILES.DB.BAD1") != 0) {
            EXPECT_TRUE(now["FILES/BBSFILES.DB.BAD1"] == damaged_.at("FILES/BBSFILES.DB")) << label;
        }

        // And a repair then mends it.
        if (check.exitCode == 1) {
            run = korvochk(dir_.path(), {"-r", "-q"});
            EXPECT_EQ(run.exitCode, 0) << label << ": " << run.output;
        }
        expectRepaired(label);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// A power loss at every call of the run; a failure and a crash right after at every call that creates,
// syncs, renames or deletes a file, where the durable state changes; a failure of every read, so that
// no database is rebuilt from a data file read only in part.
const FaultPoints faultPoints[] = {
    {"PowerLoss", "power-loss", "any"},
    {"FailedRead", "fail", "read"},
    {"FailedCreate", "fail", "create"},
    {"FailedSync", "fail", "sync"},
    {"FailedSyncDir", "fail", "syncdir"},
    {"FailedRename", "fail", "rename"},
    {"FailedUnlink", "fail", "unlink"},
    {"CrashAfterSync", "crash-after", "sync"},
    {"CrashAfterSyncDir", "crash-after", "syncdir"},
    {"CrashAfterRename", "crash-after", "rename"},
    {"CrashAfterUnlink", "crash-after", "unlink"},
};

INSTANTIATE_TEST_SUITE_P(Faults, KorvochkInterruptedTest, ::testing::ValuesIn(faultPoints),
                         [](const ::testing::TestParamInfo<FaultPoints>& info) { return info.param.name; });

} // namespace
