// Runs a built program as a user would: in a directory of its own, standard input from /dev/null (or
// a terminal on which keys were typed), standard output and standard error captured. A program that has not
// finished within a generous time is killed, so a test never hangs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ProgramRun {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string output; // standard output
    std::string errors; // standard error (empty: the console is dropped when it is not a terminal)
};

// With keys given, standard input is a pseudo-terminal on which the keys were typed before the start.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& directory, const std::string& keys = "") {
    int output[2];
    int errors[2];
    if (pipe(output) != 0 || pipe(errors) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    int terminal = -1;
    int keyboard = -1;
    if (!keys.empty()) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
            (keyboard = open(ptsname(terminal), O_RDWR | O_NOCTTY)) < 0 ||
            write(terminal, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int input = keyboard >= 0 ? keyboard : open("/dev/null", O_RDONLY);
        if (chdir(directory.c_str()) != 0 || input < 0 || dup2(input, 0) < 0 || dup2(output[1], 1) < 0 ||
            dup2(errors[1], 2) < 0) {
            _exit(127);
        }
        close(output[0]);
        close(errors[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(output[1]);
    close(errors[1]);
    if (keyboard >= 0) {
        close(keyboard);
    }

    ProgramRun run;
    pollfd streams[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string* texts[2] = {&run.output, &run.errors};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(streams, 2, 1000) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd >= 0 && streams[i].revents != 0) {
                char buffer[4096];
                const ssize_t done = read(streams[i].fd, buffer, sizeof buffer);
                if (done > 0) {
                    texts[i]->append(buffer, static_cast<size_t>(done));
                } else {
                    close(streams[i].fd);
                    streams[i].fd = -1;
                    --open;
                }
            }
        }
    }
    if (open > 0) {
        ADD_FAILURE() << program << " did not finish in time";
        kill(child, SIGKILL);
        for (const pollfd& stream : streams) {
            if (stream.fd >= 0) {
                close(stream.fd);
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (terminal >= 0) {
        close(terminal);
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

// The names in a directory, sorted.
inline std::vector<std::string> directoryNames(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
