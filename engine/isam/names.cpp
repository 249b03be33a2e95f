// Database file names: a path, with any drive, directory, name and extension, becomes one normalised
// upper-case name per file, "C:\DIR\NAME.DB" or "C:\DIR\NAME.IDX". Two paths name the same database
// exactly when their normalised ".DB" names are equal. On POSIX every drive letter names the one host
// root, the current drive C:, whose current directory is the working directory.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/files.h"

namespace {

void toUpper(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Applies the components of a '\'-separated directory to a list of levels: "." and empty components
// stay where they are, ".." climbs one level. False when it would climb above the root.
bool applyComponents(const std::string& directory, std::vector<std::string>& levels) {
    size_t start = 0;
    while (start < directory.size()) {
        size_t end = directory.find('\\', start);
        if (end == std::string::npos) {
            end = directory.size();
        }
        const std::string component = directory.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            if (levels.empty()) {
                return false;
            }
            levels.pop_back();
            continue;
        }
        levels.push_back(component);
    }
    return true;
}

char* buildName(const char* path, const char* extension, char* buffer, int16_t capacity) {
    isamerr = isamOk;
    std::string name;
    if (buffer == nullptr || !isamnormalise(path, extension, name) ||
        name.size() + 1 > static_cast<size_t>(std::max<int16_t>(capacity, 0))) {
        isamerr = isamBadName;
        return nullptr;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return buffer;
}

} // namespace

bool isamnormalise(const char* path, const char* extension, std::string& name) {
    if (path == nullptr) {
        return false;
    }
    std::string given(path);
    std::replace(given.begin(), given.end(), '/', '\\');

    // Drive: a letter and ':'. Every letter names the same host root, so the normalised name carries
    // the current drive whichever letter was written: one file, one name.
    std::string rest = given;
    const size_t colon = given.find(':');
    if (colon != std::string::npos) {
        if (colon != 1 || !isLetter(given[0])) {
            return false;
        }
        rest = given.substr(2);
        if (rest.find(':') != std::string::npos) {
            return false;
        }
    }
    const int drive = currentDrive();
    std::string normalised{static_cast<char>('A' + drive), ':'};

    // Directory: everything up to the last '\'; the final component is the file name.
    const size_t lastSeparator = rest.rfind('\\');
    std::string directory =
        lastSeparator == std::string::npos ? std::string() : rest.substr(0, lastSeparator + 1);
    const std::string final = lastSeparator == std::string::npos ? rest : rest.substr(lastSeparator + 1);
    if (final == "." || final == "..") {
        return false; // a directory, not a database name
    }
    if (directory.size() + 1 > static_cast<size_t>(isamDirectoryLimit)) {
        return false;
    }
    toUpper(directory);

    // A relative directory continues the current directory of the drive. "." and ".." are resolved
    // wherever they stand, so that every spelling of one directory gives one name.
    std::vector<std::string> levels;
    if (directory.empty() || directory.front() != '\\') {
        std::string current;
        if (!currentDirectory(drive, current)) {
            return false;
        }
        toUpper(current);
        if (!applyComponents(current, levels)) {
            return false;
        }
    }
    if (!applyComponents(directory, levels)) {
        return false;
    }
    std::string absolute = "\\";
    for (const std::string& level : levels) {
        absolute += level;
        absolute += '\\';
    }
    normalised += absolute;

    // Name and extension: split at the last '.' of the final component; a lone "." is no extension.
    const size_t dot = final.rfind('.');
    std::string base = dot == std::string::npos ? final : final.substr(0, dot);
    const std::string written = dot == std::string::npos ? std::string() : final.substr(dot);
    if (base.empty() || base.size() > static_cast<size_t>(isamBaseNameLimit) ||
        written.size() > static_cast<size_t>(isamExtensionLimit)) {
        return false;
    }
    toUpper(base);
    normalised += base;
    normalised += extension;
    if (normalised.size() + 1 > static_cast<size_t>(isamNameCapacity)) {
        return false;
    }
    name = std::move(normalised);
    return true;
}

char* isamdbname(const char* path, char* buffer, int16_t capacity) {
    return buildName(path, ".DB", buffer, capacity);
}

char* isamidxname(const char* path, char* buffer, int16_t capacity) {
    return buildName(path, ".IDX", buffer, capacity);
}

bool isamsamename(const char* a, const char* b) {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}
