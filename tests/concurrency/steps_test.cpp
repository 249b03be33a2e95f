// A reader started at each step of a korvocmd run, the step chosen by the fault layer's call count
// (korvocmd stops itself before that call): the reader either runs before korvocmd takes the catalog
// lock, or waits for korvocmd's end, or gives up with code 12; it never reads a half-changed catalog
// nor changes what korvocmd leaves, and korvocmd's exit code tells the truth.
#include "tests/concurrency/concurrency_fixture.h"
#include "tests/support/crashtest.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace concurrency::steps {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t stepStride = 4;
#else
constexpr uint64_t stepStride = 1;
#endif

uint64_t countOfAnyCall(const std::string& counts) {
    std::istringstream lines(counts);
    std::string name;
    uint64_t count = 0;
    while (lines >> name >> count) {
        if (name == "any") {
            return count;
        }
    }
    return 0;
}

TEST(ReaderAtEachStep, NeverSeesNorChangesAHalfDoneRun) {
    TempDir work;
    const std::string catalog = makeCatalog(work.path());
    const auto before = catalogFiles(catalog);
    const std::string beforeDump = runProgram(KORVODUMP_PATH, {}, catalog).output;

    TempDir clean;
    copyCatalog(catalog, clean.path());
    const std::string countPath = work.file("counts");
    ASSERT_EQ(
        runProgram(KORVOCMD_PATH, {}, clean.path(), {.environment = {"KORVO_FAULTS=count=" + countPath}})
            .exitCode,
        1);
    const auto after = catalogFiles(clean.path());
    const std::string afterDump = runProgram(KORVODUMP_PATH, {}, clean.path()).output;
    ASSERT_NE(beforeDump, afterDump);
    const uint64_t calls = countOfAnyCall(readFile(countPath));
    ASSERT_GT(calls, 10u);

    uint64_t busy = 0;
    uint64_t waited = 0;
    uint64_t early = 0;
    for (uint64_t step = 1; step <= calls; step += stepStride) {
        SCOPED_TRACE("korvocmd stopped before call " + std::to_string(step));
        TempDir copy(TempDir::stayOutside, memoryDirectory());
        copyCatalog(catalog, copy.path());
        StartedProgram writer(KORVOCMD_PATH, {}, copy.path(),
                              {.environment = {"KORVO_FAULTS=fault=pause,at=" + std::to_string(step)}});
        ASSERT_TRUE(writer.waitUntilStopped());
        if (step % 3 == 0 && step > 2) {
            // A writer that does not wait: korvocmd holds the catalog alone.
            const ProgramRun packer =
                runProgram(PACKORVO_PATH, {}, copy.path(), {.environment = {lockTimeout(0)}});
            EXPECT_EQ(packer.exitCode, 12) << packer.output;
            EXPECT_EQ(packer.errors, busyLine);
            ++busy;
            writer.resume();
        } else if (step % 3 == 1) {
            // A reader that does not wait.
            const ProgramRun reader =
                runProgram(KORVODUMP_PATH, {}, copy.path(), {.environment = {lockTimeout(0)}});
            if (reader.exitCode == 12) {
                EXPECT_EQ(reader.errors, busyLine);
                ++busy;
            } else {
                EXPECT_EQ(reader.exitCode, 0) << reader.errors;
                EXPECT_EQ(reader.output, beforeDump);
                ++early;
            }
            writer.resume();
        } else {
            // A reader that waits: korvocmd goes on once the reader says so (or has ended).
            StartedProgram reader(KORVODUMP_PATH, {}, copy.path(), {.environment = {lockTimeout(60)}});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!reader.hasEnded() && reader.errorsSoFar().empty() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            writer.resume();
            const ProgramRun read = reader.finish();
            EXPECT_EQ(read.exitCode, 0) << read.errors;
            if (read.errors == waitingLine) {
                EXPECT_EQ(read.output, afterDump);
                ++waited;
            } else {
                EXPECT_EQ(read.errors, "");
                EXPECT_EQ(read.output, beforeDump);
                ++early;
            }
        }
        const ProgramRun written = writer.finish();
        EXPECT_EQ(written.exitCode, 1) << written.output << written.errors;
        EXPECT_EQ(catalogFiles(copy.path()), after);
        EXPECT_FALSE(fs::exists(copy.path() + "/korvo.jnl"));
        if (HasFailure()) {
            break;
        }
    }
    // Only the first calls (the lock's own) come before korvocmd holds the catalog.
    EXPECT_LE(early, 2u);
    EXPECT_GT(busy, 0u);
    EXPECT_GT(waited, 0u);
    std::cout << "korvocmd: " << calls << " calls; readers busy " << busy << ", waited " << waited
              << ", before the lock " << early << "\n";
}

} // namespace concurrency::steps
