// packorvo under every fault point of a run: a crash before each file call, a power loss at
// each (nothing unsynced kept, or a seeded part of it), each call failing with EIO, and each write
// failing with a full disk or cut short. A faulted run that exits with 0 must have packed the catalog;
// after any faulted run a second, unfaulted run must recover and pack: every database then holds exactly the
// live records it held before (same values), all its named indexes exist, the verifiers pass, and nothing of
// the copy is left.
#include "engine/isam/isam.h"
#include "tests/support/database_builder.h"
#include "tests/support/program.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tooltest::RecordValues;

const char* const databases[] = {"FILES/BBSFILES", "CATALOG/CATALOG", "CATALOG/VOLUMES", "CATALOG/FILEIDX"};

// A directory on a memory file system when there is one: a run syncs a few dozen times, and the
// fault layer, not the disk, decides what a power loss keeps.
std::string makeScratchDirectory() {
    char memory[] = "/dev/shm/kvc.XXXXXX";
    char disk[] = "/tmp/kvc.XXXXXX";
    if (mkdtemp(memory) != nullptr) {
        return memory;
    }
    if (mkdtemp(disk) != nullptr) {
        return disk;
    }
    throw std::runtime_error("cannot make a scratch directory");
}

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

// A run of packorvo with KORVO_FAULTS set to the settings (none when empty).
ProgramRun runPackorvo(const std::string& directory, const std::string& settings) {
    if (!settings.empty()) {
        setenv("KORVO_FAULTS", settings.c_str(), 1);
    }
    ProgramRun run = runProgram(PACKORVO_PATH, {}, directory);
    unsetenv("KORVO_FAULTS");
    return run;
}

// The number of calls of each kind a run makes, as the fault layer counts them.
std::map<std::string, uint64_t> callCounts(const std::string& catalog, const std::string& scratch) {
    const std::string work = scratch + "/count";
    std::filesystem::copy(catalog, work, std::filesystem::copy_options::recursive);
    const std::string countFile = scratch + "/counts";
    const ProgramRun run = runPackorvo(work, "count=" + countFile);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    std::filesystem::remove_all(work);
    std::map<std::string, uint64_t> counts;
    std::ifstream in(countFile);
    std::string kind;
    uint64_t count = 0;
    while (in >> kind >> count) {
        counts[kind] = count;
    }
    return counts;
}

// One kind of fault: the settings for call N, and the kind of call N counts.
struct FaultKind {
    const char* name;
    std::string (*settings)(uint64_t n);
    const char* counted;
};

const FaultKind faultKinds[] = {
    {"crash before", [](uint64_t n) { return "fault=crash-before,at=" + std::to_string(n); }, "any"},
    {"power loss", [](uint64_t n) { return "fault=power-loss,at=" + std::to_string(n); }, "any"},
    {"power loss, part kept",
     [](uint64_t n) { return "fault=power-loss,at=" + std::to_string(n) + ",seed=" + std::to_string(n); },
     "any"},
    {"EIO", [](uint64_t n) { return "fault=fail,error=EIO,at=" + std::to_string(n); }, "any"},
    {"disk full",
     [](uint64_t n) { return "fault=fail,call=write,error=ENOSPC,repeat,at=" + std::to_string(n); }, "write"},
    {"short write", [](uint64_t n) { return "fault=short,error=ENOSPC,at=" + std::to_string(n); }, "write"},
};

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

// Every fault point of one kind, each on a fresh copy of a small catalog (12 files on 2 volumes, a
// quarter of the records deleted), then a second run without faults. A crash after call N leaves what
// a crash before call N + 1 leaves, so crashes are tried before each call. The sanitizer build tries
// every KORVO_CRASH_STRIDE-th point only.
class PackorvoCrash : public ::testing::TestWithParam<FaultKind> {
  protected:
    static void SetUpTestSuite() {
        scratch_ = makeScratchDirectory();
        catalog_ = scratch_ + "/c";
        SampleOptions options;
        options.files = 12;
        options.volumes = 2;
        options.seed = 3;
        options.deletedPercent = 25;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(catalog_, options, summary, error)) << error;
        for (const char* database : databases) {
            before_[database] = contentOf(catalog_ + "/" + database);
            ASSERT_FALSE(before_[database].records.empty()) << database;
        }
        counts_ = callCounts(catalog_, scratch_);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(scratch_); }

    static std::string scratch_;
    static std::string catalog_;
    static std::map<std::string, Content> before_;
    static std::map<std::string, uint64_t> counts_;
};
std::string PackorvoCrash::scratch_;
std::string PackorvoCrash::catalog_;
std::map<std::string, Content> PackorvoCrash::before_;
std::map<std::string, uint64_t> PackorvoCrash::counts_;

#ifndef KORVO_CRASH_STRIDE
#define KORVO_CRASH_STRIDE 1
#endif

TEST_P(PackorvoCrash, EveryFaultPointThenASecondRun) {
    const FaultKind& kind = GetParam();
    ASSERT_GT(counts_[kind.counted], 0u);
    std::map<int, int> exits; // exit code of the faulted run (-1: ended by the fault) -> runs
    int tried = 0;
    int bad = 0;
    const uint64_t points = counts_[kind.counted];
    for (uint64_t n = 1; n <= points && bad < 5; n += KORVO_CRASH_STRIDE) {
        const std::string work = scratch_ + "/w" + std::to_string(n);
        std::filesystem::copy(catalog_, work, std::filesystem::copy_options::recursive);
        const ProgramRun faulted = runPackorvo(work, kind.settings(n));
        ++exits[faulted.exitCode];
        ++tried;
        // A run that reports success must have packed every database, whatever failed on the way.
        std::string problem = faulted.exitCode == 0 ? problemAfter(work, faulted, before_, true) : "";
        if (problem.empty()) {
            problem = problemAfter(work, runPackorvo(work, ""), before_);
        }
        if (!problem.empty()) {
            ++bad;
            ADD_FAILURE() << "call " << n << " (" << kind.settings(n) << "): " << problem
                          << "\nfaulted run exit " << faulted.exitCode << ": " << faulted.errors;
        }
        std::filesystem::remove_all(work);
    }
    std::string tally;
    for (const auto& [code, runs] : exits) {
        tally += " exit " + std::to_string(code) + ": " + std::to_string(runs) + ";";
    }
    std::printf("%s: %d of %llu fault points tried, %d left the catalog other than packed;%s\n", kind.name,
                tried, static_cast<unsigned long long>(points), bad, tally.c_str());
}

INSTANTIATE_TEST_SUITE_P(Faults, PackorvoCrash, ::testing::ValuesIn(faultKinds),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

} // namespace
