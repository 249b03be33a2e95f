/*
 * Reads and writes whole files in binary mode and lists directories through std::filesystem, for
 * the tests' set-up and checks. filesBelow reads each regular file it finds with readFile, and
 * openToEverybody widens the permissions of a directory tree from the top down, starting with the
 * directory itself.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string readFile(const std::string& path) {
    // A file that cannot be opened leaves the stream failed, so the iterator range is empty and
    // the result is "".
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> directoryNames(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no set order; sorting makes one listing comparable with
    // another.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> filesBelow(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            // The key is the path relative to directory, so a file "d/sub/x" is stored as "sub/x".
            files[std::filesystem::relative(entry.path(), directory).string()] =
                readFile(entry.path().string());
        }
    }
    return files;
}

void openToEverybody(const std::string& directory) {
    namespace fs = std::filesystem;
    const fs::perms readWrite = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    const fs::perms enter = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // The top directory gets its rights before the iterator opens it. Each directory below gets
    // its rights when the iterator yields it, which is before the iterator descends into it.
    fs::permissions(directory, readWrite | enter);
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        fs::permissions(entry.path(), entry.is_directory() ? readWrite | enter : readWrite);
    }
}
