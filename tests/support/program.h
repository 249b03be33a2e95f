// Runs a built program as a user would: in a given directory, with only the three standard streams
// open, standard input from /dev/null or from a terminal on which keys were typed, and standard
// output and standard error captured. Resource limits can be set for it, so that a test can make a
// file too large to write or a file impossible to open at a chosen point. A program that has not
// finished within two minutes is killed and the test fails, so a test never hangs.
#pragma once

#include <string>
#include <sys/resource.h>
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
    // Standard error is a pseudo-terminal (the console); what the program wrote there is in errors,
    // with the terminal's line ends ("\r\n").
    bool errorsOnTerminal = false;
};

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory, const ProgramOptions& options = {});
