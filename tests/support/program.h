// Runs a built program as a user would: in a given directory, with only the three standard streams
// open, standard input from /dev/null or from a terminal on which keys were typed, and standard
// output and standard error captured. Resource limits can be set for it, so that a test can make a
// file too large to write or a file impossible to open at a chosen point. A program that has not
// finished within two minutes is killed and the test fails, so a test never hangs.
#pragma once

#include "tests/support/tempdir.h"

#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct ProgramRun {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string output; // standard output
    std::string errors; // standard error (console output only with errorsOnTerminal)
};

struct ProgramOptions {
    // With keys, standard input is a pseudo-terminal on which they were typed before the start.
    std::string keys{};
    rlim_t fileSize = RLIM_INFINITY;        // bytes; a write past it fails (SIGXFSZ is ignored)
    rlim_t openFiles = RLIM_INFINITY;       // descriptors, the three standard streams included
    std::vector<std::string> environment{}; // "NAME=VALUE" settings added to the program's environment
    // Keys typed while the program runs, once the file lateKeysWhen exists ("{pid}" in the name stands
    // for the program's process id); standard input is then a pseudo-terminal.
    std::string lateKeys{};
    std::string lateKeysWhen{};
    // Run as the user and group "nobody", without supplementary groups: a process that may write only
    // what everybody may write.
    bool unprivileged = false;
    // Standard error is a pseudo-terminal (the console); what the program wrote there is in errors,
    // with the terminal's line ends ("\r\n").
    bool errorsOnTerminal = false;
};

// Standard error without the final count that kor2pcb, kor2cbl and korvocmd print there when it is not
// a terminal (a last line "kor2pcb: ... written, ... left out", "kor2cbl: ... written" or "korvocmd: ...
// records changed"), for a test that checks the other lines.
std::string withoutFinalCount(const std::string& errors);

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory, const ProgramOptions& options = {});

// A program started and not yet waited for, so that a test can start another against it.
class StartedProgram {
  public:
    StartedProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& directory, const ProgramOptions& options = {});
    ~StartedProgram(); // kills and waits for a program not finished
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // Waits until the program has stopped itself (the fault layer's pause) or has ended; true when it
    // stopped. Fails the test after two minutes.
    bool waitUntilStopped();
    // Whether the program has ended; never waits.
    bool hasEnded();
    // Lets a stopped program go on.
    void resume();
    // What the program has written to standard error so far.
    std::string errorsSoFar() const;
    // Waits for the end of the program (killed after two minutes), and gives its outcome.
    ProgramRun finish();

  private:
    std::string program_;
    std::unique_ptr<TempDir> capture_; // standard output and standard error
    int keyboard_[2] = {-1, -1};       // the pseudo-terminal of typed keys, kept open to the end
    pid_t child_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string lateKeys_;     // typed once the file lateKeysWhen_ exists
    std::string lateKeysWhen_; // with the program's process id in place of "{pid}"
    bool errorsOnTerminal_ = false;
    int errorTerminal_ = -1;   // the reading side of standard error's pseudo-terminal
    std::string consoleBytes_; // what the program wrote there so far
};
