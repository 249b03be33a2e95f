/*
 * Starts a program in a forked child whose standard streams go to files in a temporary directory
 * or to pseudo-terminals, then waits for it by polling. Before the fork, the constructor prepares
 * the keyboard terminal, the optional error terminal, argv and the environment. The child then
 * redirects its streams, closes every other descriptor, sets resource limits, may drop its rights
 * to "nobody", and executes the program. finish polls waitpid, types the late keys once their
 * trigger file appears and drains the error terminal; it then closes the terminals and reads the
 * captured output into a ProgramRun. runProgram is the constructor followed at once by finish.
 */
#include "tests/support/program.h"

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// A pseudo-terminal whose input already holds the keys: the terminal side to keep open while the
// program runs, and the keyboard side for the program's standard input.
struct Keyboard {
    int terminal = -1;
    int keyboard = -1;
};

void closeKeyboard(Keyboard& keyboard) {
    // The program's side is closed before the terminal side. Each descriptor is reset to -1, so a
    // later call on the same struct closes nothing twice.
    for (int* descriptor : {&keyboard.keyboard, &keyboard.terminal}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

// Opens the pseudo-terminal and types the keys; false (nothing left open) when it cannot.
bool typeKeys(const std::string& keys, Keyboard& keyboard) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // The && chain runs in order and stops at the first failing step, so the keyboard side is open
    // before the keys are written to the terminal side.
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
void drainTerminal(int reader, std::string& bytes) {
    char buffer[4096];
    ssize_t done;
    // A read of zero or less ends the loop. This happens when the terminal is empty and also when
    // the read fails.
    while (reader >= 0 && (done = read(reader, buffer, sizeof buffer)) > 0) {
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

// Only text that ends in a newline is examined. The last line starts after the newline that comes
// before the final one. Example: for "a\nkor2cbl: 3 files written\n", rfind from size-2 finds
// index 1, so lineStart is 2; that line matches the kor2cbl pattern and "a\n" is returned.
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
    const bool cmdCount = line.starts_with("korvocmd: ") && line.ends_with(" records changed\n");
    return pcbCount || cblCount || cmdCount ? errors.substr(0, lineStart) : errors;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory, const ProgramOptions& options) {
    StartedProgram started(program, arguments, directory, options);
    return started.finish();
}

StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& directory, const ProgramOptions& options)
    : program_(program), capture_(std::make_unique<TempDir>()), lateKeys_(options.lateKeys),
      lateKeysWhen_(options.lateKeysWhen) {
    Keyboard keyboard;
    // A keyboard terminal is needed even when only late keys are given, because finish types them
    // later through keyboard_[0]; typeKeys then writes an empty string.
    if ((!options.keys.empty() || !options.lateKeys.empty()) && !typeKeys(options.keys, keyboard)) {
        ADD_FAILURE() << "no pseudo-terminal";
        ended_ = true;
        return; // child_ stays -1: finish gives an outcome without an exit code
    }
    // From here the object owns both keyboard descriptors; finish or the destructor closes them.
    keyboard_[0] = keyboard.terminal;
    keyboard_[1] = keyboard.keyboard;
    ErrorTerminal console;
    if (options.errorsOnTerminal && !openErrorTerminal(console)) {
        // openErrorTerminal may fail after it has opened the reading side, so whatever it opened
        // is closed here.
        closeErrorTerminal(console);
        ADD_FAILURE() << "no pseudo-terminal";
        ended_ = true;
        return; // child_ stays -1: finish gives an outcome without an exit code
    }
    errorsOnTerminal_ = options.errorsOnTerminal;
    const std::string outputPath = capture_->file("out");
    const std::string errorsPath = capture_->file("err");
    // execve takes non-const pointers but does not write through them, so the strings' own buffers
    // serve as argv.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The environment is made before the fork: the child of a process with threads may only make
    // the calls that are safe there.
    std::vector<std::string> settings;
    // Each inherited setting is kept unless options.environment sets the same name, and the added
    // settings come after. Example: with PATH=/bin inherited and PATH=/usr/bin in the options,
    // only PATH=/usr/bin reaches the program.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        const std::string_view name = setting.substr(0, setting.find('='));
        const bool replaced = std::any_of(
            options.environment.begin(), options.environment.end(), [&](const std::string& added) {
                return std::string_view(added).substr(0, added.find('=')) == name;
            });
        if (!replaced) {
            settings.emplace_back(setting);
        }
    }
    settings.insert(settings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& setting : settings) {
        // These pointers stay valid because settings is not changed after this loop.
        envp.push_back(setting.data());
    }
    envp.push_back(nullptr);
    const long openMax = sysconf(_SC_OPEN_MAX);
    // This is the bound of the child's fallback closing loop: the sysconf limit, capped at 65536,
    // and 65536 when the limit is unknown.
    const int highestDescriptor = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

    // Flushing every stdio stream before the fork keeps buffered test output from being written
    // twice, once by each process.
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
        // Without a keyboard, standard input is /dev/null, so a program that reads it gets end of
        // file at once.
        const int input = keyboard.keyboard >= 0 ? keyboard.keyboard : open("/dev/null", O_RDONLY);
        const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errors = console.writer >= 0 ? console.writer
                                               : open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0 || errors < 0 || chdir(directory.c_str()) != 0 || dup2(input, 0) < 0 ||
            dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
            // _exit skips the atexit handlers and the stdio buffers copied from the test process.
            // 127 is the status a shell reports for a program it could not run.
            _exit(127);
        }
        // One call where the kernel has it; closing each possible descriptor costs milliseconds a run.
        if (close_range(3, ~0U, 0) != 0) {
            for (int descriptor = 3; descriptor < highestDescriptor; ++descriptor) {
                close(descriptor);
            }
        }
        // With SIGXFSZ ignored, a write over the size limit fails with an error the program can
        // report, instead of the signal ending it. An ignored disposition stays ignored across
        // execve.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{options.fileSize, options.fileSize};
        const rlimit openFiles{options.openFiles, options.openFiles};
        // A limit left at RLIM_INFINITY is not set, so the child keeps the limit it inherited.
        if ((options.fileSize != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ||
            (options.openFiles != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &openFiles) != 0)) {
            _exit(127);
        }
        if (options.unprivileged) {
            // The program is opened before the rights are dropped and started from that descriptor:
            // a build inside a directory that only its owner may enter (a clone in /root) is still
            // run as "nobody".
            const int image = open(program.c_str(), O_RDONLY | O_CLOEXEC);
            const passwd* nobody = getpwnam("nobody");
            // setgroups and setgid come before setuid, because once the user is "nobody" the
            // process may no longer change its groups.
            if (image < 0 || nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                setuid(nobody->pw_uid) != 0) {
                _exit(127);
            }
            // fexecve returns only on failure. O_CLOEXEC closes image in the started program.
            fexecve(image, argv.data(), envp.data());
            _exit(127);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (console.writer >= 0) {
        // Only the program holds the terminal's writing side now, so that it never fills up unread.
        close(console.writer);
        console.writer = -1;
    }
    // errorTerminal_ stays -1 without errorsOnTerminal, and drainTerminal and the closes then do
    // nothing.
    errorTerminal_ = console.reader;
    // ended_ keeps the destructor from sending kill to a negative id. finish returns the default
    // outcome because child_ is negative.
    if (child_ < 0) {
        ADD_FAILURE() << "cannot start " << program;
        ended_ = true;
    }
    // Only the first "{pid}" is replaced. Example: "stop.{pid}" with child 4321 becomes
    // "stop.4321".
    if (const size_t at = lateKeysWhen_.find("{pid}"); at != std::string::npos) {
        lateKeysWhen_.replace(at, 5, std::to_string(child_));
    }
}

StartedProgram::~StartedProgram() {
    if (!ended_) {
        // The kill and wait reap a program the test left running, for example after an early
        // return, so no zombie is left.
        kill(child_, SIGKILL);
        waitpid(child_, &status_, 0);
    }
    Keyboard keyboard{keyboard_[0], keyboard_[1]};
    closeKeyboard(keyboard);
    if (errorTerminal_ >= 0) {
        close(errorTerminal_);
    }
}

bool StartedProgram::waitUntilStopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ended_) {
        // WUNTRACED also reports a child that stopped. A stop leaves ended_ false, so resume and a
        // later wait still work.
        const pid_t waited = waitpid(child_, &status_, WNOHANG | WUNTRACED);
        if (waited == child_) {
            if (WIFSTOPPED(status_)) {
                return true;
            }
            ended_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program_ << " did not stop in time";
            // Reaching the deadline only fails the test here. The program stays for finish or the
            // destructor to kill.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool StartedProgram::hasEnded() {
    if (!ended_) {
        int status = 0;
        const pid_t waited = waitpid(child_, &status, WNOHANG);
        // A failed waitpid also counts as an end; status_ then becomes 0.
        if (waited == child_ || waited < 0) {
            status_ = status;
            ended_ = true;
        }
    }
    return ended_;
}

void StartedProgram::resume() {
    if (!ended_) {
        kill(child_, SIGCONT);
    }
}

std::string StartedProgram::errorsSoFar() const {
    return readFile(capture_->file("err"));
}

ProgramRun StartedProgram::finish() {
    // A program that never started gives the default ProgramRun: exit code -1 and empty text.
    if (child_ < 0) {
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool lateKeysTyped = lateKeys_.empty();
    while (!ended_) {
        const pid_t waited = waitpid(child_, &status_, WNOHANG);
        if (waited == child_ || waited < 0) {
            ended_ = true;
            break;
        }
        // The trigger file is checked on each turn until the late keys have been written. continue
        // goes straight back to waitpid without a sleep.
        if (!lateKeysTyped && access(lateKeysWhen_.c_str(), F_OK) == 0) {
            lateKeysTyped = write(keyboard_[0], lateKeys_.data(), lateKeys_.size()) ==
                            static_cast<ssize_t>(lateKeys_.size());
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program_ << " did not finish in time";
            kill(child_, SIGKILL);
            waitpid(child_, &status_, 0);
            ended_ = true;
            break;
        }
        // Reading the error terminal while the program runs keeps its buffer from filling, which
        // would block the program's writes to standard error.
        drainTerminal(errorTerminal_, consoleBytes_);
        // The loop polls every 100 microseconds while the late keys wait for their trigger, so
        // they are typed soon after the file appears, and every millisecond otherwise.
        std::this_thread::sleep_for(lateKeysTyped ? std::chrono::microseconds(1000)
                                                  : std::chrono::microseconds(100));
    }
    // A last drain takes what the program wrote just before it ended.
    drainTerminal(errorTerminal_, consoleBytes_);
    if (errorTerminal_ >= 0) {
        close(errorTerminal_);
        errorTerminal_ = -1;
    }
    // The terminal stays open until the program has ended, so that its keyboard never hangs up.
    Keyboard keyboard{keyboard_[0], keyboard_[1]};
    closeKeyboard(keyboard);
    keyboard_[0] = keyboard_[1] = -1;
    ProgramRun run;
    // A program ended by a signal, the kill at the deadline included, keeps exitCode -1.
    if (WIFEXITED(status_)) {
        run.exitCode = WEXITSTATUS(status_);
    }
    run.output = readFile(capture_->file("out"));
    run.errors = errorsOnTerminal_ ? consoleBytes_ : readFile(capture_->file("err"));
    return run;
}
