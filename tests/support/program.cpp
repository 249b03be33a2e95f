#include "tests/support/program.h"

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

} // namespace

std::string withoutFinalCount(const std::string& errors) {
    if (errors.empty() || errors.back() != '\n') {
        return errors;
    }
    const size_t start = errors.rfind('\n', errors.size() - 2);
    const size_t lineStart = start == std::string::npos ? 0 : start + 1;
    const std::string line = errors.substr(lineStart);
    const bool pcbCount = line.starts_with("kor2pcb: ") && line.ends_with(" left out\n") &&
                          line.find(" entries written, ") != std::string::npos;
    const bool cblCount = line.starts_with("kor2cbl: ") && line.ends_with(" files written\n");
    return pcbCount || cblCount ? errors.substr(0, lineStart) : errors;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory, const ProgramOptions& options) {
    Keyboard keyboard;
    if ((!options.keys.empty() || !options.lateKeys.empty()) && !typeKeys(options.keys, keyboard)) {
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
        const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
        if (options.unprivileged) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                setuid(nobody->pw_uid) != 0) {
                _exit(127);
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
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string lateKeysWhen = options.lateKeysWhen;
    if (const size_t at = lateKeysWhen.find("{pid}"); at != std::string::npos) {
        lateKeysWhen.replace(at, 5, std::to_string(child));
    }
    bool lateKeysTyped = options.lateKeys.empty();
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (!lateKeysTyped && access(lateKeysWhen.c_str(), F_OK) == 0) {
            lateKeysTyped = write(keyboard.terminal, options.lateKeys.data(), options.lateKeys.size()) ==
                            static_cast<ssize_t>(options.lateKeys.size());
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program << " did not finish in time";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(lateKeysTyped ? std::chrono::microseconds(2000)
                                                  : std::chrono::microseconds(100));
    }
    // The terminal stays open until the program has ended, so that its keyboard never hangs up.
    closeKeyboard(keyboard);
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.output = readFile(outputPath);
    run.errors = readFile(errorsPath);
    return run;
}
