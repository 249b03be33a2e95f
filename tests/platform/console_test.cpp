// The console keeps process-wide state (the terminal mode, whether the console is a terminal), so
// every case runs in a child process with its own standard streams.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs body in a child process and returns its wait status; a child that has not finished within a
// few seconds is killed, so a test can never hang. The parent runs meanwhile (if given) after the fork:
// the test process stays single-threaded, since a fork beside a running thread can leave the child
// with a lock that thread held (the sanitizers' allocator among them) and hang it.
int runChild(const std::function<int()>& body, const std::function<void()>& meanwhile = {}) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::_Exit(body());
    }
    EXPECT_GT(child, 0);
    if (meanwhile) {
        meanwhile();
    }
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(10ms)) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "child did not finish in time";
            return status;
        }
    }
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Reads from fd until expected bytes arrived or waitMs passed without more.
std::string readAvailable(int fd, size_t expected, int waitMs = 1000) {
    std::string bytes;
    char buffer[256];
    pollfd input{fd, POLLIN, 0};
    while (bytes.size() < expected && poll(&input, 1, waitMs) > 0) {
        const ssize_t done = read(fd, buffer, sizeof buffer);
        if (done <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(done));
    }
    return bytes;
}

// A pseudo-terminal pair; the slave side is not the controlling terminal of the test.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        }
    }
    ~Terminal() {
        close(slave);
        close(master);
    }
    bool canonicalWithEcho() const {
        termios mode;
        return tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
    }
};

TEST(ConsoleTest, NoKeyboardWhenInputIsNotATerminal) {
    const int status = runChild([] {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0) {
            return 2;
        }
        return !consoleKeyWaiting() && !consoleKeyWaiting() && consoleReadKey() == -1 ? 0 : 1;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST(ConsoleTest, KeyWaitingDoesNotConsumeTheKey) {
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = getpid();
    const auto child = [&] {
        if (dup2(terminal.slave, STDIN_FILENO) < 0 || getppid() != parent) {
            return 2;
        }
        if (consoleKeyWaiting()) {
            return 3;
        }
        if (write(ready[1], "r", 1) != 1) {
            return 2;
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!consoleKeyWaiting()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return 4;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!consoleKeyWaiting()) {
            return 5;
        }
        if (consoleReadKey() != 'k') {
            return 6;
        }
        if (consoleKeyWaiting()) {
            return 7;
        }
        std::exit(0); // runs the exit handler that restores the terminal
    };
    const auto typeKeyWhenReady = [&] {
        // Types the key once the child has switched the terminal to key mode.
        char signal;
        pollfd input{ready[0], POLLIN, 0};
        if (poll(&input, 1, 5000) == 1 && read(ready[0], &signal, 1) == 1) {
            EXPECT_EQ(write(terminal.master, "k", 1), 1);
        }
    };
    const int status = runChild(child, typeKeyWhenReady);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(exitedWith(status, 0)) << "child status " << status;
    // An echo would have reached the master side when the key was typed.
    EXPECT_EQ(readAvailable(terminal.master, 1, 0), "");
    EXPECT_TRUE(terminal.canonicalWithEcho());
}

TEST(ConsoleTest, TerminationSignalRestoresTheTerminal) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        Terminal terminal;
        ASSERT_GE(terminal.slave, 0);
        const int status = runChild([&] {
            if (dup2(terminal.slave, STDIN_FILENO) < 0) {
                return 2;
            }
            // The test may run with the signal ignored (a background job of a script); the console
            // rightly leaves an ignored signal alone.
            signal(signalNumber, SIG_DFL);
            consoleKeyWaiting();
            if (terminal.canonicalWithEcho()) {
                return 3; // key mode was not set
            }
            raise(signalNumber);
            return 4;
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_TRUE(terminal.canonicalWithEcho()) << signalNumber;
    }
}

TEST(ConsoleTest, OutputGoesToATerminalAfterStandardOutput) {
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    const int status = runChild([&] {
        if (dup2(terminal.slave, STDOUT_FILENO) < 0 || dup2(terminal.slave, STDERR_FILENO) < 0) {
            return 2;
        }
        // Standard output holds these in its line buffer until the console call flushes it.
        std::printf("out");
        consoleClear();
        std::printf("mid");
        consolePrintf("%6lu\r", 42UL);
        return 0;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    const std::string expected = "out\x1b[2J\x1b[Hmid    42\r";
    EXPECT_EQ(readAvailable(terminal.master, expected.size()), expected);
}

TEST(ConsoleTest, OutputIsDroppedWhenStandardErrorIsNotATerminal) {
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    const int status = runChild([&] {
        if (dup2(errors[1], STDERR_FILENO) < 0) {
            return 2;
        }
        consoleClear();
        consolePrintf("%6lu\r", 42UL);
        return 0;
    });
    close(errors[1]);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    char byte;
    EXPECT_EQ(read(errors[0], &byte, 1), 0);
    close(errors[0]);
}

} // namespace
