// Crash tests of the category run as one transaction: the crash-test driver puts korvocmd under every
// fault at every file call it makes (its journal's included), then another program is started on
// the catalog. Whatever the fault, korvo.cfg and every database file are then byte for byte as before
// the run or as after a run without faults, no journal is left, and a run that reports success has
// changed the catalog.
#include "tests/support/crashtest.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string restoredLine =
    "korvo.jnl: the catalog was restored to its state before an interrupted run\n";
const std::string commands = "MOVE MUSIC BEFORE UTILS\nSWAP GAMES WITH COMMS\nDELETE HAMRADIO\n";

// korvo.cfg and every database file of a catalog directory, by path inside it.
std::map<std::string, std::string> catalogFiles(const std::string& directory) {
    std::map<std::string, std::string> files{{"korvo.cfg", readFile(directory + "/korvo.cfg")}};
    for (const char* folder : {"FILES", "CATALOG"}) {
        for (const std::string& name : directoryNames(directory + "/" + folder)) {
            files[std::string(folder) + "/" + name] = readFile(directory + "/" + folder + "/" + name);
        }
    }
    return files;
}

// One count of the lines that KORVO_FAULTS=count=PATH writes ("any N", "open N", ...).
uint64_t faultCountOf(const std::string& counts, const std::string& kind) {
    std::istringstream lines(counts);
    std::string name;
    uint64_t count = 0;
    while (lines >> name >> count) {
        if (name == kind) {
            return count;
        }
    }
    return 0;
}

class KorvocmdJournalCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        const ProgramRun made = runProgram(
            MKCATALOG_PATH, {"c", "--files", "120", "--volumes", "4", "--seed", "3"}, work_.path());
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        catalog_ = work_.file("c");
        writeFile(catalog_ + "/korvo.cmd", commands);
        before_ = catalogFiles(catalog_);

        TempDir clean;
        copyCatalog(catalog_, clean.path());
        const ProgramRun run = runProgram(KORVOCMD_PATH, {}, clean.path());
        ASSERT_EQ(run.exitCode, 1) << run.output;
        after_ = catalogFiles(clean.path());
        ASSERT_NE(after_, before_);
    }

    // Starts another program on the catalog in directory, as a sysop would next: it restores the
    // catalog from a hot journal and says so, then does its work. Returns where the catalog stands:
    // "before", "after" or "damaged".
    std::string startNextProgram(const std::string& directory, uint64_t round) {
        // A journal whose header never reached the disk whole is removed without a word.
        const bool hot = readFile(directory + "/korvo.jnl").starts_with("KORVOJNL");
        const ProgramRun next = round % 2 == 0 ? runProgram(KOR2PCB_PATH, {"list.txt"}, directory)
                                               : runProgram(KOR2CBL_PATH, {"list.cbl"}, directory);
        EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
        EXPECT_EQ(withoutFinalCount(next.errors), hot ? restoredLine : "");
        EXPECT_FALSE(fs::exists(directory + "/korvo.jnl"));
        EXPECT_FALSE(fs::exists(directory + "/korvo.cfg.new"));
        const auto files = catalogFiles(directory);
        return files == before_ ? "before" : files == after_ ? "after" : "damaged";
    }

    TempDir work_;
    std::string catalog_;
    std::map<std::string, std::string> before_;
    std::map<std::string, std::string> after_;
};

// Every fault at every call: failures (EIO once or from then on, ENOSPC from then on), short writes,
// crashes before and after the call, and power losses that drop everything not yet synced or a
// random part of it.
TEST_F(KorvocmdJournalCrash, EveryFaultAtEveryCallLeavesTheCatalogBeforeOrAfter) {
    CrashTest test{.program = KORVOCMD_PATH, .arguments = {}, .catalog = catalog_};
    test.faults.push_back({"fail-eio-on", {.action = FaultAction::fail, .error = EIO, .repeat = true}});
    std::map<std::string, int> outcomes;
    const CrashTally tally = runCrashTest(test, [&](const CrashRun& run) {
        const std::string state = startNextProgram(run.directory, run.at);
        EXPECT_NE(state, "damaged") << run.name() << ": " << run.run.output;
        const bool commandsFailed = run.run.exitCode == 1 && run.run.output.ends_with("Failed\n");
        std::string outcome = state;
        if (run.ended()) {
            outcome += ", ended";
        } else if (run.run.exitCode == 1 && !commandsFailed) {
            EXPECT_EQ(state, "after") << run.name() << ": success reported: " << run.run.output;
            outcome += ", success reported";
        } else {
            // Only a commit whose last directory sync failed changes the catalog and says so.
            if (state == "after") {
                EXPECT_EQ(run.run.exitCode, 255) << run.name() << ": " << run.run.output;
            }
            outcome += ", failure reported";
        }
        ++outcomes[outcome];
    });
    std::cout << tally.summary("korvocmd") << "\n";
    for (const auto& [outcome, count] : outcomes) {
        std::cout << "  " << outcome << ": " << count << "\n";
    }
}

// A playback that is itself cut short by a crash or a power loss at any of its calls is done again
// by the next program, with the same result. The journal names its files by their full paths, so
// every attempt runs in the same directory.
TEST_F(KorvocmdJournalCrash, InterruptedPlaybackIsPlayedBackAgain) {
    TempDir run;
    auto freshCopy = [&] {
        fs::remove_all(run.path());
        fs::create_directory(run.path());
        copyCatalog(catalog_, run.path());
    };
    // A crash late in the commit leaves a hot journal with records of every file changed.
    freshCopy();
    const std::string counts = work_.file("counts.txt");
    ASSERT_EQ(
        runProgram(KORVOCMD_PATH, {}, run.path(), {.environment = {"KORVO_FAULTS=count=" + counts}}).exitCode,
        1);
    const std::string lateWrite = "KORVO_FAULTS=fault=crash-before,call=write,at=" +
                                  std::to_string(faultCountOf(readFile(counts), "write") - 2);
    auto crashInCommit = [&] {
        freshCopy();
        runProgram(KORVOCMD_PATH, {}, run.path(), {.environment = {lateWrite}});
        ASSERT_TRUE(fs::exists(run.file("korvo.jnl")));
    };
    // The playback comes first in the program: its calls are those that a run on the catalog without
    // a journal does not make.
    freshCopy();
    ASSERT_EQ(
        runProgram(KOR2PCB_PATH, {"list.txt"}, run.path(), {.environment = {"KORVO_FAULTS=count=" + counts}})
            .exitCode,
        0);
    const uint64_t listing = faultCountOf(readFile(counts), "any");
    crashInCommit();
    ASSERT_EQ(
        runProgram(KOR2PCB_PATH, {"list.txt"}, run.path(), {.environment = {"KORVO_FAULTS=count=" + counts}})
            .exitCode,
        0);
    const uint64_t calls = faultCountOf(readFile(counts), "any") - listing;
    ASSERT_GT(calls, 10u);
    // Every call, as the driver does; every fifth (and the last) in the slower sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
    const uint64_t stride = 5;
#else
    const uint64_t stride = 1;
#endif
    for (const char* fault : {"fault=crash-before", "fault=power-loss"}) {
        for (uint64_t at = 1; at <= calls; at = at < calls && at + stride > calls ? calls : at + stride) {
            SCOPED_TRACE(std::string(fault) + " at call " + std::to_string(at));
            crashInCommit();
            runProgram(KOR2PCB_PATH, {"list.txt"}, run.path(),
                       {.environment = {std::string("KORVO_FAULTS=") + fault + ",at=" + std::to_string(at)}});
            EXPECT_EQ(startNextProgram(run.path(), at), "before");
            if (HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
