#include "tools/common/engine.h"

#include "engine/cbt/cbt.h"
#include "tools/common/listfile.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The databases that openCatalogDatabase opened, with their data files as korvo.cfg names them, for
// the lines that report their failures.
std::vector<std::pair<const IsamDatabase*, std::string>> openedDatabases;

} // namespace

void startEngine() {
    isaminit(1, 2048);
    cbtinit(1, 2048); // refused: isaminit has initialised the cbt layer already
}

IsamDatabase* openCatalogDatabase(const CatalogConfig& config, CatalogDatabase database,
                                  CatalogAccess access) {
    std::string path;
    if (!databasePath(config, database, path)) {
        printReason("korvo.cfg",
                    "a database path is longer than " + std::to_string(databasePathLimit) + " characters");
        return nullptr;
    }
    errno = 0;
    fileForgetFailure();
    IsamDatabase* opened =
        access == CatalogAccess::reading ? isamopenreading(path.c_str()) : isamopen(path.c_str());
    if (opened == nullptr) {
        const int cause = errno;
        const int16_t code = isamerr;
        const std::string dataFile = path + ".DB";
        if (cause == EXDEV) {
            // The open transaction refused a file outside the catalog: the program that changes the
            // catalog says so in its own words.
        } else if (code == isamNotFound && cause != 0) {
            printReason(dataFile, cause);
        } else {
            printReason(dataFile, isamerrmsg(code));
        }
        isamerr = code;
    } else if (isamerr != isamOk) {
        // Only the index file could not be loaded: a program that needs a named index ends with its
        // own code, and this line says why.
        const int16_t code = isamerr;
        std::string failedPath;
        const int cause = fileLastFailure(failedPath);
        printReason(path + ".IDX",
                    cause != 0 && failedPath.ends_with(".IDX") ? std::strerror(cause) : isamerrmsg(code));
        isamerr = code;
    }
    // What failed up to here is reported; a later engine failure is told by its own file call.
    fileForgetFailure();
    if (opened != nullptr) {
        // A database closed since may have left its address to this one: the name is this one's now.
        std::erase_if(openedDatabases, [opened](const auto& entry) { return entry.first == opened; });
        openedDatabases.emplace_back(opened, path + ".DB");
    }
    return opened;
}

namespace {

// Whether the host lets this process write path: true when it may, and when the path is missing (the
// open that needs it reports that). Otherwise false with errno set.
bool mayWrite(const std::string& path) {
    return access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

} // namespace

bool catalogWritable(const CatalogConfig& config, std::initializer_list<CatalogDatabase> databases) {
    if (!mayWrite(".")) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: korvo.cfg's directory is read-only (%s)\n", program_invocation_short_name,
                     std::strerror(errno));
        return false;
    }
    for (const CatalogDatabase database : databases) {
        std::string path;
        if (!databasePath(config, database, path)) {
            continue; // the open reports a path too long
        }
        const std::string data = hostPath(path + ".DB");
        const size_t slash = data.find_last_of('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : data.substr(0, slash);
        const std::string index = hostPath(path + ".IDX");
        for (const std::string& file : {directory, data, index}) {
            if (!mayWrite(file)) {
                const int cause = errno;
                printReason(path + (file == index ? ".IDX" : ".DB"),
                            std::string(file == directory ? "its directory is read-only (" : "read-only (") +
                                std::strerror(cause) + ")");
                return false;
            }
        }
    }
    return true;
}

void addWorkBuffers() {
    constexpr int16_t workBuffers = 2048;
    cbtaddbuffers(20);
    const int16_t count = cbtbuffercount();
    if (count < workBuffers) {
        cbtaddbuffers(static_cast<int16_t>(workBuffers - count));
    }
}

uint32_t countRecords(const char* path, const char* indexName) {
    IsamDatabase* database = isamopen(path);
    if (database == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    if (IsamIndex* index = isamindex(database, indexName); index != nullptr) {
        for (int step = isamfirst(database, index); step == 1; step = isamnext(database, index)) {
            ++count;
        }
    }
    isamclose(database);
    return count;
}

void stopEngine() {
    isamcloseall();
    cbtcloseall();
    openedDatabases.clear();
}

int engineFailed(int code, const IsamDatabase* database) {
    const int16_t failure = isamerr;
    isamperror();
    std::string path;
    if (fileLastFailure(path) != 0) {
        printSystemReason();
        return code;
    }
    for (const auto& [opened, dataFile] : openedDatabases) {
        if (opened == database) {
            printReason(dataFile, isamerrmsg(failure));
            break;
        }
    }
    return code;
}

void printSystemReason() {
    std::string path;
    if (const int error = fileLastFailure(path); error != 0) {
        printReason(path, error);
    }
}
