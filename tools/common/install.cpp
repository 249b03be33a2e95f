#include "tools/common/install.h"

#include "engine/isam/isam.h"
#include "platform/files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view markerHead = "KORVO INSTALL 2\n";
// The marker of earlier builds: the database's full normalised name in the place of its file name.
constexpr std::string_view fullNameMarkerHead = "KORVO INSTALL 1\n";
constexpr std::string_view markerEnd = "END\n";

// The normalised names of a database's two files.
struct DatabaseFiles {
    std::string data;  // "C:\DIR\NAME.DB"
    std::string index; // "C:\DIR\NAME.IDX"
};

std::optional<DatabaseFiles> filesOf(const char* path) {
    char data[isamNameCapacity];
    char index[isamNameCapacity];
    if (isamdbname(path, data, sizeof data) == nullptr || isamidxname(path, index, sizeof index) == nullptr) {
        return std::nullopt;
    }
    return DatabaseFiles{data, index};
}

// The marker's name: the copy's ".DB" name with the extension ".RDY".
std::string markerOf(const DatabaseFiles& copy) {
    return copy.data.substr(0, copy.data.size() - 3) + ".RDY";
}

// The directory part of a normalised name, up to and with its last backslash.
std::string_view directoryPart(std::string_view name) {
    const size_t slash = name.find_last_of('\\');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

// What a complete marker holds.
struct Marker {
    std::string databaseData; // normalised ".DB" name of the database the copy replaces
    int64_t dataSize;         // sizes of the copy's ".DB" and ".IDX" files
    int64_t indexSize;
};

// The marker names the database by its file name alone: the database lies beside the copy, and a
// catalog moved or copied with the marker is recovered where it is then.
std::string markerText(const Marker& marker) {
    const std::string_view name =
        std::string_view(marker.databaseData).substr(directoryPart(marker.databaseData).size());
    return std::string(markerHead) + std::string(name) + "\n" + std::to_string(marker.dataSize) + "\n" +
           std::to_string(marker.indexSize) + "\n" + std::string(markerEnd);
}

// Reads a whole small file; nullopt when it cannot be read or is larger than a marker can be.
std::optional<std::string> readSmallFile(const std::string& name) {
    const int fd = fileOpen(name);
    if (fd < 0) {
        return std::nullopt;
    }
    char bytes[512];
    const int32_t read = fileReadAt(fd, 0, bytes, sizeof bytes);
    fileClose(fd);
    if (read < 0 || read == static_cast<int32_t>(sizeof bytes)) {
        return std::nullopt;
    }
    return std::string(bytes, static_cast<size_t>(read));
}

// A number of decimal digits; nullopt otherwise.
std::optional<int64_t> parseSize(std::string_view text) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// A marker as read.
struct MarkerFound {
    enum State { incomplete, complete, outside } state = incomplete;
    Marker marker{}; // complete: the database in the copy's directory; outside: what it names
};

// The marker's contents when it is complete: its head, the database's ".DB" file name (an earlier
// build's marker: its full normalised name), two sizes and the end line. A marker that names a file
// anywhere but beside the copy is found outside.
MarkerFound readMarker(const std::string& name, const DatabaseFiles& copy) {
    const std::optional<std::string> text = readSmallFile(name);
    const bool fullName = text && text->starts_with(fullNameMarkerHead);
    if (!text || !(fullName || text->starts_with(markerHead)) || !text->ends_with(markerEnd)) {
        return {};
    }
    std::string_view rest(*text);
    rest.remove_prefix(markerHead.size());
    rest.remove_suffix(markerEnd.size());
    std::string_view lines[3];
    for (std::string_view& line : lines) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            return {};
        }
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    const std::optional<int64_t> dataSize = parseSize(lines[1]);
    const std::optional<int64_t> indexSize = parseSize(lines[2]);
    if (!rest.empty() || !lines[0].ends_with(".DB") || !dataSize || !indexSize) {
        return {};
    }
    const std::string_view directory = directoryPart(copy.data);
    if (fullName) {
        const bool beside = directoryPart(lines[0]) == directory;
        return {beside ? MarkerFound::complete : MarkerFound::outside,
                Marker{std::string(lines[0]), *dataSize, *indexSize}};
    }
    const bool plainName = lines[0].find_first_of("\\/:") == std::string_view::npos && lines[0] != ".DB";
    return {plainName ? MarkerFound::complete : MarkerFound::outside,
            Marker{plainName ? std::string(directory) + std::string(lines[0]) : std::string(lines[0]),
                   *dataSize, *indexSize}};
}

// The size of a file; -1 when it cannot be opened.
int64_t sizeOf(const std::string& name) {
    const int fd = fileOpen(name);
    if (fd < 0) {
        return -1;
    }
    const int64_t size = fileSeekEnd(fd);
    fileClose(fd);
    return size;
}

// Syncs a file's contents and gives its size; -1 on failure.
int64_t syncFile(const std::string& name) {
    const int fd = fileOpen(name);
    if (fd < 0) {
        return -1;
    }
    int64_t size = fileSeekEnd(fd);
    if (fileSync(fd) != 0) {
        size = -1;
    }
    if (fileClose(fd) != 0) {
        size = -1;
    }
    return size;
}

// Creates a file with the bytes and syncs it. False on any failure.
bool writeSynced(const std::string& name, const std::string& bytes) {
    const int fd = fileCreate(name);
    if (fd < 0) {
        return false;
    }
    bool written = fileWrite(fd, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                       static_cast<int32_t>(bytes.size()) &&
                   fileSync(fd) == 0;
    written = fileClose(fd) == 0 && written;
    return written;
}

// The database's names rebuilt from the marker's ".DB" name.
DatabaseFiles databaseOf(const Marker& marker) {
    const std::string base = marker.databaseData.substr(0, marker.databaseData.size() - 3);
    return DatabaseFiles{base + ".DB", base + ".IDX"};
}

// Deletes a file when it exists; true when it is gone.
bool deleteIfPresent(const std::string& name) {
    return !fileExists(name) || fileDelete(name) == 0 || !fileExists(name);
}

// The second half of an installation, from a complete and synced marker on: the database's files are
// deleted where the copy's are present (a file that cannot be deleted is left for the rename to
// refuse), the copy's files take their names, and the marker goes, the directory synced after each
// step.
InstallResult rollForward(const DatabaseFiles& copy, const DatabaseFiles& database,
                          const std::string& marker) {
    const bool dataPresent = fileExists(copy.data);
    const bool indexPresent = fileExists(copy.index);
    if (dataPresent && fileExists(database.data)) {
        fileDelete(database.data);
    }
    if (indexPresent && fileExists(database.index)) {
        fileDelete(database.index);
    }
    if (fileSyncDirectory(database.data) != 0) {
        return InstallResult::removeNotDurable;
    }
    if ((dataPresent && fileRename(copy.data, database.data) != 0) ||
        (indexPresent && fileRename(copy.index, database.index) != 0)) {
        return InstallResult::renameFailed;
    }
    if (fileSyncDirectory(database.data) != 0) {
        return InstallResult::renameNotDurable;
    }
    // A marker that stays names a database already in place: the next recovery only deletes it.
    if (fileDelete(marker) == 0) {
        fileSyncDirectory(marker);
    }
    return InstallResult::installed;
}

} // namespace

InstallResult installCopy(const char* copyPath, const char* databasePath) {
    const std::optional<DatabaseFiles> copy = filesOf(copyPath);
    const std::optional<DatabaseFiles> database = filesOf(databasePath);
    // The marker can name only a database beside the copy.
    if (!copy || !database || directoryPart(copy->data) != directoryPart(database->data)) {
        return InstallResult::copyNotDurable;
    }
    const Marker marker{database->data, syncFile(copy->data), syncFile(copy->index)};
    const std::string markerName = markerOf(*copy);
    if (marker.dataSize < 0 || marker.indexSize < 0 || fileSyncDirectory(copy->data) != 0 ||
        !writeSynced(markerName, markerText(marker)) || fileSyncDirectory(markerName) != 0) {
        return InstallResult::copyNotDurable;
    }
    return rollForward(*copy, *database, markerName);
}

InstallRecovery installRecover(const char* copyPath, std::string& databaseName) {
    databaseName.clear();
    const std::optional<DatabaseFiles> copy = filesOf(copyPath);
    if (!copy) {
        return InstallRecovery::failed;
    }
    const std::string markerName = markerOf(*copy);
    const bool dataPresent = fileExists(copy->data);
    const bool indexPresent = fileExists(copy->index);
    const MarkerFound found = readMarker(markerName, *copy);
    if (found.state == MarkerFound::incomplete) {
        return dataPresent || indexPresent || fileExists(markerName) ? InstallRecovery::unmarkedCopy
                                                                     : InstallRecovery::nothing;
    }
    databaseName = found.marker.databaseData;
    if (found.state == MarkerFound::outside) {
        return InstallRecovery::refused;
    }
    const Marker* marker = &found.marker;
    const DatabaseFiles database = databaseOf(*marker);
    const bool databaseComplete = fileExists(database.data) && fileExists(database.index);
    // The database's files are deleted only once the copy is complete, and the copy's files renamed
    // only once both of the database's are gone: a whole copy beside a whole database was never
    // installed.
    if (dataPresent && indexPresent && databaseComplete) {
        return installDiscard(copyPath) ? InstallRecovery::rolledBack : InstallRecovery::failed;
    }
    if ((dataPresent && sizeOf(copy->data) != marker->dataSize) ||
        (indexPresent && sizeOf(copy->index) != marker->indexSize) ||
        (!dataPresent && !indexPresent && !databaseComplete)) {
        return InstallRecovery::failed;
    }
    return rollForward(*copy, database, markerName) == InstallResult::installed
               ? InstallRecovery::rolledForward
               : InstallRecovery::failed;
}

bool installPending(const char* copyPath) {
    const std::optional<DatabaseFiles> copy = filesOf(copyPath);
    return copy && (fileExists(markerOf(*copy)) || fileExists(copy->data) || fileExists(copy->index));
}

bool installDiscard(const char* copyPath) {
    const std::optional<DatabaseFiles> copy = filesOf(copyPath);
    if (!copy) {
        return false;
    }
    // The marker goes first: a complete marker beside a part of the copy would have the next recovery
    // put that part in the database's place.
    const std::string markerName = markerOf(*copy);
    if (!deleteIfPresent(markerName) || fileSyncDirectory(markerName) != 0 || !deleteIfPresent(copy->data) ||
        !deleteIfPresent(copy->index)) {
        return false;
    }
    return fileSyncDirectory(copy->data) == 0;
}
