// What the fuzz targets share: a scratch directory of their own, entered once per process (the
// engine wants a short working directory), whole-file writes, file lengths and the file-size limit,
// and the check that stops a run when something that must hold does not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The length of a file in the working directory; 0 when it is missing.
inline uint64_t fileLength(const char* name) {
    struct stat status {};
    return stat(name, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// No file of the process may grow past this many bytes: an input is at most a few hundred kilobytes,
// and one call may add a few blocks to it. A write past the limit raises SIGXFSZ, which libFuzzer
// reports as a finding ("file size exceeded") with the input that made it, instead of a sparse file
// of gigabytes that nothing else would notice.
inline constexpr rlim_t fileSizeLimit = rlim_t{64} << 20;

inline void limitFileSize() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("file size limit");
        std::abort();
    }
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? fileSizeLimit : std::min(limit.rlim_max, fileSizeLimit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("file size limit");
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
