// A file read front to back through a window of one piece, for walks over files of any size in the
// memory of one piece. The window moves only when asked to, so that pointers into it stay valid
// while a caller looks ahead of its position.
#pragma once

#include <cstdint>
#include <vector>

class FileWindow {
  public:
    // Reads the file open as fd, of size bytes, in pieces of pieceBytes.
    FileWindow(int fd, uint64_t size, uint32_t pieceBytes);

    uint64_t size() const { return size_; }
    // Whether a read of the file failed.
    bool failed() const { return failed_; }

    // Makes [at, at + count) readable, moving the window to start at `at` when it does not hold that
    // range already (the piece then holds pieceBytes, or count when that is more, cut at the end of
    // the file): true, or false when the range runs past the end of the file or cannot be read.
    // Pointers handed out before a move are stale after it.
    bool reach(uint64_t at, uint32_t count);

    // The bytes [at, at + count) when the window holds them, else null.
    const uint8_t* bytes(uint64_t at, uint32_t count) const {
        if (at < start_ || at - start_ > piece_.size() || piece_.size() - (at - start_) < count) {
            return nullptr;
        }
        return piece_.data() + (at - start_);
    }

  private:
    int fd_;
    uint64_t size_;
    uint32_t pieceBytes_;
    uint64_t start_ = 0;
    std::vector<uint8_t> piece_;
    bool failed_ = false;
};
