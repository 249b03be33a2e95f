// Crash tests of the category run: korvocmd meets a fault at every file call it makes (its journal's
// included), then another program is started on the catalog. Whatever the fault, korvo.cfg and every
// database file are then byte for byte as before the run or as after a run without faults, no
// journal is left, and a run that reports success has changed the catalog.
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

// Runs a program with KORVO_FAULTS set to the settings (none when empty).
ProgramRun runWithFaults(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::string& settings) {
    if (!settings.empty()) {
        setenv("KORVO_FAULTS", settings.c_str(), 1);
    }
    ProgramRun result = runProgram(program, arguments, directory);
    unsetenv("KORVO_FAULTS");
    return result;
}

// The counts of a run's file calls by kind, as KORVO_FAULTS=count=PATH writes them.
std::map<std::string, int> callCounts(const std::string& path) {
    std::map<std::string, int> counts;
    std::ifstream in(path);
    std::string kind;
    int count = 0;
    while (in >> kind >> count) {
        counts[kind] = count;
    }
    return counts;
}

class KorvocmdCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        SampleOptions options;
        options.files = 120;
        options.volumes = 4;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(origin_.path(), options, summary, error)) << error;
        writeFile(origin_.file("korvo.cmd"), commands);
        before_ = catalogFiles(origin_.path());

        TempDir clean;
        fs::copy(origin_.path(), clean.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const ProgramRun run =
            runWithFaults(KORVOCMD_PATH, {}, clean.path(), "count=" + clean.file("counts.txt"));
        ASSERT_EQ(run.exitCode, 1);
        after_ = catalogFiles(clean.path());
        ASSERT_NE(after_, before_);
        counts_ = callCounts(clean.file("counts.txt"));
        ASSERT_GT(counts_["any"], 50);
    }

    // A fresh copy of the catalog in the run directory.
    void freshCopy() {
        fs::remove_all(run_.path());
        fs::create_directory(run_.path());
        fs::copy(origin_.path(), run_.path(), fs::copy_options::recursive);
    }

    // Starts another program on the catalog, as a sysop would next: it restores the catalog from a hot
    // journal and says so, then does its work. Returns where the catalog stands: "before", "after" or
    // "damaged".
    std::string startNextProgram(int round) {
        // A journal whose header never reached the disk whole is removed without a word.
        const bool hot = readFile(run_.file("korvo.jnl")).starts_with("KORVOJNL");
        const ProgramRun next = round % 2 == 0 ? runProgram(KOR2PCB_PATH, {"list.txt"}, run_.path())
                                               : runProgram(KOR2CBL_PATH, {"list.cbl"}, run_.path());
        EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
        EXPECT_EQ(next.errors, hot ? restoredLine : "");
        EXPECT_FALSE(fs::exists(run_.file("korvo.jnl")));
        fs::remove(run_.file("list.txt"));
        fs::remove(run_.file("list.cbl"));
        const auto files = catalogFiles(run_.path());
        return files == before_ ? "before" : files == after_ ? "after" : "damaged";
    }

    TempDir origin_;
    TempDir run_;
    std::map<std::string, std::string> before_;
    std::map<std::string, std::string> after_;
    std::map<std::string, int> counts_;
};

// Every fault at every call: failures (EIO, ENOSPC, once or from then on), short writes, crashes
// before and after the call, and power losses that drop everything not yet synced or a random part
// of it.
TEST_F(KorvocmdCrash, EveryFaultAtEveryCallLeavesTheCatalogBeforeOrAfter) {
    struct Fault {
        const char* name;
        std::string settings;
        const char* kind; // the kind whose calls are numbered
    };
    const Fault faults[] = {
        {"EIO", "fault=fail,error=EIO", "any"},
        {"ENOSPC", "fault=fail,error=ENOSPC", "any"},
        {"EIO from then on", "fault=fail,error=EIO,repeat", "any"},
        {"short write", "fault=short,error=ENOSPC,call=write", "write"},
        {"crash before", "fault=crash-before", "any"},
        {"crash after", "fault=crash-after", "any"},
        {"power loss", "fault=power-loss", "any"},
        {"power loss, part kept", "fault=power-loss,seed=", "any"},
    };
    std::map<std::string, int> outcomes;
    int tried = 0;
    for (const Fault& fault : faults) {
        // A few calls past the clean run's last: a failure makes the rollback's calls reachable too.
        const int last = counts_.at(fault.kind) + 5;
        for (int at = 1; at <= last; ++at) {
            SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(at));
            freshCopy();
            std::string settings = fault.settings;
            if (settings.back() == '=') {
                settings += std::to_string(at);
            }
            const ProgramRun run =
                runWithFaults(KORVOCMD_PATH, {}, run_.path(), settings + ",at=" + std::to_string(at));
            const std::string state = startNextProgram(at);
            ++tried;
            EXPECT_NE(state, "damaged") << run.output;
            const bool killed = run.exitCode == -1 || run.exitCode == 137;
            const bool commandsFailed = run.output.ends_with("Failed\n") && run.exitCode == 1;
            std::string outcome = state;
            if (killed) {
                outcome += ", killed";
            } else if (run.exitCode == 1 && !commandsFailed) {
                EXPECT_EQ(state, "after") << "success reported: " << run.output;
                outcome += ", success reported";
            } else {
                // Only a commit whose last directory sync failed changes the catalog and says so.
                if (state == "after") {
                    EXPECT_EQ(run.exitCode, 255) << run.output;
                }
                outcome += ", failure reported";
            }
            ++outcomes[outcome];
            if (HasFailure()) {
                return;
            }
        }
    }
    std::cout << "korvocmd fault points tried: " << tried << "\n";
    for (const auto& [outcome, count] : outcomes) {
        std::cout << "  " << outcome << ": " << count << "\n";
    }
}

// A playback that is itself cut short by a crash or a power loss at any of its calls is done again
// by the next program, with the same result.
TEST_F(KorvocmdCrash, InterruptedPlaybackIsPlayedBackAgain) {
    // A crash late in the walk leaves a hot journal with records of every file.
    auto crashInWalk = [&] {
        freshCopy();
        const int at = counts_.at("write") - 2;
        runWithFaults(KORVOCMD_PATH, {}, run_.path(),
                      "fault=crash-before,call=write,at=" + std::to_string(at));
        ASSERT_TRUE(fs::exists(run_.file("korvo.jnl")));
    };
    // The playback comes first in the program: its calls are those that a run on the catalog without
    // a journal does not make.
    const std::string counted = origin_.file("counts.txt");
    freshCopy();
    ASSERT_EQ(runWithFaults(KOR2PCB_PATH, {"list.txt"}, run_.path(), "count=" + counted).exitCode, 0);
    const int listing = callCounts(counted).at("any");
    crashInWalk();
    ASSERT_EQ(runWithFaults(KOR2PCB_PATH, {"list.txt"}, run_.path(), "count=" + counted).exitCode, 0);
    const int calls = callCounts(counted).at("any") - listing;
    ASSERT_GT(calls, 10);
    for (const char* fault : {"fault=crash-before", "fault=power-loss"}) {
        for (int at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(fault) + " at call " + std::to_string(at));
            crashInWalk();
            runWithFaults(KOR2PCB_PATH, {"list.txt"}, run_.path(),
                          std::string(fault) + ",at=" + std::to_string(at));
            EXPECT_EQ(startNextProgram(at), "before");
            if (HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
