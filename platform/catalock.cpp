/*
 * Takes and releases the catalog's advisory lock through one directory descriptor kept in
 * file-scope state, so catalogLock and catalogUnlock share lockDescriptor and lockDirectory. A
 * later catalogLock on the same directory reuses the descriptor and changes the lock's mode, while
 * another directory releases the first.
 */
#include "platform/catalock.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

// The descriptor on the locked directory, and its name as given.
int lockDescriptor = -1;
std::string lockDirectory;

// Lock errors that mean the directory keeps no locks, reported as unsupported instead of failed.
bool noLocksThere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EBADF;
}

} // namespace

CatalogLockResult catalogLock(std::string_view directory, CatalogLockMode mode, uint32_t waitMilliseconds,
                              void (*waiting)()) {
    if (lockDescriptor >= 0 && lockDirectory != directory) {
        catalogUnlock();
    }
    if (lockDescriptor < 0) {
        lockDescriptor = fileOpenDirectory(directory);
        if (lockDescriptor < 0) {
            return CatalogLockResult::failed;
        }
        lockDirectory = directory;
    }
    const FileLock wanted = mode == CatalogLockMode::shared ? FileLock::shared : FileLock::exclusive;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    auto pause = std::chrono::milliseconds(1);
    bool told = false;
    // Failing or timing out drops the descriptor, so the caller holds nothing. With
    // waitMilliseconds 0, the first busy try returns busy.
    while (fileLock(lockDescriptor, wanted) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            catalogUnlock();
            // Restored because the close in catalogUnlock may overwrite errno.
            errno = error;
            return noLocksThere(error) ? CatalogLockResult::unsupported : CatalogLockResult::failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            catalogUnlock();
            return CatalogLockResult::busy;
        }
        if (!told && waiting != nullptr) {
            waiting();
        }
        told = true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // Pauses grow 1, 2, 4 … up to 50 ms, and the sleep above never runs past the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return CatalogLockResult::locked;
}

void catalogUnlock() {
    if (lockDescriptor < 0) {
        return;
    }
    // Closing the descriptor releases the lock; a failed close releases it as well.
    fileClose(lockDescriptor);
    lockDescriptor = -1;
    lockDirectory.clear();
}
