// KOR2CBL: writes the catalog as a CbL list: every volume of the volume database in the order of its
// index "volndx", each followed by the files that the catalog database records on it (format in
// catalog/cbllist.h).
//
// Usage: KOR2CBL filename (further arguments are ignored)
//   The file name never begins with '-' (that is an option: the usage line follows), unless "--" comes
//   first: `kor2cbl -- -LIST.CBL`.
//   --help or --version as the file name prints the help or the version and exits 0 (1 when standard
//   output cannot be written), before anything else is done.
//
// Exit codes:
//   0       the list is complete; or the catalog database's index "bbscatfn" has no record (no list
//           file is created then)
//   1       no file name given, or an option in its place ("Syntax: KOR2CBL filename", no exit line;
//           what is wrong on standard error); or korvo.cfg does not exist
//   2       korvo.cfg cannot be opened
//   3, 4    part 1, part 2 of korvo.cfg is short
//   12      the catalog stayed in use by another korvo program past the wait, or cannot be locked
//   11      the volume database has no record ("No files cataloged" before the exit line)
//   13      the catalog database cannot be opened
//   15, 16, 50, 51          index "bbscatfn", "bbscatvl", "bbscatvf", "bbscatgr" missing
//   54      the volume database cannot be opened
//   55, 56, 57, 58, 59, 60  index "disknondx", "serialndx", "volndx", "Korvondx", "catgndx",
//                           "freendx" missing
//   61      the file-index database cannot be opened
//   62, 64  index "file index", "disk index" missing
//   25      the list file cannot be created, or writing, rewinding, syncing, closing or renaming it
//           failed
//   26      the catalog cannot be read (the engine's message is printed first)
//   27      the catalog has more than 65,535 volumes or files, or a volume entry would stand after the
//           65,536th entry: the CbL format's 16-bit counts and positions cannot hold it
// Every exit after the command-line check shuts the engine down and prints "Exit %d\n", 0 included.
// The list is written beside the old one and renamed over it only once complete: after every failure
// the old list is as it was, and no new file is left. A failure also prints one line on standard
// error with the file and the reason. When standard error is not a terminal, a complete list ends
// with its counts there ("kor2cbl: 12 volumes and 1,979 files written"). The databases are opened for
// reading only.
#include "catalog/cbllist.h"
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "catalog/zerorun.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/streams.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/listfile.h"
#include "tools/common/record.h"
#include "tools/common/usage.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace {

enum ExitCode : int {
    exitDone = 0,
    exitSyntax = 1,
    exitNoConfig = 1,
    exitConfigOpen = 2,
    exitConfigPart1Short = 3,
    exitConfigPart2Short = 4,
    exitNoVolumes = 11,
    exitCatalogOpen = 13,
    exitNoBbscatfn = 15,
    exitNoBbscatvl = 16,
    exitNoBbscatvf = 50,
    exitNoBbscatgr = 51,
    exitVolumesOpen = 54,
    exitNoDisknondx = 55,
    exitNoSerialndx = 56,
    exitNoVolndx = 57,
    exitNoKorvondx = 58,
    exitNoCatgndx = 59,
    exitNoFreendx = 60,
    exitFileIndexOpen = 61,
    exitNoFileIndex = 62,
    exitNoDiskIndex = 64,
    exitListFile = 25,
    exitCatalogRead = 26,
    exitTooManyEntries = 27,
};

// The fields that the list uses.
enum VolumeField : size_t {
    volumeNameField = 0,
    serialNumberField = 3,
    volumeInfoField = 4,
};
enum CatalogField : size_t {
    storedNameField = 0,
    catalogVolumeField = 1,
    fileInfoField = 2,
};

// The open databases and the indexes that the walk uses.
struct Catalog {
    IsamDatabase* catalog;
    IsamIndex* bbscatfn;
    IsamIndex* bbscatvf;
    IsamDatabase* volumes;
    IsamIndex* volndx;
};

// The header's counts and the file entries' volume positions are 16-bit: a catalog with more
// volumes or files, or a volume entry further on, cannot be written as a CbL list.
constexpr uint32_t cblLargestCount = 0xFFFF;

struct ListCounts {
    uint32_t volumes = 0;
    uint32_t files = 0;
};

bool writeBytes(Stream* list, std::span<const uint8_t> bytes) {
    return streamWrite(list, bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

// Writes the file entries of one volume: the records of "bbscatvf" from the first whose key is not
// below the volume name, as long as their volume name matches. Returns 0 or an exit code.
int writeFileEntries(Stream* list, const Catalog& db, std::string_view volumeName, uint16_t volumePosition,
                     ListCounts& counts) {
    const std::string key(volumeName);
    const char* const values[] = {key.c_str(), nullptr};
    int result = isamfind(db.catalog, db.bbscatvf, values);
    if (result != 2 && result != 3) {
        return engineFailed(exitCatalogRead, db.catalog);
    }
    while (true) {
        Record file;
        result = readRecord(db.catalog, db.bbscatvf, file);
        if (result == isamAfterLast || result == isamBeforeFirst) {
            return exitDone;
        }
        if (result != 1) {
            return engineFailed(exitCatalogRead, db.catalog);
        }
        // The index ignores letter case and the volume names compare in 11 characters only.
        if (!cblSameVolume(file.field(catalogVolumeField), volumeName)) {
            return exitDone;
        }
        if (counts.files == cblLargestCount) {
            return exitTooManyEntries;
        }
        ++counts.files;
        std::array<uint8_t, fileInfoSize> packed{};
        decodeZeroRun(file.field(fileInfoField), packed);
        const FileInfo info = unpackFileInfo(packed);
        const std::string fullName = fullFileName(file.field(storedNameField), info.typeCode);
        if (!writeBytes(list, encodeCblFileEntry(info.size, volumePosition, fullName))) {
            return exitListFile;
        }
        result = isamnext(db.catalog, db.bbscatvf);
        if (result == isamAfterLast) {
            return exitDone;
        }
        if (result != 1) {
            return engineFailed(exitCatalogRead, db.catalog);
        }
    }
}

// Writes the header with both counts 0, the separator, and the entries of every volume in "volndx"
// order, counting them. Returns 0 or an exit code.
int writeEntries(Stream* list, const Catalog& db, ListCounts& counts) {
    if (!writeBytes(list, encodeCblHeader(0, 0)) || !writeBytes(list, cblSeparator)) {
        return exitListFile;
    }
    while (true) {
        Record volume;
        int result = readRecord(db.volumes, db.volndx, volume);
        if (result == isamAfterLast) {
            return exitDone;
        }
        if (result != 1) {
            return engineFailed(exitCatalogRead, db.volumes);
        }
        const std::string_view volumeName = volume.field(volumeNameField);
        std::array<uint8_t, volumeInfoSize> packed{};
        decodeZeroRun(volume.field(volumeInfoField), packed);
        const VolumeInfo info = unpackVolumeInfo(packed);

        if (counts.volumes == cblLargestCount || counts.volumes + counts.files > cblLargestCount) {
            return exitTooManyEntries;
        }
        const auto volumePosition = static_cast<uint16_t>(counts.volumes + counts.files);
        const uint32_t serialValue = cblSerialValue(volume.field(serialNumberField));
        if (!writeBytes(list, encodeCblVolumeEntry(serialValue, info.listValue, volumeName))) {
            return exitListFile;
        }
        ++counts.volumes;
        if (info.filesValue != 0) {
            const int code = writeFileEntries(list, db, volumeName, volumePosition, counts);
            if (code != exitDone) {
                return code;
            }
        }

        result = isamnext(db.volumes, db.volndx);
        if (result == isamAfterLast) {
            return exitDone;
        }
        if (result != 1) {
            return engineFailed(exitCatalogRead, db.volumes);
        }
    }
}

// Creates the list file, writes it and puts the counts into its header. Returns the exit code.
int exportCatalog(const char* listName, const Catalog& db) {
    int result = isamfirst(db.volumes, db.volndx);
    if (result == isamAfterLast) {
        std::printf("No files cataloged");
        return exitNoVolumes;
    }
    if (result != 1) {
        return engineFailed(exitCatalogRead, db.volumes);
    }
    result = isamfirst(db.catalog, db.bbscatfn);
    if (result == isamAfterLast) {
        return exitDone;
    }
    if (result != 1) {
        return engineFailed(exitCatalogRead, db.catalog);
    }

    // The list is written beside the old one, which it replaces only once it is complete; every failure
    // leaves the old list as it was.
    ListFile list;
    if (!listCreate(list, listName, StreamMode::binaryWrite)) {
        printReason(listName, list.error);
        return exitListFile;
    }
    ListCounts counts;
    int code = writeEntries(list.stream, db, counts);
    if (code == exitDone &&
        (!streamSeek(list.stream, 0) ||
         !writeBytes(list.stream, encodeCblHeader(static_cast<uint16_t>(counts.volumes),
                                                  static_cast<uint16_t>(counts.files))))) {
        code = exitListFile;
    }
    if (code != exitDone) {
        if (code == exitListFile) {
            printReason(listName, streamErrorNumber(list.stream) != 0 ? streamErrorNumber(list.stream) : EIO);
        } else if (code == exitTooManyEntries) {
            printReason(listName,
                        "the CbL format cannot hold more than 65,535 volumes or 65,535 files, nor a "
                        "volume after its 65,536th entry; the list was not written");
        }
        listDiscard(list);
        return code;
    }
    // The commit writes what the stream still holds: a failure there is a failed list, not a complete one.
    if (!listCommit(list)) {
        printReason(listName, list.error);
        return exitListFile;
    }
    if (!consoleShown()) {
        std::fflush(stdout);
        std::fprintf(stderr, "kor2cbl: %s volumes and %s files written\n",
                     groupedNumber(counts.volumes).c_str(), groupedNumber(counts.files).c_str());
    }
    return exitDone;
}

// Loads korvo.cfg, opens the three databases and their indexes, and exports. Returns the exit code.
int run(const char* listName) {
    CatalogConfig config;
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{}, configCodes, CatalogLockMode::shared);
        code != 0) {
        return code;
    }

    startEngine();
    Catalog db{};

    db.catalog = openCatalogDatabase(config, CatalogDatabase::catalog, CatalogAccess::reading);
    if (db.catalog == nullptr) {
        return exitCatalogOpen;
    }
    if ((db.bbscatfn = isamindex(db.catalog, "bbscatfn")) == nullptr) {
        return exitNoBbscatfn;
    }
    if (isamindex(db.catalog, "bbscatvl") == nullptr) {
        return exitNoBbscatvl;
    }
    if ((db.bbscatvf = isamindex(db.catalog, "bbscatvf")) == nullptr) {
        return exitNoBbscatvf;
    }
    if (isamindex(db.catalog, "bbscatgr") == nullptr) {
        return exitNoBbscatgr;
    }

    db.volumes = openCatalogDatabase(config, CatalogDatabase::volume, CatalogAccess::reading);
    if (db.volumes == nullptr) {
        return exitVolumesOpen;
    }
    if (isamindex(db.volumes, "disknondx") == nullptr) {
        return exitNoDisknondx;
    }
    if (isamindex(db.volumes, "serialndx") == nullptr) {
        return exitNoSerialndx;
    }
    if ((db.volndx = isamindex(db.volumes, "volndx")) == nullptr) {
        return exitNoVolndx;
    }
    if (isamindex(db.volumes, "Korvondx") == nullptr) {
        return exitNoKorvondx;
    }
    if (isamindex(db.volumes, "catgndx") == nullptr) {
        return exitNoCatgndx;
    }
    if (isamindex(db.volumes, "freendx") == nullptr) {
        return exitNoFreendx;
    }

    IsamDatabase* fileIndex = openCatalogDatabase(config, CatalogDatabase::fileIndex, CatalogAccess::reading);
    if (fileIndex == nullptr) {
        return exitFileIndexOpen;
    }
    if (isamindex(fileIndex, "file index") == nullptr) {
        return exitNoFileIndex;
    }
    if (isamindex(fileIndex, "disk index") == nullptr) {
        return exitNoDiskIndex;
    }
    cbtaddbuffers(20);

    return exportCatalog(listName, db);
}

constexpr UsageOption options[] = {
    {"FILENAME", "the list file to write (replaced when it exists)"},
};
constexpr ProgramUsage usage{
    .name = "kor2cbl",
    .synopsis = "kor2cbl FILENAME",
    .description = "Writes the volumes and files of the catalog in korvo.cfg as a binary CbL list.",
    .options = options,
};

} // namespace

int main(int argc, char** argv) {
    // "--" first lets the list be named like an option: `kor2cbl -- -LIST.CBL`.
    const bool afterEndOfOptions = argc >= 2 && std::string_view(argv[1]) == "--";
    const int first = afterEndOfOptions ? 2 : 1;
    if (!afterEndOfOptions && argc >= 2) {
        if (const UsageRequest request = usageRequest(argv[1]); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        }
    }
    if (argc <= first || (!afterEndOfOptions && isOption(argv[first]))) {
        std::printf("Syntax: KOR2CBL filename\n");
        reportWrongCommandLine(usage, argc <= first
                                          ? std::string("no list file named")
                                          : std::string("not a list file name: ") + argv[first] +
                                                " (a file of that name is given as ./" + argv[first] + ")");
        return exitSyntax;
    }
    const int code = run(argv[first]);
    stopEngine();
    std::printf("Exit %d\n", code);
    return code;
}
