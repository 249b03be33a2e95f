// File services over POSIX descriptors. Every name goes through hostPath, so existing files are found
// in any letter case.
#include "platform/files.h"

#include "platform/journalhooks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One transfer call, repeated only when a signal interrupted it before anything moved.
template <typename Transfer> int32_t transferOnce(uint32_t count, Transfer transfer) {
    const size_t limit = std::min<size_t>(count, std::numeric_limits<int32_t>::max());
    ssize_t done;
    do {
        done = transfer(limit);
    } while (done < 0 && errno == EINTR);
    return done < 0 ? -1 : static_cast<int32_t>(done);
}

} // namespace

int fileOpen(std::string_view name) {
    const std::string path = hostPath(name);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && journalIntercepts() && !journalOpened(fd, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

int fileCreate(std::string_view name) {
    const std::string path = hostPath(name);
    const bool journaled = journalIntercepts();
    if (journaled && journalBeforeCreate(path) != 0) {
        return -1;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0 && journaled && !journalCreated(fd, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

int32_t fileRead(int fd, void* buffer, uint32_t count) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalRead(fd, buffer, count);
    }
    return transferOnce(count, [&](size_t limit) { return read(fd, buffer, limit); });
}

int32_t fileWrite(int fd, const void* buffer, uint32_t count) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalWrite(fd, buffer, count);
    }
    return transferOnce(count, [&](size_t limit) { return write(fd, buffer, limit); });
}

int32_t fileReadAt(int fd, uint32_t offset, void* buffer, uint32_t count) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalReadAt(fd, offset, buffer, count);
    }
    return transferOnce(count, [&](size_t limit) { return pread(fd, buffer, limit, offset); });
}

int32_t fileWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalWriteAt(fd, offset, buffer, count);
    }
    return transferOnce(count, [&](size_t limit) { return pwrite(fd, buffer, limit, offset); });
}

int64_t fileSeek(int fd, uint32_t offset) {
    const off_t position = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t fileSeekEnd(int fd) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalSeekEnd(fd);
    }
    const off_t position = lseek(fd, 0, SEEK_END);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int fileClose(int fd) {
    if (journalIntercepts() && journalCovers(fd)) {
        journalClosing(fd);
    }
    // The descriptor is released even when close reports EINTR; retrying could close a reused one.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int fileDelete(std::string_view name) {
    const std::string path = hostPath(name);
    if (journalIntercepts() && !journalAllowsRemoval(path)) {
        errno = EBUSY;
        return -1;
    }
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

int fileRename(std::string_view oldName, std::string_view newName) {
    const std::string from = hostPath(oldName);
    // hostPath turns a new name that exists in any letter case into that existing file's path, which
    // the rename below then refuses; a missing name is kept as written and created so.
    const std::string to = hostPath(newName);
    if (journalIntercepts() && (!journalAllowsRemoval(from) || !journalAllowsRemoval(to))) {
        errno = EBUSY;
        return -1;
    }
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return -1;
    }
    // File systems without RENAME_NOREPLACE: link refuses an existing name just as well.
    if (link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    if (unlink(from.c_str()) != 0) {
        const int cause = errno;
        unlink(to.c_str());
        errno = cause;
        return -1;
    }
    return 0;
}

int fileReplace(std::string_view oldName, std::string_view newName) {
    const std::string from = hostPath(oldName);
    const std::string to = hostPath(newName);
    const bool journaled = journalIntercepts();
    if (journaled && journalBeforeReplace(to) != 0) {
        return -1;
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    if (journaled) {
        journalReplaced(from, to);
    }
    return 0;
}

int fileTruncate(int fd, uint32_t size) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalTruncate(fd, size);
    }
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int fileSync(int fd) {
    if (journalIntercepts() && journalCovers(fd)) {
        return journalSync(fd);
    }
    int result;
    do {
        result = fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int fileSyncDirectory(std::string_view name) {
    std::string directory = hostPath(name);
    const size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int cause = errno;
    close(fd);
    errno = cause;
    return result == 0 ? 0 : -1;
}

bool fileExists(std::string_view name) {
    struct stat info;
    return stat(hostPath(name).c_str(), &info) == 0;
}
