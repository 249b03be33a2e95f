// File services over POSIX descriptors. Every name goes through hostPath, so existing files are found
// in any letter case; every counted call passes the fault layer's seam (faults.h).
#include "platform/files.h"

#include "platform/faultseam.h"
#include "platform/host.h"
#include "platform/journalhooks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One transfer call, repeated only when a signal interrupted it before anything moved.
// Inlined into each call, as it was before the fault seam split the services from the host calls.
template <typename Transfer>
[[gnu::always_inline]] inline int32_t transferOnce(uint32_t count, Transfer transfer) {
    // Clamps the request to the largest int32_t, so the byte count always fits the int32_t result.
    // A request of 3221225472 bytes moves at most 2147483647 in this call, and the caller sees a
    // short transfer.
    const size_t limit = std::min<size_t>(count, std::numeric_limits<int32_t>::max());
    ssize_t done;
    // Only EINTR repeats the call. A partial transfer is returned as it is, so a caller that needs
    // every byte must loop itself.
    do {
        done = transfer(limit);
    } while (done < 0 && errno == EINTR);
    // Any other failure gives -1, with errno left as the host call set it.
    return done < 0 ? -1 : static_cast<int32_t>(done);
}

} // namespace

// Opens an existing file for reading and writing. There is no O_CREAT, so a missing file fails
// with ENOENT. O_CLOEXEC keeps the descriptor out of programs this process executes.
int hostOpen(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// The read-only counterpart, shared by fileOpenReading and fileOpenReadingAsWritten.
int hostOpenReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Creates the file, or empties an existing one to size 0. The mode 0666 is still narrowed by the
// process umask.
int hostCreate(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// The file is created if missing but never truncated. O_APPEND puts every write at the current
// end, whatever the position.
int hostOpenAppending(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Reads at the descriptor's position and advances it. The At variants below use pread and pwrite,
// which leave the position alone.
int32_t hostRead(int fd, void* buffer, uint32_t count) {
    return transferOnce(count, [&](size_t limit) { return read(fd, buffer, limit); });
}

int32_t hostWrite(int fd, const void* buffer, uint32_t count) {
    return transferOnce(count, [&](size_t limit) { return write(fd, buffer, limit); });
}

// The offset is uint32_t, so only the first 4 GiB of a file can be addressed.
int32_t hostReadAt(int fd, uint32_t offset, void* buffer, uint32_t count) {
    return transferOnce(count, [&](size_t limit) { return pread(fd, buffer, limit, offset); });
}

int32_t hostWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count) {
    return transferOnce(count, [&](size_t limit) { return pwrite(fd, buffer, limit, offset); });
}

// Returns 0 on success or EINTR, otherwise -1 with close's errno.
int hostClose(int fd) {
    // The descriptor is released even when close reports EINTR; retrying could close a reused one.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int hostDelete(const std::string& path) {
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

// Moves the file only when the target name is free. RENAME_NOREPLACE makes the kernel fail with
// EEXIST instead of overwriting.
int hostRename(const std::string& from, const std::string& to) {
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Only these errors mean the flag is unsupported. Anything else, such as EEXIST or ENOENT, is
    // the real answer and is returned.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return -1;
    }
    // File systems without RENAME_NOREPLACE: link refuses an existing name just as well.
    if (link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    // If the old name cannot be removed, the new link is taken away again so the file does not
    // stay under both names. The first errno is restored because the cleanup unlink may overwrite
    // it.
    if (unlink(from.c_str()) != 0) {
        const int cause = errno;
        unlink(to.c_str());
        errno = cause;
        return -1;
    }
    return 0;
}

// Plain rename, which silently replaces an existing target.
int hostReplace(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

// Grows the file with zero bytes or cuts it to size.
int hostTruncate(int fd, uint32_t size) {
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

// fdatasync flushes the data and the metadata needed to read it back, such as the size, but not
// every timestamp.
int hostSync(int fd) {
    int result;
    do {
        result = fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

// syncfs flushes the whole file system that holds fd, not only this file.
int hostSyncAll(int fd) {
    int result;
    do {
        result = syncfs(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

// Worked cases: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string hostDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing the containing directory is what makes creates, renames and deletes in it durable.
// fsync's errno is kept across close so that close cannot mask it.
int hostSyncDirectory(const std::string& path) {
    const int fd = open(hostDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

int hostOpenDirectory(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. Any value
// other than shared or exclusive unlocks.
int hostLock(int fd, FileLock lock) {
    // flock needs no write access, so a catalog that may only be read can be locked too.
    const int operation = lock == FileLock::shared      ? LOCK_SH
                          : lock == FileLock::exclusive ? LOCK_EX
                                                        : LOCK_UN;
    int result;
    do {
        result = flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

// The services: each counted call goes to the host directly unless the fault layer is watching. While
// a transaction is open, the calls on the files it covers go to the journal first (journalhooks.h),
// whose own calls come back through these services.

namespace {

// Both checks are needed: a transaction must be open, and the descriptor must be one of the files
// it covers.
bool journaling(int fd) {
    return journalIntercepts() && journalCovers(fd);
}

// The most recent failure of a call below: errno and the file's host path.
int lastError = 0;
// Shared by every noted call and overwritten only on failure. A later success leaves an earlier
// failure in place until fileForgetFailure clears it.
std::string lastPath;

// Records the path exactly as the caller passed it. An errno of 0 is stored as EIO, so a recorded
// failure never reads as 0.
template <typename Result> Result notePath(Result result, std::string_view path) {
    if (result < 0) [[unlikely]] {
        lastError = errno != 0 ? errno : EIO;
        lastPath = path;
    }
    return result;
}

// Recovers the descriptor's path from the link the kernel keeps under /proc/self/fd. If readlink
// fails, the /proc path itself is stored. errno is saved first and restored, because readlink and
// the string building may change it.
template <typename Result> Result noteDescriptor(Result result, int fd) {
    if (result < 0) [[unlikely]] {
        const int cause = errno != 0 ? errno : EIO;
        char link[PATH_MAX];
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(procPath.c_str(), link, sizeof link);
        lastPath = length > 0 ? std::string(link, static_cast<size_t>(length)) : procPath;
        lastError = cause;
        errno = cause;
    }
    return result;
}

} // namespace

// Returns the last recorded errno, or 0 if nothing failed since start or since the last forget,
// and fills in its path.
int fileLastFailure(std::string& path) {
    path = lastPath;
    return lastError;
}

void fileForgetFailure() {
    lastError = 0;
    lastPath.clear();
}

namespace {

// While a transaction is open, the new descriptor is reported to the journal. If the journal
// refuses it, the descriptor is closed and -1 returned, so the caller never holds a descriptor the
// journal does not know.
int fileOpenUnnoted(std::string_view name) {
    const std::string path = hostPath(name);
    const int fd = faultWatching ? faultedOpen(FaultCall::open, path, hostOpen) : hostOpen(path);
    if (fd >= 0 && journalIntercepts() && !journalOpened(fd, path)) {
        hostClose(fd);
        return -1;
    }
    return fd;
}

} // namespace

int fileOpen(std::string_view name) {
    return notePath(fileOpenUnnoted(name), name);
}

namespace {

// Read-only opens are neither reported to the journal nor checked by it.
int fileOpenReadingUnnoted(std::string_view name) {
    const std::string path = hostPath(name);
    if (faultWatching) [[unlikely]] {
        return faultedOpen(FaultCall::open, path, hostOpenReading);
    }
    return hostOpenReading(path);
}

} // namespace

int fileOpenReading(std::string_view name) {
    return notePath(fileOpenReadingUnnoted(name), name);
}

namespace {

// The journal is asked before the host create, because hostCreate truncates an existing file. A
// refusal returns before anything on disk is touched.
int fileCreateUnnoted(std::string_view name) {
    const std::string path = hostPath(name);
    // Read once, so the before and after hooks agree even if the transaction state changes in
    // between.
    const bool journaled = journalIntercepts();
    if (journaled && journalBeforeCreate(path) != 0) {
        return -1;
    }
    const int fd = faultWatching ? faultedOpen(FaultCall::create, path, hostCreate) : hostCreate(path);
    if (fd >= 0 && journaled && !journalCreated(fd, path)) {
        hostClose(fd);
        return -1;
    }
    return fd;
}

} // namespace

int fileCreate(std::string_view name) {
    return notePath(fileCreateUnnoted(name), name);
}

// Counted as a create. Unlike fileCreate, it is not reported to the journal and a failure is not
// noted.
int fileOpenAppending(std::string_view name) {
    const std::string path = hostPath(name);
    if (faultWatching) [[unlikely]] {
        return faultedOpen(FaultCall::create, path, hostOpenAppending);
    }
    return hostOpenAppending(path);
}

namespace {

// Covered files go to the journal before the fault seam is consulted. The journal's own calls come
// back through these services and are counted there.
int32_t fileReadUnnoted(int fd, void* buffer, uint32_t count) {
    if (journaling(fd)) [[unlikely]] {
        return journalRead(fd, buffer, count);
    }
    if (faultWatching) [[unlikely]] {
        return faultedRead(fd, -1, buffer, count);
    }
    return hostRead(fd, buffer, count);
}

} // namespace

int32_t fileRead(int fd, void* buffer, uint32_t count) {
    return noteDescriptor(fileReadUnnoted(fd, buffer, count), fd);
}

namespace {

int32_t fileWriteUnnoted(int fd, const void* buffer, uint32_t count) {
    if (journaling(fd)) [[unlikely]] {
        return journalWrite(fd, buffer, count);
    }
    if (faultWatching) [[unlikely]] {
        return faultedWrite(fd, -1, buffer, count);
    }
    return hostWrite(fd, buffer, count);
}

} // namespace

int32_t fileWrite(int fd, const void* buffer, uint32_t count) {
    return noteDescriptor(fileWriteUnnoted(fd, buffer, count), fd);
}

namespace {

int32_t fileReadAtUnnoted(int fd, uint32_t offset, void* buffer, uint32_t count) {
    if (journaling(fd)) [[unlikely]] {
        return journalReadAt(fd, offset, buffer, count);
    }
    if (faultWatching) [[unlikely]] {
        return faultedRead(fd, offset, buffer, count);
    }
    return hostReadAt(fd, offset, buffer, count);
}

} // namespace

int32_t fileReadAt(int fd, uint32_t offset, void* buffer, uint32_t count) {
    return noteDescriptor(fileReadAtUnnoted(fd, offset, buffer, count), fd);
}

namespace {

int32_t fileWriteAtUnnoted(int fd, uint32_t offset, const void* buffer, uint32_t count) {
    if (journaling(fd)) [[unlikely]] {
        return journalWriteAt(fd, offset, buffer, count);
    }
    if (faultWatching) [[unlikely]] {
        return faultedWrite(fd, offset, buffer, count);
    }
    return hostWriteAt(fd, offset, buffer, count);
}

} // namespace

int32_t fileWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count) {
    return noteDescriptor(fileWriteAtUnnoted(fd, offset, buffer, count), fd);
}

// Neither counted nor journaled, so the position is the host descriptor's own.
int64_t fileSeek(int fd, uint32_t offset) {
    const off_t position = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

// For a covered file, the journal answers in place of the host lseek.
int64_t fileSeekEnd(int fd) {
    if (journaling(fd)) [[unlikely]] {
        return journalSeekEnd(fd);
    }
    const off_t position = lseek(fd, 0, SEEK_END);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

// The journal is told while fd still names the file. The close proceeds whatever journalClosing
// does.
int fileClose(int fd) {
    if (journaling(fd)) [[unlikely]] {
        journalClosing(fd);
    }
    if (faultWatching) [[unlikely]] {
        return faultedClose(fd);
    }
    return hostClose(fd);
}

// A file a transaction still needs is refused with EBUSY before anything is removed.
int fileDelete(std::string_view name) {
    const std::string path = hostPath(name);
    if (journalIntercepts() && !journalAllowsRemoval(path)) {
        errno = EBUSY;
        return -1;
    }
    if (faultWatching) [[unlikely]] {
        return faultedDelete(path);
    }
    return hostDelete(path);
}

int fileRename(std::string_view oldName, std::string_view newName) {
    const std::string from = hostPath(oldName);
    // hostPath turns a new name that exists in any letter case into that existing file's path, which
    // the rename then refuses; a missing name is kept as written and created so.
    const std::string to = hostPath(newName);
    // Both names are checked, since the rename takes the old name away and fills the new one.
    if (journalIntercepts() && (!journalAllowsRemoval(from) || !journalAllowsRemoval(to))) {
        errno = EBUSY;
        return -1;
    }
    // A failure is noted with the name the file could not take (an existing file in the way).
    if (faultWatching) [[unlikely]] {
        return notePath(faultedRename(from, to, false), to);
    }
    return notePath(hostRename(from, to), to);
}

// Unlike fileRename, this overwrites an existing target. The journal hears of it only after the
// host rename succeeded, so a failed replace leaves its records untouched.
int fileReplace(std::string_view oldName, std::string_view newName) {
    const std::string from = hostPath(oldName);
    const std::string to = hostPath(newName);
    const bool journaled = journalIntercepts();
    if (journaled && journalBeforeReplace(to) != 0) {
        return -1;
    }
    const int result = faultWatching ? faultedRename(from, to, true) : hostReplace(from, to);
    if (result == 0 && journaled) {
        journalReplaced(from, to);
    }
    return result;
}

namespace {

int fileTruncateUnnoted(int fd, uint32_t size) {
    if (journaling(fd)) [[unlikely]] {
        return journalTruncate(fd, size);
    }
    if (faultWatching) [[unlikely]] {
        return faultedTruncate(fd, size);
    }
    return hostTruncate(fd, size);
}

} // namespace

int fileTruncate(int fd, uint32_t size) {
    return noteDescriptor(fileTruncateUnnoted(fd, size), fd);
}

namespace {

int fileSyncUnnoted(int fd) {
    if (journaling(fd)) [[unlikely]] {
        return journalSync(fd);
    }
    if (faultWatching) [[unlikely]] {
        return faultedSync(fd);
    }
    return hostSync(fd);
}

} // namespace

int fileSync(int fd) {
    return noteDescriptor(fileSyncUnnoted(fd), fd);
}

// Not journaled. The directory synced is the one holding the named file.
int fileSyncDirectory(std::string_view name) {
    const std::string path = hostPath(name);
    if (faultWatching) [[unlikely]] {
        return faultedSyncDirectory(path);
    }
    return hostSyncDirectory(path);
}

// Counted as an open, like fileOpen.
int fileOpenDirectory(std::string_view name) {
    const std::string path = hostPath(name);
    if (faultWatching) [[unlikely]] {
        return faultedOpen(FaultCall::open, path, hostOpenDirectory);
    }
    return hostOpenDirectory(path);
}

int fileLock(int fd, FileLock lock) {
    if (faultWatching) [[unlikely]] {
        return faultedLock(fd, lock);
    }
    return hostLock(fd, lock);
}

// Not counted; stat follows symbolic links.
bool fileExists(std::string_view name) {
    struct stat info;
    return stat(hostPath(name).c_str(), &info) == 0;
}

// The AsWritten calls skip hostPath and the journal: the path is used exactly as given, with no
// letter-case lookup, though the fault layer still counts them.
int fileCreateAsWritten(const std::string& path) {
    return faultWatching ? faultedOpen(FaultCall::create, path, hostCreate) : hostCreate(path);
}

int fileOpenReadingAsWritten(const std::string& path) {
    return faultWatching ? faultedOpen(FaultCall::open, path, hostOpenReading) : hostOpenReading(path);
}

int fileReplaceAsWritten(const std::string& oldPath, const std::string& newPath) {
    return faultWatching ? faultedRename(oldPath, newPath, true) : hostReplace(oldPath, newPath);
}

// Counted through faultedSyncAll, with no journal check.
int fileSyncAll(int fd) {
    return faultWatching ? faultedSyncAll(fd) : hostSyncAll(fd);
}

int fileDeleteAsWritten(const std::string& path) {
    return faultWatching ? faultedDelete(path) : hostDelete(path);
}
