// The concurrency driver: readers in loops (kor2pcb, korvodump, korvochk) and writers (korvocmd,
// packorvo, korvochk -r) started at random moments on one small catalog for a bounded time. Every run
// either succeeds, or says it waits and, past its wait, reports the catalog busy (code 12); every list
// a reader writes is the list of a state the writers committed, in the order they committed them;
// after each korvocmd success its change is there; the catalog is sound at the end.
//
// It runs for 3 seconds; KORVO_DRIVER_SECONDS gives another length (the figures of a longer run).
#include "tests/concurrency/concurrency_fixture.h"
#include "tests/support/crashtest.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace concurrency::driver {

using Clock = std::chrono::steady_clock;

// Each korvocmd run turns three categories round (the flags of the records move with them), so the
// states it commits come back every three runs: the raw dump tells them apart.
const std::string rotation = "SWAP GAMES WITH COMMS\nSWAP COMMS WITH UTILS\n";

// The raw dump without the records' addresses, its lines sorted: a record that grows moves, and a
// pack changes the physical order of the records, not the records.
std::string recordsOf(const std::string& dump) {
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        const size_t field = line.find(',');
        lines.push_back(line.starts_with("{\"address\":") && field != std::string::npos ? line.substr(field)
                                                                                        : line);
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) {
        sorted += line + "\n";
    }
    return sorted;
}

struct RunRecord {
    std::string program;
    Clock::time_point start;
    Clock::time_point end;
    bool waited = false;
    bool busy = false;
};

class Driver {
  public:
    Driver(std::string catalog, std::vector<std::string> states, std::string list)
        : catalog_(std::move(catalog)), states_(std::move(states)), list_(std::move(list)) {}

    void run(std::chrono::milliseconds length) {
        deadline_ = Clock::now() + length;
        std::vector<std::thread> threads;
        threads.emplace_back([this] { korvocmdLoop(); });
        threads.emplace_back([this] { writerLoop("packorvo", PACKORVO_PATH, {}, 0); });
        threads.emplace_back([this] { writerLoop("korvochk -r", KORVOCHK_PATH, {"-r"}, 0); });
        for (int reader = 0; reader < 2; ++reader) {
            threads.emplace_back([this, reader] { listLoop(reader); });
            threads.emplace_back([this, reader] { dumpLoop(reader); });
        }
        threads.emplace_back([this] { writerLoop("korvochk", KORVOCHK_PATH, {}, 0); });
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // The figures: runs of each program, runs that met another, lists checked, wrong outcomes.
    std::string figures() const {
        std::map<std::string, std::array<uint64_t, 3>> byProgram; // runs, waited, busy
        uint64_t met = 0;
        for (const RunRecord& run : runs_) {
            auto& counts = byProgram[run.program];
            ++counts[0];
            counts[1] += run.waited ? 1 : 0;
            counts[2] += run.busy ? 1 : 0;
            met += std::any_of(runs_.begin(), runs_.end(), [&](const RunRecord& other) {
                return &other != &run && other.start < run.end && run.start < other.end;
            });
        }
        std::ostringstream out;
        out << "driver: " << runs_.size() << " runs, " << met << " met another run while it ran; "
            << "lists checked " << listsChecked_ << "; korvocmd commits " << committed_ << "; wrong outcomes "
            << wrong_.size() << "\n";
        for (const auto& [program, counts] : byProgram) {
            out << "  " << program << ": " << counts[0] << " runs, " << counts[1] << " waited, " << counts[2]
                << " busy\n";
        }
        return out.str();
    }

    const std::vector<std::string>& wrong() const { return wrong_; }
    uint64_t committed() const { return committed_; }

  private:
    bool running() const { return Clock::now() < deadline_; }

    void pause(std::mt19937& random) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
    }

    // Runs a program with a short wait for the lock, or none at all one time in four (longWait, when
    // given, instead); records it. The run's outcome when it is one a program of the suite may give
    // here (success code, or busy after saying it waits), otherwise nullopt with the wrong outcome noted.
    std::optional<ProgramRun> start(const std::string& name, const char* program,
                                    const std::vector<std::string>& arguments, int success,
                                    std::mt19937& random, int longWait = 0) {
        RunRecord record{.program = name, .start = Clock::now(), .end = {}};
        const int wait = longWait > 0 ? longWait : random() % 4 == 0 ? 0 : 2;
        ProgramRun outcome = runProgram(program, arguments, catalog_, {.environment = {lockTimeout(wait)}});
        outcome.errors = withoutFinalCount(outcome.errors);
        record.end = Clock::now();
        record.waited = outcome.errors.starts_with(waitingLine);
        record.busy = outcome.exitCode == 12;
        const bool fine = record.busy ? outcome.errors == (wait == 0 ? busyLine : waitingLine + busyLine)
                                      : outcome.exitCode == success &&
                                            (outcome.errors.empty() || outcome.errors == waitingLine);
        std::lock_guard lock(mutex_);
        runs_.push_back(record);
        if (!fine) {
            wrong_.push_back(name + ": exit " + std::to_string(outcome.exitCode) + "\n" + outcome.output +
                             outcome.errors);
            return std::nullopt;
        }
        return outcome;
    }

    void note(const std::string& wrong) {
        std::lock_guard lock(mutex_);
        wrong_.push_back(wrong);
    }

    // Whether the records of a dump are those of a state committed between lowest and highest.
    bool committedState(const std::string& dump, uint64_t lowest, uint64_t highest) const {
        const std::string records = recordsOf(dump);
        for (uint64_t version = lowest; version <= highest; ++version) {
            if (states_[version % states_.size()] == records) {
                return true;
            }
        }
        return false;
    }

    uint64_t highestPossible() const { return committed_ + (korvocmdRunning_ ? 1 : 0); }

    void korvocmdLoop() {
        std::mt19937 random(1);
        while (running()) {
            pause(random);
            korvocmdRunning_ = true;
            // The first run waits as long as it takes, so that every driver run commits a change.
            const std::optional<ProgramRun> outcome =
                start("korvocmd", KORVOCMD_PATH, {}, 1, random, committed_ == 0 ? 60 : 0);
            if (outcome && outcome->exitCode == 1 && outcome->output.find("Failed") != std::string::npos) {
                note("korvocmd failed:\n" + outcome->output);
            }
            if (outcome && outcome->exitCode == 1) {
                ++committed_;
            }
            korvocmdRunning_ = false;
            if (outcome && outcome->exitCode == 1) {
                // The change is there: no other program changes the records.
                const std::optional<ProgramRun> dump =
                    start("korvodump", KORVODUMP_PATH, {"--raw"}, 0, random);
                if (dump && dump->exitCode == 0) {
                    ++listsChecked_;
                    if (recordsOf(dump->output) != states_[committed_ % states_.size()]) {
                        note("korvocmd's change is not there after its success");
                    }
                }
            }
        }
    }

    void writerLoop(const std::string& name, const char* program, const std::vector<std::string>& arguments,
                    int success) {
        std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(name)));
        while (running()) {
            pause(random);
            start(name, program, arguments, success, random);
        }
    }

    void listLoop(int reader) {
        std::mt19937 random(10 + reader);
        const std::string name = "LIST" + std::to_string(reader) + ".TXT";
        while (running()) {
            pause(random);
            const std::optional<ProgramRun> outcome = start("kor2pcb", KOR2PCB_PATH, {name}, 0, random);
            if (outcome && outcome->exitCode == 0) {
                ++listsChecked_;
                if (readFile(catalog_ + "/" + name) != list_) {
                    note("kor2pcb wrote a list of no committed state");
                }
            }
        }
    }

    void dumpLoop(int reader) {
        std::mt19937 random(20 + reader);
        uint64_t lastLowest = 0;
        while (running()) {
            pause(random);
            const uint64_t lowest = committed_;
            const std::optional<ProgramRun> outcome =
                start("korvodump", KORVODUMP_PATH, {"--raw"}, 0, random);
            const uint64_t highest = highestPossible();
            if (outcome && outcome->exitCode == 0) {
                ++listsChecked_;
                // In order: never a state older than one committed before this reader's last start.
                if (lowest < lastLowest || !committedState(outcome->output, lowest, highest)) {
                    note("korvodump wrote the records of no state committed while it ran");
                }
                lastLowest = lowest;
            }
        }
    }

    const std::string catalog_;
    const std::vector<std::string> states_;
    const std::string list_;
    Clock::time_point deadline_;
    std::atomic<uint64_t> committed_{0};
    std::atomic<bool> korvocmdRunning_{false};
    std::atomic<uint64_t> listsChecked_{0};
    mutable std::mutex mutex_;
    std::vector<RunRecord> runs_;
    std::vector<std::string> wrong_;
};

std::chrono::milliseconds driverLength() {
    const char* setting = std::getenv("KORVO_DRIVER_SECONDS");
    const long seconds = setting != nullptr ? std::strtol(setting, nullptr, 10) : 0;
    return std::chrono::milliseconds(seconds > 0 ? seconds * 1000 : 3000);
}

TEST(ConcurrencyDriver, ReadersAndWritersStartedAtRandomNeverMeetAHalfDoneChange) {
    TempDir work(TempDir::stayOutside, memoryDirectory());
    const std::string catalog = makeCatalog(work.path());
    writeFile(catalog + "/korvo.cmd", rotation);
    // A first run writes every category field as korvocmd encodes it; from then on the states repeat.
    ASSERT_EQ(runProgram(KORVOCMD_PATH, {}, catalog).exitCode, 1);
    ASSERT_EQ(runProgram(KOR2PCB_PATH, {"LIST.TXT"}, catalog).exitCode, 0);
    const std::string list = readFile(catalog + "/LIST.TXT");

    // The states korvocmd commits, one run after another, until they come round again.
    std::vector<std::string> states;
    {
        TempDir trial;
        copyCatalog(catalog, trial.path());
        for (int run = 0; run < 8; ++run) {
            const std::string records = recordsOf(runProgram(KORVODUMP_PATH, {"--raw"}, trial.path()).output);
            if (!states.empty() && records == states.front()) {
                break;
            }
            states.push_back(records);
            ASSERT_EQ(runProgram(KORVOCMD_PATH, {}, trial.path()).exitCode, 1);
        }
    }
    ASSERT_EQ(states.size(), 3u);

    Driver driver(catalog, states, list);
    driver.run(driverLength());
    std::cout << driver.figures();
    for (const std::string& wrong : driver.wrong()) {
        ADD_FAILURE() << wrong;
    }
    EXPECT_GT(driver.committed(), 0u);
    EXPECT_EQ(verifyCatalog(catalog), "");
    const ProgramRun check = runProgram(KORVOCHK_PATH, {}, catalog);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(recordsOf(runProgram(KORVODUMP_PATH, {"--raw"}, catalog).output),
              states[driver.committed() % states.size()]);
    EXPECT_FALSE(std::filesystem::exists(catalog + "/korvo.jnl"));
}

} // namespace concurrency::driver
