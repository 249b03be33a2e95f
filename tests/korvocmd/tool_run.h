// Runs a built program as a user would: in a given directory, standard input from /dev/null, standard
// output and standard error captured. Only the three standard streams are open in the program, and
// resource limits can be set for it, so that a test can make a file too large to write or a file
// impossible to open at a chosen point. A program that has not finished within a generous time is
// killed, so a test never hangs.
#pragma once

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tooltest {

struct ToolRun {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string output; // standard output
    std::string errors; // standard error (no console output: it is not a terminal)
};

struct ToolLimits {
    rlim_t fileSize = RLIM_INFINITY;  // bytes; a write past it fails (SIGXFSZ is ignored)
    rlim_t openFiles = RLIM_INFINITY; // descriptors, the three standard streams included
};

inline std::string readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in a directory, sorted.
inline std::vector<std::string> directoryEntries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& directory, ToolLimits limits = {}) {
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
        const int input = open("/dev/null", O_RDONLY);
        const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0 || errors < 0 || chdir(directory.c_str()) != 0 || dup2(input, 0) < 0 ||
            dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
            _exit(127);
        }
        for (int descriptor = 3; descriptor < highestDescriptor; ++descriptor) {
            close(descriptor);
        }
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limits.fileSize, limits.fileSize};
        const rlimit openFiles{limits.openFiles, limits.openFiles};
        if ((limits.fileSize != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ||
            (limits.openFiles != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &openFiles) != 0)) {
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }

    ToolRun run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program << " did not finish in time";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.output = readWhole(outputPath);
    run.errors = readWhole(errorsPath);
    return run;
}

} // namespace tooltest
