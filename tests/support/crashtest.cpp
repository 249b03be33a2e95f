#include "tests/support/crashtest.h"

#include "catalog/config.h"
#include "engine/isam/isam.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address-sanitizer build tries every fifth call number; other builds try each one.
constexpr uint64_t defaultStride = 5;
#else
constexpr uint64_t defaultStride = 1;
#endif

// Precedence: a non-empty KORVO_CRASH_STRIDE wins, parsed as decimal. A value that parses to 0,
// such as "abc", becomes 1. Otherwise test.stride applies, where 0 means defaultStride.
uint64_t strideOf(const CrashTest& test) {
    if (const char* setting = std::getenv("KORVO_CRASH_STRIDE"); setting != nullptr && *setting != '\0') {
        const uint64_t stride = std::strtoull(setting, nullptr, 10);
        return stride == 0 ? 1 : stride;
    }
    return test.stride == 0 ? defaultStride : test.stride;
}

// The action words written into KORVO_FAULTS; shortWrite is spelled "short". The final return
// covers a value outside the listed enumerators.
const char* actionName(FaultAction action) {
    switch (action) {
    case FaultAction::none:
        return "none";
    case FaultAction::fail:
        return "fail";
    case FaultAction::shortWrite:
        return "short";
    case FaultAction::crashBefore:
        return "crash-before";
    case FaultAction::crashAfter:
        return "crash-after";
    case FaultAction::pause:
        return "pause";
    case FaultAction::powerLoss:
        return "power-loss";
    }
    return "none";
}

// A fresh temporary directory where the test wants its copies.
TempDir copyDirectory(const CrashTest& test) {
    return TempDir(TempDir::stayOutside, test.parent.empty() ? "/tmp" : test.parent);
}

// A fresh copy of the catalog, prepared.
void makeCopy(const CrashTest& test, const std::string& directory) {
    copyCatalog(test.catalog, directory);
    // prepare is optional; an empty function is skipped, so the copy holds only the catalog.
    if (test.prepare) {
        test.prepare(directory);
    }
}

} // namespace

std::string memoryDirectory() {
    std::error_code error;
    // The error_code overload makes a missing or unreadable /dev/shm yield false instead of
    // throwing.
    return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp";
}

std::vector<CrashFault> everyFault() {
    // Kinds that leave the process running come first, then crashFaults is appended; runCrashTest
    // tries the kinds in this order.
    std::vector<CrashFault> faults = {
        {"fail-eio", {.action = FaultAction::fail, .error = EIO}},
        {"fail-enospc-on", {.action = FaultAction::fail, .error = ENOSPC, .repeat = true}},
        {"short-write", {.action = FaultAction::shortWrite, .call = FaultCall::write, .error = ENOSPC}},
    };
    for (CrashFault& fault : crashFaults()) {
        faults.push_back(std::move(fault));
    }
    return faults;
}

std::vector<CrashFault> crashFaults() {
    return {
        {"crash-before", {.action = FaultAction::crashBefore}},
        {"crash-after", {.action = FaultAction::crashAfter}},
        {"power-loss", {.action = FaultAction::powerLoss}},
        {"power-loss-seeded", {.action = FaultAction::powerLoss, .seed = 7}},
    };
}

// For example, a fail plan with at 3, ENOSPC and repeat gives "fault=fail,call=<call
// name>,at=3,error=ENOSPC,repeat". Any error other than ENOSPC is written as EIO, and a seed of 0
// is left out.
std::string faultSettings(const FaultPlan& plan) {
    std::string settings = std::string("fault=") + actionName(plan.action) +
                           ",call=" + faultCallName(plan.call) + ",at=" + std::to_string(plan.at) +
                           ",error=" + (plan.error == ENOSPC ? "ENOSPC" : "EIO");
    if (plan.repeat) {
        settings += ",repeat";
    }
    if (plan.seed != 0) {
        settings += ",seed=" + std::to_string(plan.seed);
    }
    return settings;
}

std::string CrashRun::name() const {
    return fault.name + " at " + faultCallName(fault.plan.call) + " call " + std::to_string(at);
}

// Indexes the counts by FaultCall::any for the total and FaultCall::write for writes. Kinds are
// listed in the map's name order.
std::string CrashTally::summary(const std::string& program) const {
    std::ostringstream line;
    line << program << ": " << calls[static_cast<size_t>(FaultCall::any)] << " calls ("
         << calls[static_cast<size_t>(FaultCall::write)] << " writes); points tried:";
    for (const auto& [name, count] : tried) {
        line << ' ' << name << ' ' << count;
    }
    return line.str();
}

// The count file sits in its own temporary directory, apart from the copy the program runs in.
FaultCounts countCalls(const CrashTest& test, ProgramRun* unarmed) {
    TempDir copy = copyDirectory(test);
    TempDir counts;
    makeCopy(test, copy.path());
    const std::string countPath = counts.file("counts");
    const ProgramRun run = runProgram(test.program, test.arguments, copy.path(),
                                      {.environment = {"KORVO_FAULTS=count=" + countPath}});
    if (unarmed != nullptr) {
        *unarmed = run;
    }
    FaultCounts result{};
    std::istringstream lines(readFile(countPath));
    std::string name;
    uint64_t count = 0;
    // Reads whitespace-separated name and count pairs. Unknown names are ignored, kinds not
    // reported stay 0, and a repeated name keeps its last count.
    while (lines >> name >> count) {
        for (int kind = 0; kind < faultCallKinds; ++kind) {
            if (name == faultCallName(static_cast<FaultCall>(kind))) {
                result[static_cast<size_t>(kind)] = count;
            }
        }
    }
    EXPECT_GT(result[static_cast<size_t>(FaultCall::any)], 0u) << test.program << ": no calls counted";
    return result;
}

CrashTally runCrashTest(const CrashTest& test, const std::function<void(const CrashRun&)>& check) {
    CrashTally tally;
    tally.calls = countCalls(test);
    const uint64_t stride = strideOf(test);
    for (const CrashFault& fault : test.faults) {
        // The number of calls of the kind this fault aims at, taken from the unarmed run.
        const uint64_t last = tally.calls[static_cast<size_t>(fault.plan.call)];
        // Creating the entry at zero puts every kind in the summary, even one with no calls.
        uint64_t& tried = tally.tried[fault.name];
        // With last 12 and stride 5, at takes 1, 6, 11, then min(16, 12) = 12, then 13, which ends
        // the loop. So the first and last call numbers are always tried, and a count of 0 tries
        // nothing.
        for (uint64_t at = 1; at <= last; at = at == last ? last + 1 : std::min(at + stride, last)) {
            // Each run starts from its own fresh copy; the copy goes out of scope once the check
            // returns.
            TempDir copy = copyDirectory(test);
            makeCopy(test, copy.path());
            FaultPlan plan = fault.plan;
            plan.at = at;
            const ProgramRun run = runProgram(test.program, test.arguments, copy.path(),
                                              {.environment = {"KORVO_FAULTS=" + faultSettings(plan)}});
            check(CrashRun{fault, at, run, copy.path()});
            ++tried;
        }
    }
    return tally;
}

CatalogSnapshot snapshotCatalog(const std::string& directory) {
    CatalogSnapshot snapshot;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = std::filesystem::relative(entry.path(), directory).generic_string();
        // Directories are recorded with a marker, so an empty directory still shows up in a
        // comparison.
        snapshot[name] = entry.is_directory() ? std::string("<directory>") : readFile(entry.path().string());
    }
    return snapshot;
}

// Reports the first difference in the expected map's name order, such as "a.db differs (100 bytes,
// was 96)". Names present only in actual are checked after that.
std::string compareSnapshots(const CatalogSnapshot& expected, const CatalogSnapshot& actual) {
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            return name + " is missing";
        }
        if (found->second != bytes) {
            return name + " differs (" + std::to_string(found->second.size()) + " bytes, was " +
                   std::to_string(bytes.size()) + ")";
        }
    }
    for (const auto& [name, bytes] : actual) {
        if (expected.count(name) == 0) {
            return name + " is new";
        }
    }
    return "";
}

std::string verifyCatalog(const std::string& directory) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    // The child loads korvo.cfg from the copy and checks the four databases in a fixed order,
    // stopping at the first finding. It exits through _exit so that no destructors or atexit
    // handlers run in the duplicated test process.
    if (child == 0) {
        close(channel[0]);
        std::string finding;
        CatalogConfig config;
        if (chdir(directory.c_str()) != 0 || loadCatalogConfig(config) != ConfigLoadResult::loaded) {
            finding = "korvo.cfg cannot be loaded";
        } else {
            isaminit(8, 2048);
            for (const CatalogDatabase database : {CatalogDatabase::files, CatalogDatabase::catalog,
                                                   CatalogDatabase::volume, CatalogDatabase::fileIndex}) {
                std::string path;
                if (!databasePath(config, database, path)) {
                    finding = "a database path is too long";
                    break;
                }
                IsamDatabase* opened = isamopen(path.c_str());
                if (opened == nullptr) {
                    finding = path + ": cannot open: " + isamerrmsg(isamerr);
                    break;
                }
                const IsamVerifyResult result = isamverify(opened);
                if (!result.ok) {
                    finding = path + ": " + result.problem + " at " + std::to_string(result.address);
                    break;
                }
            }
        }
        // No close: closing writes the index headers back, and the check must read only.
        const ssize_t written = write(channel[1], finding.data(), finding.size());
        _exit(written == static_cast<ssize_t>(finding.size()) ? 0 : 1);
    }
    // The parent closes its write end; otherwise read would never see end of file and the loop
    // below would block.
    close(channel[1]);
    std::string finding;
    char buffer[512];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        finding.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that was killed or failed to write its whole finding has its partial finding
    // returned with a prefix, so the result is never mistaken for a clean "".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the verifier did not finish: " + finding;
    }
    return finding;
}

void copyCatalog(const std::string& from, const std::string& to) {
    // Creating the target first means recursive copy puts the contents of from inside to.
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}
