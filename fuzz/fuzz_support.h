// What the fuzz targets share: a scratch directory of their own, entered once per process (the
// engine wants a short working directory), whole-file writes, and the check that stops a run when
// something that must hold does not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

// A fresh directory under /dev/shm (or /tmp), made once per process, that is the working directory while an
// input is handled: every input's files are written there (the engine wants a short working directory), so
// several runs side by side do not meet. The directory the run started in is restored afterwards,
// since libFuzzer reads and writes its corpus and artifacts by the paths it was given. The directory
// goes when the process exits normally.
class InScratchDirectory {
  public:
    InScratchDirectory() : home_(open(".", O_RDONLY | O_DIRECTORY)) {
        static const std::string scratch = [] {
            // In memory where the machine offers it: the targets write files for every input.
            char shared[] = "/dev/shm/kfz.XXXXXX";
            char pattern[] = "/tmp/kfz.XXXXXX";
            if (mkdtemp(shared) != nullptr) {
                directory() = shared;
            } else if (mkdtemp(pattern) != nullptr) {
                directory() = pattern;
            } else {
                std::perror("scratch directory");
                std::abort();
            }
            // Registered after the path was made, so that it runs before the path is destroyed.
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(directory(), ignored);
            });
            return directory();
        }();
        if (home_ < 0 || chdir(scratch.c_str()) != 0) {
            std::perror("scratch directory");
            std::abort();
        }
    }
    ~InScratchDirectory() {
        if (fchdir(home_) != 0) {
            std::perror("working directory");
            std::abort();
        }
        close(home_);
    }
    InScratchDirectory(const InScratchDirectory&) = delete;
    InScratchDirectory& operator=(const InScratchDirectory&) = delete;

  private:
    // The scratch directory's path, removed with everything in it when the process exits.
    static std::string& directory() {
        static std::string path;
        return path;
    }

    int home_;
};

// Writes size bytes to name in the working directory, replacing what it held.
inline void writeFile(const char* name, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(name, "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror(name);
        std::abort();
    }
}

// Stops the run with the message when the condition that must hold does not.
inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz: must hold: %s\n", what);
        std::abort();
    }
}

} // namespace fuzz
