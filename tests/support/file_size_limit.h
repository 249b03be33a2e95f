// Limits the size of files this process may write to `bytes` while the object lives; a write across
// the limit transfers only the bytes below it, a write past it fails (SIGXFSZ is ignored meanwhile).
#pragma once

#include <sys/resource.h>

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};
