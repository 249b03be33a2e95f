/*
 * Checks the fault layer that sits under the files.h and streams.h calls. While armed it counts
 * calls by kind, fails a chosen call once or from then on, cuts a write short, ends the process
 * before or after a call, or simulates a power loss that drops whatever was not synced. Tests
 * whose plan ends the process run it in a forked child through inChild, and the parent then
 * inspects the files the child left. losePowerAfter runs a body twice: once to count its calls,
 * then again with power lost at the next call.
 */
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/streams.h"

#include "tests/platform/platform_test.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FaultsTest : public PlatformTest {
  protected:
    // Disarming after every test keeps a plan armed by one test, or left armed by a failed
    // assertion, from faulting the calls of the next test.
    void TearDown() override { faultDisarm(); }
};

// Runs body in a forked child, which arms the layer itself; returns the child's wait status. A fault
// that ends the process ends only the child.
template <typename Body> int inChild(Body body) {
    const pid_t pid = fork();
    // The child leaves through _exit rather than returning, so it never goes on to run the rest of
    // the test program as a second copy.
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Crash and power-loss plans are expected to end the process with SIGKILL; a normal exit, or death
// by any other signal, counts as not killed.
bool killed(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs body in a child with a power-loss plan whose power goes at the first call after body (a
// first child counts body's calls). prepare makes the files before each child. Returns whether the
// second child died of it.
bool losePowerAfter(const std::function<void()>& prepare, void (*body)(), uint64_t seed = 0) {
    // prepare runs before each child so that the second child starts from the same files the first
    // one counted its calls on.
    prepare();
    const int counted = inChild([&] {
        faultArm({});
        body();
        // The count travels back as the exit status, which keeps only its low 8 bits, so body must
        // make fewer than 256 counted calls.
        _exit(static_cast<int>(faultCounts()[static_cast<size_t>(FaultCall::any)]));
    });
    const uint64_t calls = static_cast<uint64_t>(WEXITSTATUS(counted));
    prepare();
    return killed(inChild([&] {
        // With calls = 3, power goes at call 4, which is the fileClose(-1) below; body itself runs
        // to its end unharmed.
        faultArm({.action = FaultAction::powerLoss, .at = calls + 1, .seed = seed});
        body();
        // This call exists only to be the counted call the plan fires on; its own result never
        // matters.
        fileClose(-1);
    }));
}

// One call of each kind, in the order of FaultCall; every result is recorded (0 or more: done, -1:
// failed) with the errno of a failure.
struct Outcome {
    int result;
    int error;
};

// Notes eleven outcomes, one per kind, so the outcome of kind k is at index k - 1. The closing
// fileClose(opened) is a twelfth, unnoted call, which is why close is counted twice and all calls
// together 12. Because the calls run in kind order, the k-th call overall is also the call of kind
// k.
std::vector<Outcome> everyKind() {
    std::vector<Outcome> outcomes;
    auto note = [&](long long result) {
        // errno is read only for a failed call and then cleared, so a later note cannot pick up a
        // value left over from an earlier call.
        outcomes.push_back({result < 0 ? -1 : 0, result < 0 ? errno : 0});
        errno = 0;
    };
    // writeFile does not go through the counted calls; the exact counts in CountsEveryKindOfCall
    // would break if it did.
    writeFile("old.db", "old bytes");
    const int opened = fileOpen("old.db");
    note(opened);
    const int created = fileCreate("new.db");
    note(created);
    char buffer[4];
    note(fileRead(opened, buffer, sizeof buffer));
    note(fileWrite(created, "abcdef", 6));
    note(fileTruncate(created, 4));
    note(fileSync(created));
    note(fileSyncDirectory("new.db"));
    note(fileRename("new.db", "moved.db"));
    note(fileDelete("old.db"));
    note(fileClose(created));
    // The directory is opened straight from the host, so that only the lock call counts.
    const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    note(fileLock(directory, FileLock::shared));
    close(directory);
    fileClose(opened);
    return outcomes;
}

TEST_F(FaultsTest, CountsEveryKindOfCall) {
    faultArm({});
    everyKind();
    // Every kind is expected once, except close (2) and the total kept under any (12).
    FaultCounts expected{};
    expected.fill(1);
    expected[static_cast<size_t>(FaultCall::any)] = 12;
    expected[static_cast<size_t>(FaultCall::close)] = 2;
    EXPECT_EQ(faultCounts(), expected);

    // A stream's opens, buffer fills and flushes and closes count too.
    faultArm({});
    Stream* out = streamOpen("list.txt", StreamMode::textWrite);
    ASSERT_NE(out, nullptr);
    streamPrintf(out, "line\n");
    EXPECT_TRUE(streamClose(out));
    Stream* in = streamOpen("list.txt", StreamMode::textRead);
    ASSERT_NE(in, nullptr);
    char line[16];
    EXPECT_TRUE(streamGetLine(in, line, sizeof line));
    EXPECT_TRUE(streamClose(in));
    const FaultCounts counts = faultCounts();
    EXPECT_EQ(counts[static_cast<size_t>(FaultCall::create)], 1u);
    EXPECT_EQ(counts[static_cast<size_t>(FaultCall::open)], 1u);
    EXPECT_EQ(counts[static_cast<size_t>(FaultCall::write)], 1u);
    // Only a lower bound is set here, because the test does not pin how many buffer fills the
    // stream's read makes.
    EXPECT_GE(counts[static_cast<size_t>(FaultCall::read)], 1u);
    EXPECT_EQ(counts[static_cast<size_t>(FaultCall::close)], 2u);
    // The stream opened in text mode writes each "\n" as "\r\n".
    EXPECT_EQ(get("list.txt"), "line\r\n");

    faultDisarm();
    everyKind();
    // Calls made while disarmed leave the last counts readable and unchanged.
    EXPECT_EQ(faultCounts(), counts); // unarmed calls are not counted
}

TEST_F(FaultsTest, FailsTheChosenCallOfEachKindOnceOrFromThenOn) {
    // Kind 0 is any, so the loop runs over the real kinds only.
    for (int kind = 1; kind < faultCallKinds; ++kind) {
        for (const bool repeat : {false, true}) {
            SCOPED_TRACE(std::string(faultCallName(static_cast<FaultCall>(kind))) +
                         (repeat ? " repeat" : ""));
            // Aimed at the call of that kind, and at the same call by its number among all calls.
            for (const FaultCall aim : {static_cast<FaultCall>(kind), FaultCall::any}) {
                // A moved.db left over from the last round would make the rename fail, since
                // rename never replaces an existing file.
                std::filesystem::remove_all("moved.db");
                faultArm({.action = FaultAction::fail,
                          .call = aim,
                          .at = aim == FaultCall::any ? static_cast<uint64_t>(kind) : 1,
                          .error = ENOSPC,
                          .repeat = repeat});
                const std::vector<Outcome> outcomes = everyKind();
                for (int call = 1; call < faultCallKinds; ++call) {
                    // A repeat aimed at any also fails every later call of any kind. A repeat
                    // aimed at a kind has nothing more to hit, because everyKind notes only one
                    // call of each kind.
                    const bool fails = call == kind || (repeat && aim == FaultCall::any && call > kind);
                    const Outcome& outcome = outcomes[static_cast<size_t>(call - 1)];
                    if (fails) {
                        EXPECT_EQ(outcome.result, -1) << call;
                        EXPECT_EQ(outcome.error, ENOSPC) << call;
                    } else if (kind > 2) {
                        // (A failed open or create fails the calls on its descriptor anyway.)
                        EXPECT_EQ(outcome.result, 0) << call;
                    }
                }
                faultDisarm();
            }
        }
    }
}

TEST_F(FaultsTest, RepeatedFailureGoesOnForItsKind) {
    // From the second write on, every write fails, and that includes fileWriteAt.
    faultArm({.action = FaultAction::fail, .call = FaultCall::write, .at = 2, .error = EIO, .repeat = true});
    const int fd = fileCreate("f.db");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fileWrite(fd, "a", 1), 1);
    EXPECT_EQ(fileWrite(fd, "b", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fileWriteAt(fd, 0, "c", 1), -1);
    char byte;
    EXPECT_EQ(fileReadAt(fd, 0, &byte, 1), 1); // other kinds go on
    EXPECT_EQ(fileClose(fd), 0);
    // Only the first write reached the file.
    EXPECT_EQ(get("f.db"), "a");
}

TEST_F(FaultsTest, ShortWriteWritesHalfThenFails) {
    faultArm({.action = FaultAction::shortWrite, .at = 2, .error = ENOSPC});
    const int fd = fileCreate("f.db");
    // The first write goes through in full, and the second one is the one cut short.
    EXPECT_EQ(fileWrite(fd, "0123", 4), 4);
    // Half of the six bytes ("456") are written, and then the call fails with ENOSPC.
    EXPECT_EQ(fileWrite(fd, "456789", 6), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fileWrite(fd, "x", 1), 1); // once: the next write goes through
    fileClose(fd);
    EXPECT_EQ(get("f.db"), "0123456x");

    // Through a stream: the list's close reports the failure.
    faultArm({.action = FaultAction::shortWrite, .at = 1});
    Stream* stream = streamOpen("s.txt", StreamMode::binaryWrite);
    ASSERT_NE(stream, nullptr);
    streamWrite(stream, "abcdefgh", 8);
    EXPECT_FALSE(streamClose(stream));
    EXPECT_EQ(get("s.txt"), "abcd");
}

TEST_F(FaultsTest, CrashEndsTheProcessBeforeOrAfterTheCall) {
    const struct {
        FaultAction action;
        const char* left;
    } cases[] = {{FaultAction::crashBefore, "one"}, {FaultAction::crashAfter, "onetwo"}};
    for (const auto& c : cases) {
        const int status = inChild([&] {
            faultArm({.action = c.action, .call = FaultCall::write, .at = 2});
            const int fd = fileCreate("f.db");
            fileWrite(fd, "one", 3);
            fileWrite(fd, "two", 3);
            _exit(0); // not reached
        });
        EXPECT_TRUE(killed(status));
        EXPECT_EQ(get("f.db"), c.left);
    }
}

// Each case starts from data.db holding "synced" and no other.db. Its run makes changes, then
// power is lost, and the file names and contents that are left are compared.
TEST_F(FaultsTest, PowerLossDropsWhatWasNotSynced) {
    const struct {
        const char* name;
        void (*run)();
        std::set<std::string> names;
        const char* data;  // data.db afterwards
        const char* other; // other.db afterwards
    } cases[] = {
        {"unsynced overwrite and growth put back",
         [] {
             const int fd = fileOpen("data.db");
             fileWriteAt(fd, 2, "XXXXXXXXXXXX", 12);
         },
         {"data.db"},
         "synced",
         "<missing>"},
        {"a cut put back",
         [] {
             const int fd = fileOpen("data.db");
             fileTruncate(fd, 2);
             fileWriteAt(fd, 4, "Z", 1);
         },
         {"data.db"},
         "synced",
         "<missing>"},
        {"synced bytes kept",
         [] {
             const int fd = fileOpen("data.db");
             fileWriteAt(fd, 0, "SYNCED!", 7);
             fileSync(fd);
             fileWriteAt(fd, 0, "lost", 4);
         },
         {"data.db"},
         "SYNCED!",
         "<missing>"},
        {"new file without a directory sync gone",
         [] {
             const int fd = fileCreate("other.db");
             fileWrite(fd, "new", 3);
             fileSync(fd);
         },
         {"data.db"},
         "synced",
         "<missing>"},
        {"new file with data and directory synced kept",
         [] {
             const int fd = fileCreate("other.db");
             fileWrite(fd, "new", 3);
             fileSync(fd);
             fileSyncDirectory("other.db");
         },
         {"data.db", "other.db"},
         "synced",
         "new"},
        {"a sync of the file system keeps the bytes of every file written",
         [] {
             const int fd = fileOpen("data.db");
             fileWriteAt(fd, 0, "ALL", 3);
             const int created = fileCreate("other.db");
             fileWrite(created, "new", 3);
             // fileSyncAll keeps the unsynced "ALL" in data.db as well; the "x" written after it
             // is lost, so "ALLced" is left.
             fileSyncAll(created);
             fileWriteAt(fd, 0, "x", 1);
             fileSyncDirectory("other.db");
         },
         {"data.db", "other.db"},
         "ALLced",
         "new"},
        {"new file with only its directory synced kept empty",
         [] {
             const int fd = fileCreate("other.db");
             fileWrite(fd, "new", 3);
             // The directory sync keeps the name, but the unsynced bytes are lost, so other.db
             // survives empty.
             fileSyncDirectory("other.db");
         },
         {"data.db", "other.db"},
         "synced",
         ""},
        {"replace without a directory sync undone",
         [] {
             const int fd = fileCreate("other.db");
             fileWrite(fd, "new", 3);
             fileSync(fd);
             // The target name resolves to the existing data.db whatever its case.
             fileReplace("other.db", "DATA.DB");
         },
         {"data.db"},
         "synced",
         "<missing>"},
        {"replace with a directory sync kept",
         [] {
             const int fd = fileCreate("other.db");
             fileWrite(fd, "new", 3);
             fileSync(fd);
             fileReplace("other.db", "DATA.DB");
             fileSyncDirectory("data.db");
         },
         {"data.db"},
         "new",
         "<missing>"},
        {"delete and rename undone",
         [] {
             fileRename("data.db", "other.db");
             fileDelete("other.db");
         },
         {"data.db"},
         "synced",
         "<missing>"},
        {"recreated file put back whole",
         [] {
             // fileCreate truncates the existing data.db, and the power loss brings back its whole
             // earlier contents.
             const int fd = fileCreate("data.db");
             fileWrite(fd, "x", 1);
         },
         {"data.db"},
         "synced",
         "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(losePowerAfter(
            [] {
                std::filesystem::remove_all("other.db");
                writeFile("data.db", "synced");
            },
            c.run));
        // Listing the directory catches any file that was left over or brought back where it
        // should not be.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(get("data.db"), c.data);
        EXPECT_EQ(get("other.db"), c.other);
    }
}

TEST_F(FaultsTest, PowerLossKeepsASeededPartOfWholeSectors) {
    const std::string before(4096, 'a');
    const std::string after(4096, 'b');
    auto rewrite = [] {
        const int fd = fileOpen("data.db");
        // Writes 4096 'b' over 4096 'a': eight 512-byte sectors, each of which may come back old
        // or new.
        fileWriteAt(fd, 0, std::string(4096, 'b').data(), 4096);
    };
    auto lose = [&](uint64_t seed) {
        EXPECT_TRUE(losePowerAfter([&] { writeFile("data.db", before); }, rewrite, seed));
        return get("data.db");
    };
    // Seed 0 keeps none of the unsynced rewrite.
    EXPECT_EQ(lose(0), before);
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const std::string left = lose(seed);
        ASSERT_EQ(left.size(), before.size());
        for (size_t sector = 0; sector < left.size(); sector += 512) {
            const std::string part = left.substr(sector, 512);
            EXPECT_TRUE(part == before.substr(0, 512) || part == after.substr(0, 512)) << seed;
        }
        EXPECT_EQ(lose(seed), left) << "the same seed keeps the same part";
        seen.insert(left);
    }
    // With eight seeds, at least three different mixes of sectors must appear.
    EXPECT_GE(seen.size(), 3u); // different seeds keep different parts
}

} // namespace
