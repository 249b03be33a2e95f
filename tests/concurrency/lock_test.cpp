// The catalog lock as a user meets it: a program that finds the catalog locked against it says so
// once, waits up to KORVO_LOCK_TIMEOUT seconds and ends with code 12, changing nothing; a program
// that shares the lock goes on; released during the wait, the lock lets the program go on.
#include "tests/concurrency/concurrency_fixture.h"
#include "tests/support/crashtest.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace concurrency::lock {

namespace fs = std::filesystem;

struct ProgramCase {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    bool changesCatalog; // takes the exclusive lock
    bool inParent;       // runs in the catalog's parent directory (mkcatalog DIR)
};

const std::vector<ProgramCase> programCases = {
    {"kor2pcb", KOR2PCB_PATH, {"LIST.TXT"}, false, false},
    {"kor2cbl", KOR2CBL_PATH, {"LIST.CBL"}, false, false},
    {"korvodump", KORVODUMP_PATH, {"-o", "DUMP.TXT"}, false, false},
    {"korvochk", KORVOCHK_PATH, {}, false, false},
    {"korvochk -r", KORVOCHK_PATH, {"-r"}, true, false},
    {"korvocmd", KORVOCMD_PATH, {}, true, false},
    {"packorvo", PACKORVO_PATH, {}, true, false},
    {"mkcatalog", MKCATALOG_PATH, {"c", "--force", "--files", "50"}, true, true},
};

class CatalogLock : public ::testing::Test {
  protected:
    void SetUp() override {
        catalog_ = makeCatalog(work_.path());
        snapshot_ = snapshotCatalog(catalog_);
    }
    ProgramRun run(const ProgramCase& c, int seconds, std::vector<std::string> environment = {}) {
        environment.push_back(lockTimeout(seconds));
        return runProgram(c.program, c.arguments, c.inParent ? work_.path() : catalog_,
                          {.environment = environment});
    }

    TempDir work_;
    std::string catalog_;
    CatalogSnapshot snapshot_;
};

// Every program against a conflicting lock, without a wait: it gives up at once with code 12.
TEST_F(CatalogLock, AConflictingLockMakesEveryProgramGiveUpChangingNothing) {
    for (const int held : {LOCK_EX, LOCK_SH}) {
        HeldLock lock(catalog_, held);
        for (const ProgramCase& c : programCases) {
            const bool conflicts = held == LOCK_EX || c.changesCatalog;
            SCOPED_TRACE(std::string(c.name) + (held == LOCK_EX ? " against a writer" : " against a reader"));
            const ProgramRun outcome = run(c, 0);
            if (!conflicts) {
                EXPECT_EQ(outcome.exitCode, 0) << outcome.output << outcome.errors;
                EXPECT_EQ(withoutFinalCount(outcome.errors), "");
                for (const char* output : {"LIST.TXT", "LIST.CBL", "DUMP.TXT"}) {
                    fs::remove(catalog_ + "/" + output);
                }
                continue;
            }
            EXPECT_EQ(outcome.exitCode, 12) << outcome.output;
            EXPECT_EQ(outcome.errors, busyLine);
            EXPECT_EQ(compareSnapshots(snapshot_, snapshotCatalog(catalog_)), "");
        }
    }
}

// With a wait, the program says once that it waits, and gives up when the wait is over.
TEST_F(CatalogLock, AProgramWaitsSaysSoOnceThenGivesUp) {
    HeldLock lock(catalog_, LOCK_EX);
    for (const ProgramCase& c : {programCases[0], programCases[6]}) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun outcome = run(c, 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
        EXPECT_EQ(outcome.exitCode, 12) << outcome.output;
        EXPECT_EQ(outcome.errors, waitingLine + busyLine);
        EXPECT_EQ(compareSnapshots(snapshot_, snapshotCatalog(catalog_)), "");
    }
}

TEST_F(CatalogLock, AProgramGoesOnOnceTheLockIsReleased) {
    const std::string after = [&] {
        TempDir clean;
        copyCatalog(catalog_, clean.path());
        EXPECT_EQ(runProgram(KORVOCMD_PATH, {}, clean.path()).exitCode, 1);
        return readFile(clean.path() + "/korvo.cfg");
    }();
    for (const ProgramCase& c : {programCases[0], programCases[5]}) {
        SCOPED_TRACE(c.name);
        HeldLock lock(catalog_, LOCK_EX);
        StartedProgram started(c.program, c.arguments, catalog_, {.environment = {lockTimeout(60)}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (started.errorsSoFar().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(started.errorsSoFar(), waitingLine);
        lock.release();
        const ProgramRun outcome = started.finish();
        EXPECT_EQ(withoutFinalCount(outcome.errors), waitingLine);
        EXPECT_EQ(outcome.exitCode, c.program == std::string(KORVOCMD_PATH) ? 1 : 0) << outcome.output;
    }
    EXPECT_EQ(readFile(catalog_ + "/korvo.cfg"), after);
    EXPECT_FALSE(readFile(catalog_ + "/LIST.TXT").empty());
}

// A lock call that fails, and a wait that cannot be read, stop the program before anything is read.
TEST_F(CatalogLock, ALockThatCannotBeTakenStopsTheProgram) {
    const struct {
        std::string setting;
        std::string errors;
    } cases[] = {
        {"KORVO_FAULTS=fault=fail,call=lock,at=1",
         "the catalog cannot be locked: Input/output error; nothing was done\n"},
        {"KORVO_FAULTS=fault=fail,call=lock,at=1,error=ENOLCK",
         "the catalog cannot be locked: its file system keeps no locks (No locks available); nothing was "
         "done\n"},
        {"KORVO_LOCK_TIMEOUT=soon",
         "KORVO_LOCK_TIMEOUT: not a number of seconds from 0 to 86400: \"soon\"\n"},
        {"KORVO_LOCK_TIMEOUT=-1", "KORVO_LOCK_TIMEOUT: not a number of seconds from 0 to 86400: \"-1\"\n"},
    };
    for (const auto& c : cases) {
        for (const ProgramCase& program : {programCases[0], programCases[5]}) {
            SCOPED_TRACE(c.setting + " " + program.name);
            const ProgramRun outcome =
                runProgram(program.program, program.arguments, catalog_, {.environment = {c.setting}});
            EXPECT_EQ(outcome.exitCode, 12);
            EXPECT_EQ(outcome.errors, c.errors);
            EXPECT_EQ(compareSnapshots(snapshot_, snapshotCatalog(catalog_)), "");
        }
    }
}

// A reader that finds a hot journal plays it back only under the exclusive lock: while another
// reader holds the catalog, it waits and gives up with the journal untouched; alone, it plays the
// journal back and reads.
TEST_F(CatalogLock, AReaderPlaysAHotJournalBackOnlyAlone) {
    const auto before = catalogFiles(catalog_);
    const ProgramRun killed = runProgram(
        KORVOCMD_PATH, {}, catalog_, {.environment = {"KORVO_FAULTS=fault=crash-before,call=unlink,at=1"}});
    ASSERT_EQ(killed.exitCode, -1);
    const std::string journal = readFile(catalog_ + "/korvo.jnl");
    ASSERT_TRUE(journal.starts_with("KORVOJNL"));
    {
        HeldLock reader(catalog_, LOCK_SH);
        const ProgramRun waited =
            runProgram(KOR2PCB_PATH, {"LIST.TXT"}, catalog_, {.environment = {lockTimeout(1)}});
        EXPECT_EQ(waited.exitCode, 12);
        EXPECT_EQ(waited.errors, waitingLine + busyLine);
        EXPECT_EQ(readFile(catalog_ + "/korvo.jnl"), journal);
        EXPECT_FALSE(fs::exists(catalog_ + "/LIST.TXT"));
    }
    const ProgramRun alone =
        runProgram(KOR2PCB_PATH, {"LIST.TXT"}, catalog_, {.environment = {lockTimeout(1)}});
    EXPECT_EQ(alone.exitCode, 0);
    EXPECT_EQ(withoutFinalCount(alone.errors), restoredLine);
    EXPECT_FALSE(fs::exists(catalog_ + "/korvo.jnl"));
    EXPECT_EQ(catalogFiles(catalog_), before);
}

// mkcatalog over an existing catalog holds it alone, and a journal left there by an interrupted run
// of the old catalog goes: it would otherwise be played back over the new one.
TEST_F(CatalogLock, MkcatalogOverACatalogRemovesItsJournal) {
    const ProgramRun killed = runProgram(
        KORVOCMD_PATH, {}, catalog_, {.environment = {"KORVO_FAULTS=fault=crash-before,call=unlink,at=1"}});
    ASSERT_EQ(killed.exitCode, -1);
    ASSERT_TRUE(fs::exists(catalog_ + "/korvo.jnl"));
    const ProgramRun made = run(programCases[7], 0);
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_FALSE(fs::exists(catalog_ + "/korvo.jnl"));
    TempDir fresh;
    EXPECT_EQ(runProgram(MKCATALOG_PATH, {"c", "--files", "50"}, fresh.path()).exitCode, 0);
    EXPECT_EQ(catalogFiles(catalog_), catalogFiles(fresh.file("c")));
}

} // namespace concurrency::lock
