// PACKORVO: packs the catalog's databases. Each one is copied record by record, in the order of one
// of its indexes, into a fresh database "presstmp" in its own directory, with every index rebuilt and
// no free space; the old database is then removed and the copy takes its name. The files database
// comes first (unless -c is given), then the catalog, volume and file-index databases; the first
// failure ends the run, and the databases packed before it stay packed.
//
// Usage: PACKORVO [-c]
//   -c   pack the catalog, volume and file-index databases only (matched exactly, in lower case)
// Any other single argument prints the usage lines; two or more arguments are ignored.
//
// Exit codes:
//   0   every database packed
//   1   korvo.cfg does not exist; or a pack failed (copy, removal of the old database, or rename of
//       the copy: a message on the error stream, then the engine's message)
//   2   korvo.cfg cannot be opened
//   3   part 1 of korvo.cfg is short
//   4   part 2 of korvo.cfg is short
//   5   one argument that is not -c (the usage lines)
//
// A failed copy leaves the old database as it was. A pack that fails once the old database is removed
// leaves the data only in "presstmp" in the database's directory. The interrupt signals are held while
// the old database is removed and the copy takes its name, so that no interrupt falls between them.
#include "catalog/config.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// The number of records copied so far by the current pack.
uint32_t recordCount = 0;

void showProgress(uint32_t count) {
    consolePrintf("%6lu\r", static_cast<unsigned long>(count));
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

// Shuts the engine down after a failed step and gives the exit code.
int packFailed(const char* message) {
    std::fprintf(stderr, "%s", message);
    isamperror();
    isamcloseall();
    return exitPackFailed;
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
    recordCount = 0;
    path = withoutExtension(path);
    const std::string temporary = temporaryPath(path);

    // Only a warning: the copy finds out for itself whether the database can be read.
    char indexFile[78];
    if (isamidxname(path.c_str(), indexFile, sizeof indexFile) == nullptr) {
        std::fprintf(stderr, "Unable to access %s\n", path.c_str());
    } else if (cbtblocksize(indexFile) == -1) {
        std::fprintf(stderr, "Unable to access %s\n", indexFile);
    }

    isaminit(0, 2048); // refused harmlessly while the engine is still initialised
    isamprogress(showProgress);
    addWorkBuffers();
    if (isamcopy(path.c_str(), temporary.c_str(), job.indexName, job.blockSize) != 1) {
        std::fprintf(stderr, "Error compressing data base\n");
        isamperror();
        std::printf("Index %s\n", job.indexName);
        isamcloseall();
        return exitPackFailed;
    }

    // Between the removal and the rename the data exists only under the temporary name: an interrupt
    // waits until the copy has the old name, or the failure has been reported.
    holdInterrupts();
    int code = 0;
    // A file that cannot be deleted (10) does not stop the pack: the rename then finds out whether
    // the copy can take the name.
    if (isamremove(path.c_str()) != 1 && isamerr != isamNotFound) {
        code = packFailed("Unable to delete old version of data base\n");
    } else if (isamrename(temporary.c_str(), path.c_str()) != 1) {
        code = packFailed("Unable to rename new version of data base\n");
    } else {
        std::printf("Packed file contains %6lu records\n\n", static_cast<unsigned long>(recordCount));
        isamcloseall();
    }
    // Written out before a held interrupt can end the process.
    std::fflush(stdout);
    releaseInterrupts();
    return code;
}

int run(int argc, char** argv) {
    CatalogConfig config;
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{}, configCodes); code != 0) {
        return code;
    }
    consoleClear();

    const bool catalogOnly = argc == 2 && std::string_view(argv[1]) == "-c";
    if (argc == 2 && !catalogOnly) {
        std::printf("Syntax PACKORVO [-c]\n");
        std::printf("-c to pack the catalog only\n");
        return exitSyntax;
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
    return run(argc, argv);
}
