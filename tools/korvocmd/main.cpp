// KORVOCMD: rearranges the categories of the catalog. The commands of korvo.cmd edit the category
// table of korvo.cfg; then every record of the files database has its category flags remapped with
// the same commands, so that each flag still belongs to the category it belonged to. A file left
// without a category is deleted, unless the catalog database still lists it: then it keeps only the
// exempt flag, and later runs leave it alone.
//
// Usage: KORVOCMD (arguments are ignored, except options)
//   --help or --version prints the help or the version and exits 0 (1 when standard output cannot be
//   written), before anything else is done. Any other argument that begins with '-' (before a "--")
//   is refused with exit 5 and the usage on standard error: nothing is read or changed.
//
// Exit codes:
//   1    korvo.cmd is missing, holds no command or holds a rejected line ("Failed"); nothing changed
//   1    normal end, the engine shut down cleanly
//   2    korvo.cfg cannot be opened for reading, or its new version cannot be created when it is saved,
//        or the journal of an interrupted run cannot be played back
//   3    writing part 1 of korvo.cfg failed ("Failed")
//   4    the files database holds no record ("Failed"); korvo.cfg has been saved
//   5    an unknown option (a message and the usage on standard error); nothing is read or changed
//   7    the files database cannot be opened; or writing part 2 of korvo.cfg failed, or the sync, close
//        or rename of its new version, or the sync of the directory ("Failed writing .CFG part 2")
//   9    the index "bbsfiles" does not exist
//   10   the files or the catalog database cannot be read or changed (the engine's message first), or
//        the commit cannot write its changes ("Error reading or writing file")
//   12   the catalog stayed in use by another korvo program past the wait, or cannot be locked; nothing
//        changed
//   13   the catalog database cannot be opened ("Error in catalog")
//   15   the index "bbscatfn" does not exist ("Error in catalog")
//   16   the index "bbscatvl" does not exist ("Error in catalog")
//   30   part 1 of korvo.cfg is short
//   31   part 2 of korvo.cfg is short
//   255  normal end, but the engine reported an error while shutting down; or the run is complete but
//        the removal of its journal may not have reached the disk
//
// The lines that report a failure ("Failed", "Error in catalog", "The run was undone: ...") go to
// standard output and, when standard output is not a terminal, to standard error as well.
//
// korvo.cfg is saved only once both databases and their indexes are open and the walk can start. The
// save, the walk and the commit form one transaction under the journal korvo.jnl (platform/journal.h):
// every failure after the save (exit 3, 7, 10, 255 and 2 from the save) undoes the run, so that
// korvo.cfg and the files database are byte for byte as before it ("The run was undone: ..."), and an
// interrupted run is undone by the next program started on the catalog.
#include "catalog/categories.h"
#include "catalog/commandfile.h"
#include "catalog/config.h"
#include "catalog/zerorun.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "platform/streams.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/listfile.h"
#include "tools/common/record.h"
#include "tools/common/usage.h"
#include "tools/korvocmd/addressset.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Prints a line that reports a failure on standard output, where the run has always printed it. When
// standard output is not a terminal (a log, or cron's >/dev/null) the line goes to standard error as
// well, so that no failure passes unseen: exit code 1 also stands for success.
void printFailure(const char* line) {
    std::fputs(line, stdout);
    if (isatty(STDOUT_FILENO) != 1) {
        std::fflush(stdout);
        std::fprintf(stderr, "korvocmd: %s", line);
    }
}

enum ExitCode : int {
    exitFailedCommands = 1,
    exitDone = 1,
    exitConfigOpen = 2,
    exitConfigPart1Write = 3,
    exitNoRecords = 4,
    exitWrongCommandLine = 5,
    exitFilesOpen = 7,
    exitConfigPart2Write = 7,
    exitNoFilesIndex = 9,
    exitDatabaseFailed = 10,
    exitCatalogOpen = 13,
    exitNoNameIndex = 15,
    exitNoVolumeIndex = 16,
    exitConfigPart1Short = 30,
    exitConfigPart2Short = 31,
    exitShutdownFailed = 255,
};

// The fields of a files record that the run uses.
enum FilesField : size_t {
    storedNameField = 1,
    categoriesField = 3,
};

// The previous name has room for this many characters; the warning path lengthens it by one space
// while it has room.
constexpr size_t previousNameRoom = 19;

// The open databases and the indexes the run uses.
struct Catalog {
    IsamDatabase* files = nullptr;
    IsamIndex* bbsfiles = nullptr;
    IsamIndex* physical = nullptr; // put on a record's new address by every update
    IsamDatabase* catalog = nullptr;
    IsamIndex* bbscatfn = nullptr;
};

// Opens the files database and the catalog database with their indexes. Returns 0, or the exit code
// of the first one missing (after its message).
// Says why a database could not be opened when the journal refused it: a run changes only files in
// the catalog, the directory of korvo.cfg and below it.
void explainOutside(const char* database) {
    if (errno == EXDEV) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "korvocmd: the %s database lies outside the directory of korvo.cfg; a run changes only "
                     "databases inside it\n",
                     database);
    }
}

int openCatalog(const CatalogConfig& config, Catalog& catalog) {
    startEngine();
    errno = 0;
    catalog.files = openCatalogDatabase(config, CatalogDatabase::files);
    if (catalog.files == nullptr) {
        explainOutside("files");
        return exitFilesOpen;
    }
    catalog.bbsfiles = isamindex(catalog.files, "bbsfiles");
    if (catalog.bbsfiles == nullptr) {
        return exitNoFilesIndex;
    }
    // Every index file holds the "Physical Index"; one without it is damaged.
    catalog.physical = isamindex(catalog.files, "Physical Index");
    if (catalog.physical == nullptr) {
        return engineFailed(exitDatabaseFailed, catalog.files);
    }
    cbtaddbuffers(20);

    errno = 0;
    catalog.catalog = openCatalogDatabase(config, CatalogDatabase::catalog);
    int code = 0;
    if (catalog.catalog == nullptr) {
        explainOutside("catalog");
        code = exitCatalogOpen;
    } else if ((catalog.bbscatfn = isamindex(catalog.catalog, "bbscatfn")) == nullptr) {
        code = exitNoNameIndex;
    } else if (isamindex(catalog.catalog, "bbscatvl") == nullptr) {
        // Never read: the run only requires that the catalog database is complete.
        code = exitNoVolumeIndex;
    }
    if (code != 0) {
        printFailure("Error in catalog\n");
    }
    return code;
}

int saveFailureCode(ConfigSaveResult result) {
    switch (result) {
    case ConfigSaveResult::saved:
        break;
    case ConfigSaveResult::openFailed:
        return exitConfigOpen;
    case ConfigSaveResult::part1Failed:
        printFailure("Failed\n");
        return exitConfigPart1Write;
    case ConfigSaveResult::part2Failed:
    case ConfigSaveResult::notDurable:
        printFailure("Failed writing .CFG part 2\n");
        return exitConfigPart2Write;
    }
    return 0;
}

// The state of the walk over "bbsfiles".
struct Walk {
    Catalog& catalog;
    std::span<const CategoryCommand> commands;
    // The stored name of the last record remapped; its key search steps past the records without a
    // name. Kept whole: a name longer than the room is never cut, so no comparison goes wrong.
    std::string previousName{};
    uint32_t changed = 0;
    // The last flags the run worked on (after the commands), shown by a warning.
    CategorySet lastFlags{exemptFlag};
    // Records rewritten by this run, by their new address. An updated record whose new index entry
    // sorts after the cursor is met a second time; it must not be remapped twice. Its address stays
    // its own for the rest of the run, since the run never changes it again.
    AddressSet rewritten{};
    std::string exemptOnly{};          // the encoding of the flags that hold only the exempt flag
    std::vector<const char*> values{}; // the values of the record being rewritten, kept for the next
};

// The flags as a record stores them.
std::string encodeFlags(CategorySet flags) {
    std::array<uint8_t, categorySetSize> bytes{};
    storeCategorySet(bytes, flags);
    std::array<char, 2 * categorySetSize + 1> encoded{};
    return encodeZeroRun(bytes.data(), bytes.size(), encoded.data());
}

// The address of the record that isamread has just read through "bbsfiles": it found the record
// through the entry under the cursor, so the entry's data is at hand.
RecordAddress recordAddress(const Catalog& catalog) {
    uint32_t address = 0;
    cbtdata(catalog.bbsfiles->handle, &address);
    return address;
}

void countChange(Walk& walk) {
    ++walk.changed;
    consolePrintf("%6lu\r", static_cast<unsigned long>(walk.changed));
}

// Rewrites the record under the cursor with new flags; the cursor moves on to the record that
// followed it. 1, or -1 when the engine fails.
int rewriteFlags(Walk& walk, const Record& record, const char* flags) {
    // Every field the record lacks is written empty, so that none ends the table before the flags.
    const size_t fieldCount = record.fields.size() - 1;
    std::vector<const char*>& values = walk.values;
    values.assign(std::max(fieldCount, size_t{categoriesField + 1}) + 1, nullptr);
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        values[i] = record.value(i) != nullptr ? record.value(i) : "";
    }
    values[categoriesField] = flags;
    const int result = isamupdate(walk.catalog.files, walk.catalog.bbsfiles, values.data());
    if (result == 1) {
        walk.rewritten.insert(walk.catalog.physical->currentAddress);
    }
    return result == -1 ? -1 : 1;
}

// A record without a stored name: reported, deleted and logged in "Warning.tmp"; the walk goes on
// at the first stored name after the previous name. 1, or -1 when the engine fails.
int warnNameless(Walk& walk) {
    std::printf("Warning %s %d\n", "(null)", static_cast<int16_t>(walk.lastFlags.word));
    if (isamdelete(walk.catalog.files, walk.catalog.bbsfiles) == -1) {
        return -1;
    }
    // The record is gone already: a log that cannot be written does not stop the run.
    if (Stream* log = streamOpen("Warning.tmp", StreamMode::textAppend)) {
        streamPrintf(log, "%s %s\n", "(null)", walk.previousName.c_str());
        streamClose(log);
    }
    // A full previous name is searched as it is: the search lands on it or after it, and a record
    // met again there is passed over, so the walk still reaches the next stored name.
    if (walk.previousName.size() < previousNameRoom) {
        walk.previousName += ' ';
    }
    const char* key[] = {walk.previousName.c_str(), nullptr};
    return isamfind(walk.catalog.files, walk.catalog.bbsfiles, key) == -1 ? -1 : 1;
}

// A record that has lost all its categories: kept with only the exempt flag while the catalog
// database lists its name, deleted otherwise. 1, or -1 when the engine fails.
int dropEmpty(Walk& walk, const Record& record, const char* storedName) {
    const char* key[] = {storedName, nullptr};
    const int found = isamfind(walk.catalog.catalog, walk.catalog.bbscatfn, key);
    if (found == -1) {
        return -1;
    }
    countChange(walk);
    if (found == 2) {
        return rewriteFlags(walk, record, walk.exemptOnly.c_str());
    }
    return isamdelete(walk.catalog.files, walk.catalog.bbsfiles) == -1 ? -1 : 1;
}

// Remaps the record just read under the cursor and leaves the cursor on the next record to look at.
// 1, or -1 when the engine fails.
int processRecord(Walk& walk, const Record& record) {
    Catalog& catalog = walk.catalog;
    const RecordAddress address = recordAddress(catalog);
    const char* storedName = record.value(storedNameField);
    if (storedName == nullptr) {
        return warnNameless(walk);
    }
    if (walk.rewritten.contains(address)) {
        return isamnext(catalog.files, catalog.bbsfiles) == -1 ? -1 : 1;
    }
    walk.previousName = storedName;

    std::array<uint8_t, categorySetSize> bytes{};
    decodeZeroRun(record.field(categoriesField), bytes);
    CategorySet flags = loadCategorySet(bytes);
    const CategoryRemap result = applyCategoryCommands(flags, walk.commands);
    walk.lastFlags = flags;

    switch (result) {
    case categoriesUnchanged:
        return isamnext(catalog.files, catalog.bbsfiles) == -1 ? -1 : 1;
    case categoriesEmpty:
        return dropEmpty(walk, record, storedName);
    case categoriesChanged:
        break;
    }
    if (rewriteFlags(walk, record, encodeFlags(flags).c_str()) != 1) {
        return -1;
    }
    countChange(walk);
    return 1;
}

// Walks "bbsfiles" from the record under the cursor to the end. 1, or -1 when the engine fails.
int remapRecords(Walk& walk) {
    // One record's buffers serve every record: readRecord fills them afresh.
    Record record;
    while (true) {
        const int result = readRecord(walk.catalog.files, walk.catalog.bbsfiles, record);
        if (result == isamAfterLast || result == isamBeforeFirst) {
            return 1;
        }
        if (result != 1 || processRecord(walk, record) != 1) {
            return -1;
        }
    }
}

// Every exit after the databases were opened shuts the engine down first and undoes whatever the
// run changed; nothing is changed before korvo.cfg is saved, so only later exits say so.
int leave(int code, bool changing = false) {
    isamcloseall();
    if (journalRollback() != 1) {
        printFailure("The run could not be undone now; the next program started here restores the catalog\n");
    } else if (changing) {
        printFailure("The run was undone: korvo.cfg and the databases are as they were before it\n");
    }
    return code;
}

int databaseFailed() {
    return leave(engineFailed(exitDatabaseFailed, nullptr), true);
}

// Ends the run's transaction: its changes become durable and the journal goes. The code given, or
// another when the commit failed (then nothing was changed) or could not be made durable.
int commitRun(int code) {
    switch (journalCommit()) {
    case 1:
        return code;
    case 0:
        printFailure("The run is complete, but the removal of korvo.jnl may not have reached the disk: a "
                     "power loss now could undo it\n");
        return exitShutdownFailed;
    default:
        printFailure("Error reading or writing file\n");
        return leave(exitDatabaseFailed, true);
    }
}

int run() {
    CatalogConfig config;
    // No existence test: a missing korvo.cfg fails at the open.
    const ConfigExitCodes configCodes{.missing = exitConfigOpen,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{.testExistence = false, .readPart2 = true},
                                    configCodes, CatalogLockMode::exclusive);
        code != 0) {
        return code;
    }
    // What an interrupted save of korvo.cfg may have left goes next, under the exclusive lock: another
    // program's save is never in the way.
    removeStaleConfigSave();
    consoleClear();
    if (!catalogWritable(config, {CatalogDatabase::files, CatalogDatabase::catalog})) {
        return exitConfigOpen;
    }

    std::vector<CategoryCommand> commands;
    if (readCommandFile(config, commands, stdout) == 0) {
        printFailure("Failed\n");
        return exitFailedCommands;
    }

    // The run is one transaction: korvo.cfg saved, every record remapped, then the commit. A failure
    // on the way, or an interruption, leaves korvo.cfg and the databases as they were.
    if (journalBegin(catalogJournalName) != 1) {
        printFailure("Cannot start the journal korvo.jnl\n");
        return exitConfigOpen;
    }
    Catalog catalog;
    if (const int code = openCatalog(config, catalog); code != 0) {
        return leave(code);
    }
    const int first = isamfirst(catalog.files, catalog.bbsfiles);
    if (first != 1 && first != isamAfterLast) {
        return databaseFailed();
    }
    // Only now, with everything open, does the new table replace the old one: the records are
    // remapped right after it.
    if (const int code = saveFailureCode(saveCatalogConfig(config)); code != 0) {
        return leave(code, true);
    }
    if (first == isamAfterLast) {
        isamcloseall();
        printFailure("Failed\n");
        return commitRun(exitNoRecords);
    }

    Walk walk{.catalog = catalog, .commands = commands, .exemptOnly = encodeFlags(CategorySet{exemptFlag})};
    std::printf("KORVO.CFG modified\n");
    std::printf("Number of records changed\n");

    if (remapRecords(walk) != 1) {
        return databaseFailed();
    }
    if (isamcloseall() != 1) {
        return leave(exitShutdownFailed, true);
    }
    const int code = commitRun(exitDone);
    // Logs get the count that the console counter shows on a terminal.
    if (code == exitDone && !consoleShown()) {
        std::fflush(stdout);
        std::fprintf(stderr, "korvocmd: %s records changed\n", groupedNumber(walk.changed).c_str());
    }
    return code;
}

constexpr ProgramUsage usage{
    .name = "korvocmd",
    .synopsis = "korvocmd",
    .description = "Remaps the categories of the catalog in korvo.cfg with the commands in korvo.cmd.",
    .options = {},
};

} // namespace

int main(int argc, char** argv) {
    // The program takes no option; other arguments are ignored, as they always were.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        if (const UsageRequest request = usageRequest(argv[i]); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        }
        if (isOption(argv[i])) {
            reportWrongCommandLine(usage, std::string("unknown option ") + argv[i]);
            printUsage(stderr, usage);
            return exitWrongCommandLine;
        }
    }
    return run();
}
