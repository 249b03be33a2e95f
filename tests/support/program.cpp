#include "tests/support/program.h"

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A pseudo-terminal whose input already holds the keys: the terminal side to keep open while the
// program runs, and the keyboard side for the program's standard input.
struct Keyboard {
    int terminal = -1;
    int keyboard = -1;
};

void closeKeyboard(Keyboard& keyboard) {
    for (int* descriptor : {&keyboard.keyboard, &keyboard.terminal}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

// Opens the pseudo-terminal and types the keys; false (nothing left open) when it cannot.
bool typeKeys(const std::string& keys, Keyboard& keyboard) {
    keyboard.terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (keyboard.terminal >= 0 && grantpt(keyboard.terminal) == 0 && unlockpt(keyboard.terminal) == 0 &&
        (keyboard.keyboard = open(ptsname(keyboard.terminal), O_RDWR | O_NOCTTY)) >= 0 &&
        write(keyboard.terminal, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size())) {
        return true;
    }
    closeKeyboard(keyboard);
    return false;
}

// A pseudo-terminal for standard error: the side the program writes to, and the side the test reads.
struct ErrorTerminal {
    int reader = -1;
    int writer = -1;
};

bool openErrorTerminal(ErrorTerminal& terminal) {
    terminal.reader = posix_openpt(O_RDWR | O_NOCTTY);
    return terminal.reader >= 0 && grantpt(terminal.reader) == 0 && unlockpt(terminal.reader) == 0 &&
           fcntl(terminal.reader, F_SETFL, O_NONBLOCK) == 0 &&
           (terminal.writer = open(ptsname(terminal.reader), O_RDWR | O_NOCTTY)) >= 0;
}

// Appends what the terminal holds for reading, without waiting.
void drainTerminal(const ErrorTerminal& terminal, std::string& bytes) {
    char buffer[4096];
    ssize_t done;
    while (terminal.reader >= 0 && (done = read(terminal.reader, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(done));
    }
}

void closeErrorTerminal(ErrorTerminal& terminal) {
    for (int* descriptor : {&terminal.writer, &terminal.reader}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

} // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory, const ProgramOptions& options) {
    Keyboard keyboard;
    if (!options.keys.empty() && !typeKeys(options.keys, keyboard)) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    ErrorTerminal console;
    if (options.errorsOnTerminal && !openErrorTerminal(console)) {
        closeErrorTerminal(console);
        closeKeyboard(keyboard);
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    TempDir capture;
    const std::string outputPath = capture.file("out");
    const std::string errorsPath = capture.file("err");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const long openMax = sysconf(_SC_OPEN_MAX);
    const int highestDescriptor = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int input = keyboard.keyboard >= 0 ? keyboard.keyboard : open("/dev/null", O_RDONLY);
        const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errors = console.writer >= 0 ? console.writer
                                               : open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0 || errors < 0 || chdir(directory.c_str()) != 0 || dup2(input, 0) < 0 ||
            dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
            _exit(127);
        }
        // One call where the kernel has it; closing each possible descriptor costs milliseconds a run.
        if (close_range(3, ~0U, 0) != 0) {
            for (int descriptor = 3; descriptor < highestDescriptor; ++descriptor) {
                close(descriptor);
            }
        }
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{options.fileSize, options.fileSize};
        const rlimit openFiles{options.openFiles, options.openFiles};
        if ((options.fileSize != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ||
            (options.openFiles != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &openFiles) != 0)) {
            _exit(127);
        }
        for (const std::string& setting : options.environment) {
            putenv(const_cast<char*>(setting.c_str()));
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun run;
    std::string consoleBytes;
    if (console.writer >= 0) {
        // Only the program holds the terminal's writing side now, so that it never fills up unread.
        close(console.writer);
        console.writer = -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program << " did not finish in time";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        drainTerminal(console, consoleBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drainTerminal(console, consoleBytes);
    closeErrorTerminal(console);
    // The terminal stays open until the program has ended, so that its keyboard never hangs up.
    closeKeyboard(keyboard);
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.output = readFile(outputPath);
    run.errors = options.errorsOnTerminal ? consoleBytes : readFile(errorsPath);
    return run;
}
