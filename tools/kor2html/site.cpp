/*
 * Writes a generated site into a directory so that unchanged files are left untouched and changed
 * files appear atomically. putFile skips a file whose bytes already match; otherwise it writes a
 * temporary sibling and queues the name in the batch. putBatch makes the batch durable and then
 * renames each queued temporary over its target; putFile flushes the batch once it reaches 512
 * files or 64 MiB. openSite must run first; finishSite places the pages, then index.html, then
 * deletes site files not written this run. abandonSite deletes the pending temporaries after a
 * failure.
 */
#include "tools/kor2html/site.h"

#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Appended to a name while its new bytes are written. isSiteFileName accepts any name ending in
// it, so leftovers from an interrupted run are deleted by removeStale without being counted as
// removed.
constexpr std::string_view temporarySuffix = ".kor2html-new";

// The message is built from errno, so callers restore errno before calling. The result is always
// false, so callers can return it directly.
bool fail(SiteOutput& site, const std::string& what, const std::string& name) {
    site.problem = what + " " + site.directory + "/" + name + ": " + std::strerror(errno);
    return false;
}

// An existing directory is accepted and an existing non-directory is reported as ENOTDIR. Only the
// last path component is created.
bool makeDirectory(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }
    return mkdir(path.c_str(), 0777) == 0;
}

size_t sizeOf(std::span<const std::string_view> pieces) {
    size_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    return size;
}

// Whether the file holds exactly these bytes.
bool holds(const std::string& path, std::span<const std::string_view> pieces) {
    const size_t size = sizeOf(pieces);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != size) {
        return false;
    }
    const int fd = fileOpenReadingAsWritten(path);
    if (fd < 0) {
        return false;
    }
    // One byte more than expected is read, so a file that grew after stat ends with done != size
    // and is treated as different. For example, stat says 10 bytes and the buffer holds 11; an
    // 11-byte read fails the comparison.
    std::string old(size + 1, '\0');
    size_t done = 0;
    bool same = true;
    while (done < old.size()) {
        const int32_t read = fileRead(fd, old.data() + done, static_cast<uint32_t>(old.size() - done));
        if (read < 0) {
            same = false;
            break;
        }
        if (read == 0) {
            break;
        }
        done += static_cast<size_t>(read);
    }
    fileClose(fd);
    if (!same || done != size) {
        return false;
    }
    size_t at = 0;
    for (const std::string_view piece : pieces) {
        if (std::memcmp(old.data() + at, piece.data(), piece.size()) != 0) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

bool writeWhole(int fd, std::span<const std::string_view> pieces) {
    for (const std::string_view bytes : pieces) {
        size_t done = 0;
        while (done < bytes.size()) {
            // At most 1 MiB goes to each call so the length fits the uint32_t argument.
            const size_t piece = std::min<size_t>(bytes.size() - done, 1u << 20);
            const int32_t written = fileWrite(fd, bytes.data() + done, static_cast<uint32_t>(piece));
            // A zero-byte write is treated as failure so the loop cannot spin forever.
            if (written <= 0) {
                return false;
            }
            done += static_cast<size_t>(written);
        }
    }
    return true;
}

bool endsWith(const std::string& name, std::string_view end) {
    return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

bool startsWith(const std::string& name, std::string_view start) {
    return name.compare(0, start.size(), start) == 0;
}

// Removes the files of the site's kinds in a directory (prefix "" or "search/") not put this run.
bool removeStale(SiteOutput& site, const std::string& prefix) {
    // The prefix is "" or "search/", so path ends in a slash and path + name is the entry's full
    // path.
    const std::string path = site.directory + "/" + prefix;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return fail(site, "cannot read the directory", prefix);
    }
    // Names are gathered first and deleted only after closedir, so deleting does not interfere
    // with the readdir walk.
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        // Names in written carry the prefix, for example "search/s1.js".
        if (isSiteFileName(name, !prefix.empty()) && !site.written.contains(prefix + name)) {
            stale.push_back(name);
        }
    }
    closedir(directory);
    for (const std::string& name : stale) {
        if (fileDeleteAsWritten(path + name) != 0) {
            return fail(site, "cannot remove", prefix + name);
        }
        if (!endsWith(name, temporarySuffix)) {
            ++site.filesRemoved;
        }
    }
    return true;
}

} // namespace

// index.html matches neither pattern, so removeStale never deletes it.
bool isSiteFileName(const std::string& name, bool inSearch) {
    if (endsWith(name, temporarySuffix)) {
        return true;
    }
    if (inSearch) {
        return startsWith(name, "s") && endsWith(name, ".js");
    }
    return endsWith(name, ".html") &&
           (startsWith(name, "c-") || startsWith(name, "slot") || startsWith(name, "nocat-") ||
            startsWith(name, "v-") || startsWith(name, "volumes-"));
}

bool openSite(SiteOutput& site, const std::string& directory) {
    site.directory = directory;
    // Trailing slashes are trimmed, but a lone "/" is kept.
    while (site.directory.size() > 1 && site.directory.back() == '/') {
        site.directory.pop_back();
    }
    if (!makeDirectory(site.directory)) {
        site.problem = "cannot make the directory " + site.directory + ": " + std::strerror(errno);
        return false;
    }
    if (!makeDirectory(site.directory + "/search")) {
        return fail(site, "cannot make the directory", "search");
    }
    return true;
}

namespace {

// Makes the batch durable and renames its files into place.
bool putBatch(SiteOutput& site) {
    if (site.batch.empty()) {
        return true;
    }
    const int directory = open(site.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = directory >= 0 && fileSyncAll(directory) == 0;
    // errno is captured before close can overwrite it.
    const int syncError = errno;
    if (directory >= 0) {
        close(directory);
    }
    for (size_t i = 0; i < site.batch.size(); ++i) {
        const std::string name = site.batch[i];
        const std::string path = site.directory + "/" + name;
        if (!synced || fileReplaceAsWritten(path + std::string(temporarySuffix), path) != 0) {
            const int cause = synced ? errno : syncError;
            // The first i names were already renamed, so only they are dropped. abandonSite then
            // deletes the remaining temporaries, including the one that just failed.
            site.batch.erase(site.batch.begin(), site.batch.begin() + static_cast<std::ptrdiff_t>(i));
            abandonSite(site);
            errno = cause;
            return fail(site, synced ? "cannot rename over" : "cannot sync", name);
        }
        ++site.filesWritten;
    }
    site.batch.clear();
    site.batchBytes = 0;
    return true;
}

} // namespace

bool putFile(SiteOutput& site, const std::string& name, const std::string& bytes) {
    const std::string_view whole[] = {bytes};
    return putFile(site, name, whole);
}

bool putFile(SiteOutput& site, const std::string& name, std::span<const std::string_view> bytes) {
    // The name is recorded before any write, so even after a failed put removeStale keeps the old
    // file. bytes counts unchanged files too.
    site.written.insert(name);
    const size_t size = sizeOf(bytes);
    site.bytes += size;
    const std::string path = site.directory + "/" + name;
    // Matching files are not rewritten, so their timestamps stay as they were.
    if (holds(path, bytes)) {
        ++site.filesUnchanged;
        return true;
    }
    const std::string temporary = path + std::string(temporarySuffix);
    const int fd = fileCreateAsWritten(temporary);
    if (fd < 0) {
        return fail(site, "cannot create", name + std::string(temporarySuffix));
    }
    bool whole = writeWhole(fd, bytes);
    // The descriptor is closed even when the write failed.
    whole = fileClose(fd) == 0 && whole;
    if (!whole) {
        const int cause = errno;
        fileDeleteAsWritten(temporary);
        errno = cause;
        return fail(site, "cannot write", name);
    }
    site.batch.push_back(name);
    site.batchBytes += size;
    // For example, the 512th queued file, or a batch reaching 64 MiB, flushes the batch at once.
    return (site.batch.size() < 512 && site.batchBytes < (64u << 20)) || putBatch(site);
}

void abandonSite(SiteOutput& site) {
    for (const std::string& name : site.batch) {
        fileDeleteAsWritten(site.directory + "/" + name + std::string(temporarySuffix));
    }
    site.batch.clear();
}

bool finishSite(SiteOutput& site, const std::string& indexBytes) {
    // Every page the index links to is in place, durably, before the index is.
    if (!putBatch(site)) {
        return false;
    }
    // The directories holding the renamed pages are synced, search first, before the index can
    // refer to them.
    if (fileSyncDirectory(site.directory + "/search/x") != 0 ||
        fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot sync", "");
    }
    // index.html goes through its own batch, so it is renamed into place only after every page.
    if (!putFile(site, "index.html", indexBytes) || !putBatch(site) ||
        fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot put", "index.html");
    }
    // Stale files are deleted only after the new index is in place. While the old index is live,
    // none of the files it links to are missing.
    if (!removeStale(site, "search/") || !removeStale(site, "")) {
        return false;
    }
    if (fileSyncDirectory(site.directory + "/search/x") != 0 ||
        fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot sync", "");
    }
    return true;
}
