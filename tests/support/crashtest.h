// The crash-test driver: runs a built program under every fault point of its run on a copy of a
// catalog, and hands each outcome to a check the test supplies.
//
// A test names the program, its arguments and a catalog directory (a small one: every run copies it).
// The driver first runs the program unarmed and counts its file calls (platform/faults.h), then, for
// every fault kind and every call number N of its aim (1 to the count, with a stride in the sanitizer
// build), copies the catalog into a fresh temporary directory, runs the program there armed through
// KORVO_FAULTS with standard input from /dev/null, and calls the check with the outcome. The check
// looks at the files, never at the program's own word: compare snapshots, run verifyCatalog.
//
//     const CatalogSnapshot before = snapshotCatalog(catalog);
//     const CrashTally tally = runCrashTest(
//         {.program = KOR2PCB_PATH, .arguments = {"LIST.TXT"}, .catalog = catalog},
//         [&](const CrashRun& run) {
//             CatalogSnapshot after = snapshotCatalog(run.directory);
//             after.erase("LIST.TXT");
//             EXPECT_EQ(compareSnapshots(before, after), "") << run.name();
//             EXPECT_EQ(verifyCatalog(run.directory), "") << run.name();
//         });
//
// CrashTest::prepare adds what a run needs beside the catalog (a korvo.cmd, say) to each copy, before
// the counting run too; CrashTest::faults narrows the kinds (crashes and power losses only, say).
// Every run ends within two minutes (runProgram); a run that hangs fails the test.
#pragma once

#include "platform/faults.h"
#include "tests/support/program.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A kind of fault the driver tries at every N: the plan without its call number.
struct CrashFault {
    std::string name; // "fail-eio", "crash-before", ... for messages and tallies
    FaultPlan plan;
};

// Every kind: fail with EIO once, fail with ENOSPC from then on (a full disk), a short write with
// ENOSPC, a crash before and after the call, a power loss dropping everything unsynced, and a power
// loss keeping a seeded random part.
std::vector<CrashFault> everyFault();

// Only the kinds that end the process: the crashes and the power losses of everyFault.
std::vector<CrashFault> crashFaults();

// The KORVO_FAULTS value of a plan.
std::string faultSettings(const FaultPlan& plan);

struct CrashTest {
    std::string program;
    std::vector<std::string> arguments;
    std::string catalog; // copied for every run; never changed
    // Called with each fresh copy before the program runs in it (the counting run too).
    std::function<void(const std::string& directory)> prepare{};
    std::vector<CrashFault> faults = everyFault();
    // Every stride-th call number is tried (always the first and the last). 0 takes the default: 1,
    // or 5 in the sanitizer build; the environment variable KORVO_CRASH_STRIDE overrides it.
    uint64_t stride = 0;
    // Where the copies are made: /tmp when empty. A program that syncs runs much faster on a memory
    // file system (memoryDirectory()); the fault layer, not the disk, decides what a power loss keeps.
    std::string parent{};
};

// /dev/shm when it is a directory, else /tmp.
std::string memoryDirectory();

// One armed run, as the check sees it.
struct CrashRun {
    const CrashFault& fault;
    uint64_t at;           // the call number that met the fault
    const ProgramRun& run; // exit code -1 when the process was ended (crash, power loss)
    std::string directory; // the copy the program ran in; removed after the check
    // "crash-before at 17" and the like, for failure messages.
    std::string name() const;
    // Whether the process was ended by the fault rather than exiting.
    bool ended() const { return run.exitCode == -1; }
};

// How many fault points were tried, per kind name.
struct CrashTally {
    std::map<std::string, uint64_t> tried;
    FaultCounts calls{}; // the counts of the unarmed run
    // One line for the test's output: "program: N calls; kind M, ...".
    std::string summary(const std::string& program) const;
};

// The counts of file calls of an unarmed run of the program in a copy of test.catalog (prepared).
FaultCounts countCalls(const CrashTest& test, ProgramRun* unarmed = nullptr);

// Runs the program under every fault point and calls check after each run. Returns the tally.
CrashTally runCrashTest(const CrashTest& test, const std::function<void(const CrashRun&)>& check);

// Every file below a directory (paths relative to it, with '/'), with its bytes.
using CatalogSnapshot = std::map<std::string, std::string>;
CatalogSnapshot snapshotCatalog(const std::string& directory);

// "" when both hold the same files with the same bytes; otherwise the first difference, in words.
std::string compareSnapshots(const CatalogSnapshot& expected, const CatalogSnapshot& actual);

// Opens the four databases of the catalog in directory, as its korvo.cfg names them, and runs the
// engine's verifier (isamverify, which runs cbtverify over the index file) over each, in a child
// process so that the test's own engine state stays untouched. "" when all four are consistent,
// otherwise the first finding ("FILES\BBSFILES: ..."). Reads only.
std::string verifyCatalog(const std::string& directory);

// Copies a directory tree (files and directories) into a new directory.
void copyCatalog(const std::string& from, const std::string& to);
