/*
 * Keeps copies of a damaged database's files beside them, leaving the originals in place.
 * keepDamagedFiles picks one number n free for both NAME.DB.BADn and NAME.IDX.BADn. It copies each
 * file that exists with copySynced and syncs the directory once, only when something was copied.
 */
#include "tools/korvochk/keep.h"

#include "platform/files.h"

#include <cstdint>
#include <vector>

namespace {

// Copies go 1,048,576 bytes at a time: a file of 2.5 such chunks takes three reads, then a fourth
// that returns 0.
constexpr uint32_t chunkBytes = 1u << 20;

std::string keptName(const std::string& file, int number) {
    return file + ".BAD" + std::to_string(number);
}

// Copies source to a new file target and syncs it. False when any step fails.
bool copySynced(const std::string& source, const std::string& target) {
    const int from = fileOpen(source);
    if (from < 0) {
        return false;
    }
    const int to = fileCreate(target);
    if (to < 0) {
        fileClose(from);
        return false;
    }
    std::vector<uint8_t> buffer(chunkBytes);
    uint32_t offset = 0;
    bool copied = true;
    for (;;) {
        const int32_t got = fileReadAt(from, offset, buffer.data(), chunkBytes);
        // A read of 0 bytes is the end of the file and a success; a negative one is a failure.
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        if (fileWrite(to, buffer.data(), static_cast<uint32_t>(got)) != got) {
            copied = false;
            break;
        }
        offset += static_cast<uint32_t>(got);
    }
    // The sync and close run even after a failed copy, so the target is closed before
    // keepDamagedFiles deletes it.
    copied = fileSync(to) == 0 && copied;
    copied = fileClose(to) == 0 && copied;
    fileClose(from);
    return copied;
}

} // namespace

bool keepDamagedFiles(const std::string& path, std::string& kept, std::string& error) {
    const std::string files[] = {path + ".DB", path + ".IDX"};
    int number = 1;
    while (fileExists(keptName(files[0], number)) || fileExists(keptName(files[1], number))) {
        ++number;
    }
    kept.clear();
    for (const std::string& file : files) {
        if (!fileExists(file)) {
            continue;
        }
        const std::string target = keptName(file, number);
        if (!copySynced(file, target)) {
            fileDelete(target);
            error = "cannot keep " + file + " as " + target;
            return false;
        }
        kept += (kept.empty() ? "" : ", ") + target;
    }
    if (!kept.empty() && fileSyncDirectory(files[0]) != 0) {
        error = "cannot sync the directory of " + files[0];
        return false;
    }
    return true;
}
