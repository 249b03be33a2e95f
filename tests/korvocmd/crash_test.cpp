// korvocmd under every fault point of its run, for the save of korvo.cfg: whatever fails, crashes or
// loses power, korvo.cfg is the old file or the new one, byte for byte, and nothing is left beside it
// but the "korvo.cfg.new" of an interrupted save, which the next run removes. (The records the run remaps are
// another matter, left to the run's own transaction.)
#include "tests/support/crashtest.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace {

TEST(KorvocmdCrashTest, ConfigIsAlwaysTheOldOrTheNewOne) {
    TempDir work;
    const ProgramRun made =
        runProgram(MKCATALOG_PATH, {"c", "--files", "30", "--volumes", "3", "--seed", "5"}, work.path());
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const std::string catalog = work.file("c");
    const CrashTest test{.program = KORVOCMD_PATH,
                         .arguments = {},
                         .catalog = catalog,
                         .prepare = [](const std::string& directory) {
                             writeFile(directory + "/korvo.cmd", "DELETE GAMES\r\nSWAP UTILS WITH COMMS\r\n");
                         }};

    const std::string oldConfig = readFile(catalog + "/korvo.cfg");
    std::string newConfig;
    std::vector<std::string> names;
    {
        TempDir copy;
        copyCatalog(catalog, copy.path());
        test.prepare(copy.path());
        const ProgramRun unarmed = runProgram(KORVOCMD_PATH, {}, copy.path());
        ASSERT_EQ(unarmed.exitCode, 1) << unarmed.output;
        ASSERT_NE(unarmed.output.find("KORVO.CFG modified"), std::string::npos) << unarmed.output;
        newConfig = readFile(copy.file("korvo.cfg"));
        ASSERT_NE(newConfig, oldConfig);
        names = directoryNames(copy.path());
    }

    uint64_t wrong = 0;
    const CrashTally tally = runCrashTest(test, [&](const CrashRun& run) {
        const std::string config = readFile(run.directory + "/korvo.cfg");
        const bool isOld = config == oldConfig;
        if (!isOld && config != newConfig) {
            ++wrong;
            ADD_FAILURE() << run.name() << ": korvo.cfg is neither the old nor the new one (" << config.size()
                          << " bytes)";
        }
        std::vector<std::string> left = directoryNames(run.directory);
        const bool stale = std::erase(left, "korvo.cfg.new") > 0;
        EXPECT_EQ(left, names) << run.name();
        if (!run.ended()) {
            // A failed save removes its new file, unless every later call fails too (the removal
            // with them).
            EXPECT_TRUE(!stale || run.fault.plan.repeat)
                << run.name() << ": a failed save left korvo.cfg.new";
            // A failure to create the new file (2) or to write part 1 (3) leaves the old one; so do the
            // failures after part 1 (7) that do not come after the rename.
            if (run.run.exitCode == 2 || run.run.exitCode == 3) {
                EXPECT_TRUE(isOld) << run.name() << ": exit " << run.run.exitCode;
            }
        } else if (run.fault.plan.action == FaultAction::powerLoss && run.fault.plan.seed == 0) {
            // Its creation was never made durable (a seeded power loss may keep it).
            EXPECT_FALSE(stale) << run.name() << ": the new file survived a power loss";
        }
        if (stale) {
            // The next run removes what the interrupted one left.
            runProgram(KORVOCMD_PATH, {}, run.directory);
            EXPECT_FALSE(std::filesystem::exists(run.directory + "/korvo.cfg.new")) << run.name();
        }
    });
    std::cout << tally.summary("korvocmd") << "; korvo.cfg neither old nor new " << wrong << "\n";
}

} // namespace
