#include "tools/kor2html/site.h"

#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::string_view temporarySuffix = ".kor2html-new";

bool fail(SiteOutput& site, const std::string& what, const std::string& name) {
    site.problem = what + " " + site.directory + "/" + name + ": " + std::strerror(errno);
    return false;
}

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

// Whether the file holds exactly these bytes.
bool holds(const std::string& path, const std::string& bytes) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != bytes.size()) {
        return false;
    }
    const int fd = fileOpenReadingAsWritten(path);
    if (fd < 0) {
        return false;
    }
    std::string old(bytes.size() + 1, '\0');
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
    return same && done == bytes.size() && std::memcmp(old.data(), bytes.data(), bytes.size()) == 0;
}

bool writeWhole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t piece = std::min<size_t>(bytes.size() - done, 1u << 20);
        const int32_t written = fileWrite(fd, bytes.data() + done, static_cast<uint32_t>(piece));
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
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
    const std::string path = site.directory + "/" + prefix;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return fail(site, "cannot read the directory", prefix);
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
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

bool isSiteFileName(const std::string& name, bool inSearch) {
    if (endsWith(name, temporarySuffix)) {
        return true;
    }
    if (inSearch) {
        return startsWith(name, "s") && endsWith(name, ".js");
    }
    return endsWith(name, ".html") && (startsWith(name, "c-") || startsWith(name, "slot") ||
                                       startsWith(name, "nocat-") || startsWith(name, "v-") ||
                                       startsWith(name, "volumes-"));
}

bool openSite(SiteOutput& site, const std::string& directory) {
    site.directory = directory;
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

bool putFile(SiteOutput& site, const std::string& name, const std::string& bytes) {
    site.written.insert(name);
    site.bytes += bytes.size();
    const std::string path = site.directory + "/" + name;
    if (holds(path, bytes)) {
        ++site.filesUnchanged;
        return true;
    }
    const std::string temporary = path + std::string(temporarySuffix);
    const int fd = fileCreateAsWritten(temporary);
    if (fd < 0) {
        return fail(site, "cannot create", name + std::string(temporarySuffix));
    }
    bool whole = writeWhole(fd, bytes) && fileSync(fd) == 0;
    whole = fileClose(fd) == 0 && whole;
    if (!whole) {
        const int cause = errno;
        fileDeleteAsWritten(temporary);
        errno = cause;
        return fail(site, "cannot write", name);
    }
    if (fileReplaceAsWritten(temporary, path) != 0) {
        const int cause = errno;
        fileDeleteAsWritten(temporary);
        errno = cause;
        return fail(site, "cannot rename over", name);
    }
    ++site.filesWritten;
    return true;
}

bool finishSite(SiteOutput& site, const std::string& indexBytes) {
    // Every page the index links to is in place, durably, before the index is.
    if (fileSyncDirectory(site.directory + "/search/x") != 0 || fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot sync", "");
    }
    if (!putFile(site, "index.html", indexBytes) || fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot put", "index.html");
    }
    if (!removeStale(site, "search/") || !removeStale(site, "")) {
        return false;
    }
    if (fileSyncDirectory(site.directory + "/search/x") != 0 || fileSyncDirectory(site.directory + "/x") != 0) {
        return fail(site, "cannot sync", "");
    }
    return true;
}
