// packorvo under every fault point of a run (the crash-test driver: a failure with EIO, a full disk
// from then on, a short write, a crash before or after each file call, a power loss keeping nothing or
// a seeded part of what was not durable), on a small catalog. A faulted run that exits with 0 must have
// packed the catalog; after any faulted run a second, unfaulted run must recover and pack: every
// database then holds exactly the live records it held before (same values), all its named indexes
// exist, the verifiers pass, and nothing of the copy is left.
#include "engine/isam/isam.h"
#include "tests/support/crashtest.h"
#include "tests/support/database_builder.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using tooltest::RecordValues;

const char* const databases[] = {"FILES/BBSFILES", "CATALOG/CATALOG", "CATALOG/VOLUMES", "CATALOG/FILEIDX"};

// What a database must still hold: its live records, sorted, and the names of its indexes, sorted.
struct Content {
    std::vector<RecordValues> records;
    std::vector<std::string> indexes;
};

Content contentOf(const std::string& path) {
    tooltest::startEngine();
    Content content;
    content.records = tooltest::readRecords(path, "Physical Index");
    std::sort(content.records.begin(), content.records.end());
    if (IsamDatabase* database = isamopen(path.c_str()); database != nullptr) {
        for (const char* const* name = isamindexnames(database); name != nullptr && *name != nullptr;
             ++name) {
            content.indexes.emplace_back(*name);
        }
        isamclose(database);
    }
    std::sort(content.indexes.begin(), content.indexes.end());
    isamcloseall();
    return content;
}

// What is wrong with the catalog at directory after a run that should have packed it; "" when nothing.
// A marker that could not be deleted once its database was in place may stay (the next run deletes it)
// when markerMayStay.
std::string problemAfter(const std::string& directory, const ProgramRun& run,
                         const std::map<std::string, Content>& before, bool markerMayStay = false) {
    if (run.exitCode != 0) {
        return "run exit " + std::to_string(run.exitCode) + ": " + run.errors + run.output;
    }
    for (const char* database : databases) {
        const std::string path = directory + "/" + database;
        const Content content = contentOf(path);
        if (content.records != before.at(database).records) {
            return std::string(database) + ": " + std::to_string(content.records.size()) + " records, not " +
                   std::to_string(before.at(database).records.size()) + " as before";
        }
        if (content.indexes != before.at(database).indexes) {
            return std::string(database) + ": indexes differ";
        }
        if (const std::string problem = tooltest::verifyDatabase(path); !problem.empty()) {
            isamcloseall();
            return std::string(database) + ": " + problem;
        }
        isamcloseall();
    }
    for (const char* folder : {"FILES", "CATALOG"}) {
        for (const auto& entry : std::filesystem::directory_iterator(directory + "/" + folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("PRESSTMP") && !(markerMayStay && name == "PRESSTMP.RDY")) {
                return "left behind: " + entry.path().string();
            }
        }
    }
    return "";
}

// Every fault point of one kind of fault (one test per kind, so that they can run side by side), each
// on a fresh copy of a small catalog: 12 files on 2 volumes, a quarter of the records deleted.
class PackorvoCrash : public ::testing::TestWithParam<CrashFault> {
  protected:
    static void SetUpTestSuite() {
        catalog_ = new TempDir(TempDir::stayOutside, memoryDirectory());
        SampleOptions options;
        options.files = 12;
        options.volumes = 2;
        options.seed = 3;
        options.deletedPercent = 25;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(catalog_->file("c"), options, summary, error)) << error;
        for (const char* database : databases) {
            before_[database] = contentOf(catalog_->file("c") + "/" + database);
            ASSERT_FALSE(before_[database].records.empty()) << database;
        }
    }
    static void TearDownTestSuite() {
        delete catalog_;
        catalog_ = nullptr;
    }

    static TempDir* catalog_;
    static std::map<std::string, Content> before_;
};
TempDir* PackorvoCrash::catalog_ = nullptr;
std::map<std::string, Content> PackorvoCrash::before_;

TEST_P(PackorvoCrash, EveryFaultPointThenASecondRun) {
    const CrashTest test{.program = PACKORVO_PATH,
                         .arguments = {},
                         .catalog = catalog_->file("c"),
                         .faults = {GetParam()},
                         .parent = memoryDirectory()};
    std::map<int, int> exits; // exit code of the faulted run (-1: ended by the fault) -> runs
    uint64_t bad = 0;
    const CrashTally tally = runCrashTest(test, [&](const CrashRun& run) {
        ++exits[run.run.exitCode];
        // A run that reports success must have packed every database, whatever failed on the way.
        std::string problem =
            run.run.exitCode == 0 ? problemAfter(run.directory, run.run, before_, true) : "";
        if (problem.empty()) {
            problem = problemAfter(run.directory, runProgram(PACKORVO_PATH, {}, run.directory), before_);
        }
        if (!problem.empty() && ++bad <= 5) {
            ADD_FAILURE() << run.name() << ": " << problem << "\nfaulted run exit " << run.run.exitCode
                          << ": " << run.run.errors;
        }
    });
    std::string exitTally;
    for (const auto& [code, runs] : exits) {
        exitTally += " exit " + std::to_string(code) + ": " + std::to_string(runs) + ";";
    }
    std::printf("%s; %llu left the catalog other than packed;%s\n", tally.summary("packorvo").c_str(),
                static_cast<unsigned long long>(bad), exitTally.c_str());
    EXPECT_EQ(bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, PackorvoCrash, ::testing::ValuesIn(everyFault()),
                         [](const ::testing::TestParamInfo<CrashFault>& info) {
                             std::string name;
                             for (const char c : info.param.name) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += c;
                                 }
                             }
                             return name;
                         });

} // namespace
