/*
 * Writes a list through a temporary "NAME.<pid>.tmp" beside it, then syncs, closes and renames it
 * over the old list and syncs the directory. listCreate chooses between that temporary file and
 * writing straight to a name that exists and is not a regular file, in which case temporaryName
 * stays empty. listCommit or listDiscard then ends the stream listCreate opened. Failures keep
 * their errno in the ListFile's error, or EIO when errno is zero.
 */
#include "tools/common/listfile.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view temporarySuffix = ".tmp";

// Removes "NAME.<id>.tmp" files beside the list whose process no longer runs: what a run that was
// killed while it wrote the list left behind. The files of a run still writing are left alone.
void removeStaleFiles(std::string_view name) {
    const std::string path = hostPath(name);
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) {
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view entryName(entry->d_name);
        // The length test requires at least one character between the prefix and ".tmp", so
        // "NAME..tmp" is skipped.
        if (entryName.size() <= prefix.size() + temporarySuffix.size() || !entryName.starts_with(prefix) ||
            !entryName.ends_with(temporarySuffix)) {
            continue;
        }
        const std::string_view id =
            entryName.substr(prefix.size(), entryName.size() - prefix.size() - temporarySuffix.size());
        // At most nine digits keeps std::stol from throwing and the value within a 32-bit pid_t.
        if (id.size() > 9 ||
            !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::stol(std::string(id)));
        // Signal 0 only probes whether the process exists. Only ESRCH deletes the file, so a live
        // process of another user (EPERM) and this run keep theirs.
        if (owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) {
            fileDelete(directory + "/" + std::string(entryName));
        }
    }
}

// Whether name exists as something other than a regular file.
bool isSpecialFile(std::string_view name) {
    struct stat info;
    return stat(hostPath(name).c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

int reasonOrIo() {
    return errno != 0 ? errno : EIO;
}

} // namespace

bool listCreate(ListFile& list, std::string_view name, StreamMode mode) {
    list.name.assign(name);
    list.temporaryName.clear();
    list.error = 0;
    // A device or pipe such as "/dev/stdout" stats as non-regular and is opened directly; a name
    // that does not exist yet gets the temporary file.
    if (!isSpecialFile(name)) {
        removeStaleFiles(name);
        list.temporaryName = list.name + "." + std::to_string(getpid()) + std::string(temporarySuffix);
    }
    // Cleared so that a failure that sets no errno reports EIO instead of an older reason.
    errno = 0;
    list.stream = streamOpen(list.temporaryName.empty() ? list.name : list.temporaryName, mode);
    if (list.stream == nullptr) {
        list.error = reasonOrIo();
        return false;
    }
    return true;
}

bool listCommit(ListFile& list) {
    Stream* stream = list.stream;
    list.stream = nullptr;
    if (list.temporaryName.empty()) {
        return streamClose(stream, list.error);
    }
    // Sync happens before close, and both results are checked; deleting the temporary on failure
    // leaves the old list intact.
    const bool synced = streamSync(stream);
    if (!streamClose(stream, list.error) || !synced) {
        if (list.error == 0) {
            list.error = EIO;
        }
        fileDelete(list.temporaryName);
        return false;
    }
    errno = 0;
    if (fileReplace(list.temporaryName, list.name) != 0) {
        list.error = reasonOrIo();
        fileDelete(list.temporaryName);
        return false;
    }
    errno = 0;
    // The new list is already in place here, so a failed directory sync returns false without
    // undoing the rename.
    if (fileSyncDirectory(list.name) != 0) {
        list.error = reasonOrIo();
        return false;
    }
    return true;
}

void listDiscard(ListFile& list) {
    if (list.stream != nullptr) {
        int ignored;
        streamClose(list.stream, ignored);
        list.stream = nullptr;
    }
    if (!list.temporaryName.empty()) {
        fileDelete(list.temporaryName);
    }
}

void printReason(std::string_view file, int error) {
    printReason(file, std::string_view(std::strerror(error)));
}

void printReason(std::string_view file, std::string_view reason) {
    // Flushing stdout first keeps the error line after earlier output when both streams share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %.*s: %.*s\n", program_invocation_short_name, static_cast<int>(file.size()),
                 file.data(), static_cast<int>(reason.size()), reason.data());
}

std::string groupedNumber(uint64_t count) {
    std::string digits = std::to_string(count);
    // Commas go in from the right so earlier positions stay valid: 1234567 becomes "1234,567",
    // then "1,234,567".
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}
