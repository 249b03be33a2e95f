// PACKORVO: packs the catalog's databases. Each one is copied record by record, in the order of one
// of its indexes, into a fresh database "presstmp" in its own directory, with every index rebuilt and
// no free space; the old database is then removed and the copy takes its name. The files database
// comes first (unless -c is given), then the catalog, volume and file-index databases; the first
// failure ends the run, and the databases packed before it stay packed.
//
// Usage: PACKORVO [-c]
//   -c   pack the catalog, volume and file-index databases only (matched exactly, in lower case)
//   --help or --version as the only argument prints the help or the version and exits 0 (1 when
//   standard output cannot be written), before korvo.cfg is read.
// Any other single argument prints the usage lines; two or more arguments are ignored.
//
// Exit codes:
//   0   every database packed
//   1   korvo.cfg does not exist; or a pack failed (copy, removal of the old database, or rename of
//       the copy: a message on the error stream, then the engine's message, and a line with the file
//       and the system's reason when a file call failed); or a database's index
//       file cannot be read; or what an interrupted pack left cannot be recovered
//   2   korvo.cfg cannot be opened
//   3   part 1 of korvo.cfg is short
//   4   part 2 of korvo.cfg is short
//   5   one argument that is not -c (the usage lines; what is wrong on standard error)
//   12  the catalog stayed in use by another korvo program past the wait, or cannot be locked; nothing
//       changed
//
// Before it packs anything, the run recovers what an interrupted pack left in each database's
// directory (see tools/common/install.h): a marked complete copy is put in place or deleted, an
// unmarked copy deleted when every database beside it is complete. A database whose index file cannot
// be read is not packed (exit 1, pointing to korvochk -r). The copy must hold every live record; it is
// synced and marked before the old database is removed, so a failed or interrupted pack leaves either
// the old database, or a marked copy that the next run puts in its place. The interrupt signals are
// held from the marking until the copy has the old name.
#include "catalog/config.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/install.h"
#include "tools/common/usage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum ExitCode : int {
    exitPacked = 0,
    exitNoConfig = 1,
    exitPackFailed = 1,
    exitConfigOpen = 2,
    exitConfigPart1Short = 3,
    exitConfigPart2Short = 4,
    exitSyntax = 5,
};

// One database to pack: the index that sets the order of the copy, and the block size of the copy's
// index file (0: the block size of the old database's index file).
struct PackJob {
    CatalogDatabase database;
    const char* indexName;
    int16_t blockSize;
};

constexpr PackJob filesJob{CatalogDatabase::files, "bbsfiles", 2048};
constexpr PackJob catalogJobs[] = {
    {CatalogDatabase::catalog, "bbscatfn", 0},
    {CatalogDatabase::volume, "volndx", 0},
    {CatalogDatabase::fileIndex, "file index", 0},
};

// The number of records copied so far by the current pack, and how many it copies in all (counted
// only for the progress shown on a terminal).
uint32_t recordCount = 0;
uint32_t recordTotal = 0;

void showProgress(uint32_t count) {
    consoleProgress(count, recordTotal, "records");
    recordCount = count;
}

// Where the last component of a path begins: after the last ':', '\' or '/'.
size_t lastComponent(std::string_view path) {
    const size_t separator = path.find_last_of(":\\/");
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// The path without a short extension: a last dot of the last component followed by at most 3
// characters is cut off with them. A dot in a directory name is never taken for an extension.
std::string withoutExtension(std::string path) {
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= lastComponent(path) && path.size() - dot - 1 <= 3) {
        path.resize(dot);
    }
    return path;
}

// The copy's path: the database's directory and the name "presstmp".
std::string temporaryPath(const std::string& path) {
    return path.substr(0, lastComponent(path)) + "presstmp";
}

// Shuts the engine down after a failed step of the installation, with the message of the step and
// the engine's message for the failure, and gives the exit code.
int packFailed(const char* message, int16_t failure) {
    std::fprintf(stderr, "%s", message);
    std::printf("%s\n", isamerrmsg(failure));
    printSystemReason();
    isamcloseall();
    return exitPackFailed;
}

// The line that points to the repair of a database whose index file is missing or damaged.
constexpr const char* repairLine = "Not packed: run korvochk -r to repair the database\n";

// Refuses to pack a database whose index file cannot be read: a copy in file order would have none of
// its named indexes, and the other programs could no longer use it.
int notPacked() {
    std::fprintf(stderr, "%s", repairLine);
    isamcloseall();
    return exitPackFailed;
}

// Whether the copy has the index that set its order. It has not when the database's index file could
// not be loaded while it was copied (damaged, or a read failed): the copy then went in file order and
// has none of the database's named indexes.
bool copyHasIndex(const std::string& copy, const char* indexName) {
    IsamDatabase* database = isamopen(copy.c_str());
    if (database == nullptr) {
        return false;
    }
    const bool found = isamerr == isamOk && isamindex(database, indexName) != nullptr;
    isamclose(database);
    return found;
}

// Packs one database. Returns 0, or the exit code of the failure.
int pack(const CatalogConfig& config, const PackJob& job) {
    std::string path;
    if (!databasePath(config, job.database, path)) {
        // Too long a path names no database that can be opened: the copy cannot start.
        std::fprintf(stderr, "Error compressing data base\n");
        std::printf("%s\n", isamerrmsg(isamBadName));
        std::printf("Index %s\n", job.indexName);
        return exitPackFailed;
    }
    std::printf("Compressing %s do not interrupt\n", path.c_str());
    // What failed before (probes for the files of an interrupted pack, which may well be missing) is no
    // reason for a failure of this pack.
    fileForgetFailure();
    recordCount = 0;
    path = withoutExtension(path);
    const std::string temporary = temporaryPath(path);

    char indexFile[isamNameCapacity] = "";
    if (isamidxname(path.c_str(), indexFile, sizeof indexFile) == nullptr) {
        // A name that cannot be built fails the copy below with the engine's message.
        std::fprintf(stderr, "Unable to access %s\n", path.c_str());
    } else if (cbtblocksize(indexFile) == -1) {
        std::fprintf(stderr, "Unable to access %s\n", indexFile);
        return notPacked();
    }

    isaminit(0, 2048); // refused harmlessly while the engine is still initialised
    isamprogress(showProgress);
    addWorkBuffers();
    recordTotal = consoleShown() ? countRecords(path.c_str(), job.indexName) : 0;
    const int copied = isamcopy(path.c_str(), temporary.c_str(), job.indexName, job.blockSize);
    consoleProgressEnd();
    if (copied != 1) {
        const int16_t failure = isamerr;
        std::fprintf(stderr, "Error compressing data base\n");
        isamperror();
        std::printf("Index %s\n", job.indexName);
        printSystemReason();
        if (failure == isamCorrupted) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s", repairLine);
        }
        isamcloseall();
        return exitPackFailed;
    }
    if (!copyHasIndex(temporary, job.indexName)) {
        // The copy is of no use; a copy that cannot be deleted now is deleted by the next run.
        installDiscard(temporary.c_str());
        std::fprintf(stderr, "Unable to access %s\n", indexFile);
        return notPacked();
    }

    // Once the copy is marked complete, an interrupt could only stop the installation half-way for the
    // next run to finish: it waits until the copy has the old name, or the failure has been reported.
    holdInterrupts();
    int code = 0;
    switch (installCopy(temporary.c_str(), path.c_str())) {
    case InstallResult::installed:
        std::printf("Packed file contains %6lu records\n\n", static_cast<unsigned long>(recordCount));
        isamcloseall();
        break;
    case InstallResult::copyNotDurable:
        std::fprintf(stderr, "Error compressing data base\n");
        std::printf("%s\nIndex %s\n", isamerrmsg(isamIoError), job.indexName);
        printSystemReason();
        isamcloseall();
        code = exitPackFailed;
        break;
    case InstallResult::removeNotDurable:
        code = packFailed("Unable to delete old version of data base\n", isamIoError);
        break;
    case InstallResult::renameFailed:
        code = packFailed("Unable to rename new version of data base\n", isamCannotRename);
        break;
    case InstallResult::renameNotDurable:
        code = packFailed("Unable to rename new version of data base\n", isamIoError);
        break;
    }
    // Written out before a held interrupt can end the process.
    std::fflush(stdout);
    releaseInterrupts();
    return code;
}

// The four databases, in the order of the packs, with the order of their copies.
std::vector<PackJob> allJobs() {
    std::vector<PackJob> jobs{filesJob};
    jobs.insert(jobs.end(), std::begin(catalogJobs), std::end(catalogJobs));
    return jobs;
}

// The path of a database as the pack uses it, and the path of its copy; false when the path is too
// long to be joined.
bool packPaths(const CatalogConfig& config, CatalogDatabase database, std::string& path, std::string& copy) {
    if (!databasePath(config, database, path)) {
        return false;
    }
    path = withoutExtension(path);
    copy = temporaryPath(path);
    return true;
}

// Whether every database whose copy is made at copy has both its files: only then can a copy without
// its marker be deleted without losing what may be the only copy of a database's records (left, for
// instance, by an earlier version of this program).
bool databasesBesideAreComplete(const CatalogConfig& config, const std::string& copyData) {
    for (const PackJob& job : allJobs()) {
        std::string path;
        std::string copy;
        char data[isamNameCapacity];
        char index[isamNameCapacity];
        if (packPaths(config, job.database, path, copy) &&
            isamdbname(copy.c_str(), data, sizeof data) != nullptr && copyData == data &&
            (isamdbname(path.c_str(), data, sizeof data) == nullptr ||
             isamidxname(path.c_str(), index, sizeof index) == nullptr || !fileExists(data) ||
             !fileExists(index))) {
            return false;
        }
    }
    return true;
}

// Recovers what an interrupted pack left in the directory of each database, before anything is
// packed, with one line for each recovery. 0, or the exit code when a recovery failed (the files are
// then left as they were found).
int recoverInterruptedPacks(const CatalogConfig& config) {
    std::vector<std::string> done;
    for (const PackJob& job : allJobs()) {
        std::string path;
        std::string copy;
        char copyData[isamNameCapacity];
        if (!packPaths(config, job.database, path, copy) ||
            isamdbname(copy.c_str(), copyData, sizeof copyData) == nullptr ||
            std::find(done.begin(), done.end(), copyData) != done.end()) {
            continue;
        }
        done.emplace_back(copyData);
        std::string database;
        switch (installRecover(copy.c_str(), database)) {
        case InstallRecovery::nothing:
            break;
        case InstallRecovery::rolledBack:
            std::printf("Interrupted pack of %s undone: copy removed\n", database.c_str());
            break;
        case InstallRecovery::rolledForward:
            std::printf("Interrupted pack of %s completed\n", database.c_str());
            break;
        case InstallRecovery::unmarkedCopy:
            if (!databasesBesideAreComplete(config, copyData)) {
                std::fprintf(stderr, "Copy %s kept: a database beside it is incomplete\n", copyData);
                std::fprintf(stderr, "%s", repairLine);
                return exitPackFailed;
            }
            if (!installDiscard(copy.c_str())) {
                std::fprintf(stderr, "Unable to remove unfinished copy %s\n", copyData);
                return exitPackFailed;
            }
            std::printf("Unfinished copy %s removed\n", copyData);
            break;
        case InstallRecovery::refused:
            std::fprintf(stderr,
                         "Unable to recover interrupted pack: %s.RDY names %s, not a database beside it; "
                         "run packorvo where the catalog was when the pack was interrupted, or remove the "
                         "marker once the database is in its place\n",
                         std::string(copyData, std::strlen(copyData) - 3).c_str(), database.c_str());
            return exitPackFailed;
        case InstallRecovery::failed:
            std::fprintf(stderr, "Unable to recover interrupted pack of %s\n",
                         database.empty() ? copyData : database.c_str());
            return exitPackFailed;
        }
    }
    return 0;
}

constexpr UsageOption options[] = {
    {"-c", "pack the catalog, volume and file-index databases only"},
};
constexpr ProgramUsage usage{
    .name = "packorvo",
    .synopsis = "packorvo [-c]",
    .description = "Packs the databases of the catalog in korvo.cfg, leaving no free space in them.",
    .options = options,
};

int run(int argc, char** argv) {
    CatalogConfig config;
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{}, configCodes, CatalogLockMode::exclusive);
        code != 0) {
        return code;
    }
    consoleClear();

    const bool catalogOnly = argc == 2 && std::string_view(argv[1]) == "-c";
    if (argc == 2 && !catalogOnly) {
        std::printf("Syntax PACKORVO [-c]\n");
        std::printf("-c to pack the catalog only\n");
        reportWrongCommandLine(usage, (isOption(argv[1]) ? "unknown option " : "not an option: ") +
                                          std::string(argv[1]));
        return exitSyntax;
    }
    const bool writable =
        catalogOnly ? catalogWritable(config, {CatalogDatabase::catalog, CatalogDatabase::volume,
                                               CatalogDatabase::fileIndex})
                    : catalogWritable(config, {CatalogDatabase::files, CatalogDatabase::catalog,
                                               CatalogDatabase::volume, CatalogDatabase::fileIndex});
    if (!writable) {
        return exitPackFailed;
    }
    if (const int code = recoverInterruptedPacks(config); code != 0) {
        return code;
    }
    if (!catalogOnly) {
        if (const int code = pack(config, filesJob); code != 0) {
            return code;
        }
    }
    for (const PackJob& job : catalogJobs) {
        if (const int code = pack(config, job); code != 0) {
            return code;
        }
    }
    return exitPacked;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        if (const UsageRequest request = usageRequest(argv[1]); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        }
    }
    return run(argc, argv);
}
