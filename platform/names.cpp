// Name resolution: DOS names (drive letter, '\' separators, any letter case) to host paths, and the
// current drive and directory in DOS form.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The entry of directory that equals component without regard to ASCII letter case, the first such
// in byte order so that the choice does not depend on the order readdir happens to return; "" when
// there is none (or the directory cannot be read).
std::string findIgnoringCase(const std::string& directory, std::string_view component) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.empty() ? "." : directory.c_str()), closedir);
    if (!dir) {
        return {};
    }
    std::vector<std::string> matches;
    while (const dirent* entry = readdir(dir.get())) {
        if (sameIgnoringCase(entry->d_name, component)) {
            matches.emplace_back(entry->d_name);
        }
    }
    if (matches.empty()) {
        return {};
    }
    return *std::min_element(matches.begin(), matches.end());
}

bool entryExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

} // namespace

std::string hostPath(std::string_view name) {
    std::string written(name);
    std::replace(written.begin(), written.end(), '\\', '/');
    // Every drive letter names the one host root.
    if (written.size() >= 2 && written[1] == ':' &&
        ((written[0] >= 'A' && written[0] <= 'Z') || (written[0] >= 'a' && written[0] <= 'z'))) {
        written.erase(0, 2);
    }

    // A relative name stays relative: the host resolves it against the working directory, and the
    // directory scans below use "." for an empty prefix.
    std::string result;
    std::string_view rest(written);
    if (!rest.empty() && rest.front() == '/') {
        result = "/";
        rest.remove_prefix(1);
    }
    bool resolving = true;
    while (!rest.empty()) {
        const size_t end = rest.find('/');
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (component.empty()) {
            continue; // repeated separators
        }
        const std::string directory = result;
        if (!result.empty() && result.back() != '/') {
            result += '/';
        }
        if (resolving && component != "." && component != "..") {
            const std::string exact = result + std::string(component);
            if (!entryExists(exact)) {
                const std::string found = findIgnoringCase(directory, component);
                if (!found.empty()) {
                    result += found;
                    continue;
                }
                // Nothing below a missing component can exist: the rest stays as written.
                resolving = false;
            }
        }
        result += component;
    }
    return result;
}

int currentDrive() {
    return 2;
}

bool currentDirectory(int /*drive*/, std::string& directory) {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string_view path(buffer.data());
    if (path.empty() || path.front() != '/') {
        return false; // not a reachable directory ("(unreachable)/...")
    }
    path.remove_prefix(1);
    directory.assign(path);
    std::replace(directory.begin(), directory.end(), '/', '\\');
    return true;
}
