/*
 * Moves the window of a FileWindow: reach reuses the current piece when it holds the range,
 * otherwise reads a new piece from the requested offset, looping over short reads.
 */
#include "platform/window.h"

#include <algorithm>

#include "platform/files.h"

FileWindow::FileWindow(int fd, uint64_t size, uint32_t pieceBytes)
    : fd_(fd), size_(size), pieceBytes_(pieceBytes) {}

bool FileWindow::reach(uint64_t at, uint32_t count) {
    // Written as a subtraction so that at + count cannot overflow.
    if (at > size_ || size_ - at < count) {
        return false;
    }
    if (bytes(at, count) != nullptr) {
        return true;
    }
    // Offsets are 32 bits wide, as every file of the catalog is smaller than 4 GB.
    if (size_ > UINT32_MAX) {
        failed_ = true;
        return false;
    }
    // E.g. pieceBytes 4096, count 10, size 5000, at 4000: min(4096, 1000) gives 1000 bytes.
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(std::max(pieceBytes_, count), size_ - at));
    piece_.resize(length);
    uint32_t done = 0;
    while (done < length) {
        const int32_t got =
            fileReadAt(fd_, static_cast<uint32_t>(at + done), piece_.data() + done, length - done);
        if (got <= 0) {
            // An empty piece makes bytes return null for any nonempty range.
            piece_.clear();
            failed_ = true;
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    start_ = at;
    return true;
}
