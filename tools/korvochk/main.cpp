// KORVOCHK: checks the catalog and, with -r, repairs its databases from their data files.
//
// The check reads korvo.cfg (its size, the four database paths, the category table) and then each
// database: its data file block by block (every record's values and packed fields), its index file
// (the tree, the catalog of indexes, every index entry and free-space entry against the records) and
// the named indexes the programs need, with their key fields. Every problem is one line on standard
// output: the file, where (a block of the index file or the address of a record), and what is wrong.
// A summary line ends the run; when the catalog is not sound and standard output is not a terminal (a
// log, or thrown away by cron), it goes to standard error too ("korvochk: 2 problems found").
//
// The repair rebuilds each database whose data area or index file is damaged, or which lacks an index
// the programs need: every record still readable in its data file goes, in file order, into a new
// database with every named index (the definitions of the old index file's catalog where it can be
// read, the standard ones of the catalog otherwise), which takes the database's place once it
// verifies. The damaged files are kept beside it as NAME.DB.BADn and NAME.IDX.BADn. A repair cut short
// by an interruption is finished (or undone, when its new database was not complete) by the next run.
//
// Usage: korvochk [-r] [-q]   (or --help, --version)
//   -r   repair the damaged databases after the check
//   -q   print only the problems, the repairs and the summary line (no line per database)
//
// Exit codes:
//   0   the catalog is sound (with -r: every problem found was repaired)
//   1   problems were found (with -r: some could not be repaired)
//   2   the catalog could not be checked: korvo.cfg is missing, unreadable or short; a wrong argument
//       (a message and the usage on standard error); an interrupted repair could not be finished; or,
//       with -r, the catalog may not be written (a line on standard error names the first obstacle:
//       "korvochk: korvo.cfg's directory is read-only (Permission denied)"), before anything is done
//   12  the catalog stayed in use by another korvo program past the wait, or cannot be locked (a line
//       on standard error says which); nothing was checked or changed
#include "catalog/config.h"
#include "catalog/layout.h"
#include "catalog/recordcheck.h"
#include "engine/cbt/cbt.h"
#include "engine/cbt/verify.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "tools/common/config.h"
#include "tools/common/datafile.h"
#include "tools/common/engine.h"
#include "tools/common/install.h"
#include "tools/common/usage.h"
#include "tools/korvochk/keep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

enum ExitCode : int {
    exitSound = 0,
    exitProblems = 1,
    exitNotChecked = 2,
};

// loadConfig's results; each is reported with its own line and ends the run with exitNotChecked.
enum ConfigFailure : int {
    configMissing = 10,
    configUnreadable,
    configPart1Short,
    configPart2Short,
    configLocked, // ends the run with catalogLockedExitCode
};

constexpr CatalogDatabase catalogDatabases[] = {CatalogDatabase::files, CatalogDatabase::catalog,
                                                CatalogDatabase::volume, CatalogDatabase::fileIndex};

const char* databaseLabel(CatalogDatabase database) {
    switch (database) {
    case CatalogDatabase::files:
        return "files database";
    case CatalogDatabase::catalog:
        return "catalog database";
    case CatalogDatabase::volume:
        return "volume database";
    case CatalogDatabase::fileIndex:
        return "file-index database";
    }
    return "";
}

struct Options {
    bool repair = false;
    bool quiet = false;
};

uint32_t problemCount = 0;
bool silent = false; // the check after a repair counts the problems left without printing them

// One line per problem: the file, where in it (may be empty), and what is wrong.
void report(const std::string& file, const std::string& where, const std::string& what) {
    ++problemCount;
    if (silent) {
        return;
    }
    if (where.empty()) {
        std::printf("%s: %s\n", file.c_str(), what.c_str());
    } else {
        std::printf("%s: %s: %s\n", file.c_str(), where.c_str(), what.c_str());
    }
}

std::string recordAt(RecordAddress address) {
    return "record " + std::to_string(address);
}

std::string addressAt(RecordAddress address) {
    return "address " + std::to_string(address);
}

// The category table: names unique (letter case ignored), and none after the first empty slot, where
// no lookup finds it.
void checkCategoryTable(const CatalogConfig& config) {
    const int16_t inUse = categoriesInUse(config);
    for (int16_t slot = 0; slot < inUse; ++slot) {
        for (int16_t earlier = 0; earlier < slot; ++earlier) {
            if (equalIgnoringCase(categoryName(config, slot), categoryName(config, earlier))) {
                report("korvo.cfg", "category slot " + std::to_string(slot),
                       "name " + std::string(categoryName(config, slot)) + " is taken by slot " +
                           std::to_string(earlier));
                break;
            }
        }
    }
    for (int16_t slot = inUse; slot < categorySlotCount; ++slot) {
        if (!categoryName(config, slot).empty()) {
            report("korvo.cfg", "category slot " + std::to_string(slot),
                   "name " + std::string(categoryName(config, slot)) + " after the empty slot " +
                       std::to_string(inUse) + " is never found");
        }
    }
}

// What the check found out about one database, for the repair.
struct DatabaseCheck {
    CatalogDatabase database;
    std::string path;          // directory \ name, as korvo.cfg gives it; empty when it cannot be joined
    bool salvageable = false;  // the data file and its header can be read
    bool needsRebuild = false; // damage that a rebuild from the data file mends
    uint32_t records = 0;
};

// The free blocks that the index file's free-address entries list, sorted by address; empty when
// they cannot all be read.
std::vector<KnownFreeBlock> listedFreeBlocks(IsamDatabase* database) {
    std::vector<KnownFreeBlock> blocks;
    if (database == nullptr || database->spaceHandle == nullptr) {
        return blocks;
    }
    const uint8_t first = 0xFE;
    uint32_t data = 0;
    int step = cbtfind(database->spaceHandle, &first, 1, &data);
    uint8_t key[5];
    while (step == 1 || step == 2 || step == 3) {
        uint16_t length = 0;
        if (cbtkeylen(database->spaceHandle, &length) != 1 || length != sizeof key ||
            cbtkey(database->spaceHandle, key, sizeof key) != 1 || key[0] != 0xFE) {
            break;
        }
        const uint32_t address =
            (uint32_t{key[1]} << 24) | (uint32_t{key[2]} << 16) | (uint32_t{key[3]} << 8) | key[4];
        blocks.push_back({address, data & 0xFFFF});
        step = cbtnext(database->spaceHandle, &data);
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const KnownFreeBlock& a, const KnownFreeBlock& b) { return a.address < b.address; });
    return blocks;
}

// The units of the database verifier's progress, for the database being checked.
std::string verifyDataUnit;
std::string verifyIndexUnit;

void showVerifyProgress(IsamVerifyStage stage, uint64_t done, uint64_t total) {
    consoleProgress(done, total,
                    (stage == IsamVerifyStage::dataFile ? verifyDataUnit : verifyIndexUnit).c_str());
}

// Reads the data file and reports its damage and every record whose values the programs cannot use.
// Returns false when the file or its header cannot be read.
bool checkDataFile(const CatalogConfig& config, DatabaseCheck& check,
                   const std::vector<KnownFreeBlock>& knownFree) {
    const std::string file = check.path + ".DB";
    DataFileReader reader(file);
    const std::span<const uint8_t> start =
        reader.opened() ? reader.headerBytes() : std::span<const uint8_t>{};
    if (!reader.opened() || reader.failed()) {
        report(file, "", fileExists(file) ? "data file cannot be read" : "data file is missing");
        return false;
    }
    DataFileHeader header;
    std::string problem;
    if (!parseDataFileHeader(start, header, problem)) {
        report(file, "header", problem);
        return false;
    }
    const StandardLayout& layout = standardLayout(check.database);
    const auto fieldCount = static_cast<int16_t>(header.fieldNames.size());
    if (fieldCount < layout.minimumFields || fieldCount > layout.maximumFields) {
        report(file, "header",
               std::to_string(fieldCount) + " fields; the programs need " +
                   std::to_string(layout.minimumFields) + " to " + std::to_string(layout.maximumFields));
    }
    std::vector<std::string> problems;
    DataAreaVisitor visitor;
    const uint64_t fileSize = reader.window().size();
    const std::string progressUnit = "bytes of " + file + " checked";
    visitor.record = [&](RecordAddress address, const RecordShape& shape) {
        consoleProgress(address, fileSize, progressUnit.c_str());
        ++check.records;
        if (!shape.exact) {
            report(file, recordAt(address),
                   shape.values.size() < header.fieldNames.size()
                       ? "holds " + std::to_string(shape.values.size()) + " of " +
                             std::to_string(header.fieldNames.size()) + " values"
                       : "holds more than its " + std::to_string(header.fieldNames.size()) + " values");
        }
        problems.clear();
        checkPackedValues(layout, config, shape.values, problems);
        for (const std::string& text : problems) {
            report(file, recordAt(address), text);
        }
    };
    visitor.damage = [&](RecordAddress address, uint32_t skipped) {
        report(file, addressAt(address),
               "damaged block: " + std::to_string(skipped) + " bytes cannot be read as records");
        check.needsRebuild = true;
    };
    walkDataArea(reader.window(), header, knownFree, visitor);
    // Records report where they start, so the walk ends short of the file's size: the end of the
    // pass is shown as the whole file.
    if (!reader.failed()) {
        consoleProgress(fileSize, fileSize, progressUnit.c_str());
    }
    consoleProgressEnd();
    if (reader.failed()) {
        report(file, "", "data file cannot be read");
        return false;
    }
    return true;
}

// Field names by number, as "(A, B)"; a number the database lacks is given as it is.
std::string fieldList(const IsamDatabase* database, std::span<const int16_t> fields) {
    std::string list = "(";
    for (const int16_t field : fields) {
        list += list.size() > 1 ? ", " : "";
        list += field >= 0 && field < database->fieldCount ? database->fieldNames[static_cast<size_t>(field)]
                                                           : "field " + std::to_string(field);
    }
    return list + ")";
}

// Checks one database; the engine runs.
DatabaseCheck checkDatabase(const CatalogConfig& config, CatalogDatabase which, const Options& options) {
    DatabaseCheck check{which, {}};
    if (!databasePath(config, which, check.path)) {
        report("korvo.cfg", databaseLabel(which), "path is longer than 45 characters");
        check.path.clear();
        return check;
    }
    const uint32_t problemsBefore = problemCount;
    const std::string indexFile = check.path + ".IDX";

    IsamDatabase* database = isamopenreading(check.path.c_str());
    const int16_t openError = isamerr;
    const bool indexed = database != nullptr && openError == isamOk;
    check.salvageable =
        checkDataFile(config, check, indexed ? listedFreeBlocks(database) : std::vector<KnownFreeBlock>{});
    const bool dataDamaged = check.needsRebuild;

    if (database == nullptr) {
        if (check.salvageable) {
            report(check.path + ".DB", "", std::string("cannot be opened: ") + isamerrmsg(openError));
        }
    } else if (!indexed) {
        // A header that names blocks its file does not hold is named as such.
        const std::string headerProblem = fileExists(indexFile) ? cbtheaderproblem(indexFile.c_str()) : "";
        if (!headerProblem.empty()) {
            report(indexFile, "header", headerProblem);
        } else {
            report(indexFile, "",
                   fileExists(indexFile)
                       ? std::string("index file cannot be loaded: ") + isamerrmsg(openError)
                       : "index file is missing");
        }
        check.needsRebuild = true;
    } else {
        // The whole database is verified when the data area is sound; otherwise that would only be
        // found again, and the tree is verified on its own.
        if (dataDamaged) {
            const CbtVerifyResult tree = cbtverify(database->catalogHandle);
            if (!tree.ok) {
                report(indexFile, "block " + std::to_string(tree.block), tree.problem);
            }
        } else {
            verifyDataUnit = "bytes of " + check.path + ".DB read for the index check";
            verifyIndexUnit = "entries of " + indexFile + " checked";
            isamverifyprogress(showVerifyProgress);
            const IsamVerifyResult verified = isamverify(database);
            isamverifyprogress(nullptr);
            consoleProgressEnd();
            if (!verified.ok) {
                report(indexFile, verified.address != 0 ? recordAt(verified.address) : "", verified.problem);
                check.needsRebuild = true;
            }
        }
        for (const StandardIndex& standard : standardLayout(which).indexes) {
            const std::string name(standard.name);
            IsamIndex* index = isamindex(database, name.c_str());
            if (index == nullptr) {
                report(indexFile, "", "index \"" + name + "\" is missing");
                check.needsRebuild = true;
            } else if (!std::equal(index->keyFields.begin(), index->keyFields.end(),
                                   standard.keyFields.begin(), standard.keyFields.end())) {
                report(indexFile, "",
                       "index \"" + name + "\" has the key fields " + fieldList(database, index->keyFields) +
                           " instead of " + fieldList(database, standard.keyFields));
            }
        }
    }
    if (database != nullptr) {
        isamclose(database);
    }
    if (!options.quiet && !silent && problemCount == problemsBefore) {
        std::printf("%s: %s sound, %lu records\n", check.path.c_str(), databaseLabel(which),
                    static_cast<unsigned long>(check.records));
    }
    return check;
}

// Checks korvo.cfg's category table and the four databases.
std::vector<DatabaseCheck> checkCatalog(const CatalogConfig& config, const Options& options) {
    checkCategoryTable(config);
    std::vector<DatabaseCheck> checks;
    for (const CatalogDatabase database : catalogDatabases) {
        checks.push_back(checkDatabase(config, database, options));
    }
    return checks;
}

// The named indexes of the new database: the old index file's own definitions when its catalog can
// be read, then every standard index it lacks.
struct IndexDefinition {
    std::string name;
    std::vector<std::string> fields;
};

// Also lists the free blocks that the old index file knows of, so that no deleted record comes back.
std::vector<IndexDefinition> indexDefinitions(const DatabaseCheck& check, const DataFileHeader& header,
                                              std::vector<KnownFreeBlock>& knownFree) {
    std::vector<IndexDefinition> definitions;
    IsamDatabase* old = isamopenreading(check.path.c_str());
    if (old != nullptr && isamerr == isamOk) {
        knownFree = listedFreeBlocks(old);
        std::vector<const IsamIndex*> indexes;
        for (const IsamIndex* index = old->indexes; index != nullptr; index = index->next) {
            if (index->tag != 0) {
                indexes.push_back(index);
            }
        }
        // By tag, so that the new database gives its indexes the order of their definition.
        std::sort(indexes.begin(), indexes.end(),
                  [](const IsamIndex* a, const IsamIndex* b) { return a->tag < b->tag; });
        for (const IsamIndex* index : indexes) {
            IndexDefinition definition{index->name, {}};
            for (const int16_t field : index->keyFields) {
                definition.fields.push_back(header.fieldNames[static_cast<size_t>(field)]);
            }
            definitions.push_back(std::move(definition));
        }
    }
    if (old != nullptr) {
        isamclose(old);
    }
    for (const StandardIndex& standard : standardLayout(check.database).indexes) {
        const bool defined =
            std::any_of(definitions.begin(), definitions.end(),
                        [&](const IndexDefinition& d) { return equalIgnoringCase(d.name, standard.name); });
        const bool fieldsExist =
            std::all_of(standard.keyFields.begin(), standard.keyFields.end(),
                        [&](int16_t field) { return static_cast<size_t>(field) < header.fieldNames.size(); });
        if (!defined && fieldsExist) {
            IndexDefinition definition{std::string(standard.name), {}};
            for (const int16_t field : standard.keyFields) {
                definition.fields.push_back(header.fieldNames[static_cast<size_t>(field)]);
            }
            definitions.push_back(std::move(definition));
        }
    }
    return definitions;
}

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> table;
    for (const std::string& text : texts) {
        table.push_back(text.c_str());
    }
    table.push_back(nullptr);
    return table;
}

// Builds the new database at temporary from the records of the data file. True with the counts;
// false with error set (the partial database is left for finishInterruptedRepair to delete).
bool rebuild(const DatabaseCheck& check, const std::string& temporary, uint32_t& recovered,
             uint32_t& unreadable, std::string& error) {
    DataFileReader reader(check.path + ".DB");
    DataFileHeader header;
    if (!reader.opened() || !parseDataFileHeader(reader.headerBytes(), header, error) || reader.failed()) {
        error = "the data file cannot be read";
        return false;
    }
    std::vector<KnownFreeBlock> knownFree;
    const std::vector<IndexDefinition> definitions = indexDefinitions(check, header, knownFree);
    const int32_t oldBlockSize = cbtblocksize((check.path + ".IDX").c_str());
    const auto blockSize =
        static_cast<int16_t>(oldBlockSize >= 512 && oldBlockSize <= cbtbuffersize() ? oldBlockSize : 2048);

    IsamDatabase* fresh = isamcreate(temporary.c_str(), blockSize, pointers(header.fieldNames).data());
    if (fresh == nullptr) {
        error = std::string("cannot create ") + temporary + ": " + isamerrmsg(isamerr);
        return false;
    }
    for (const IndexDefinition& definition : definitions) {
        if (isamaddindex(fresh, definition.name.c_str(), pointers(definition.fields).data()) != 1) {
            error = "cannot define index \"" + definition.name + "\": " + isamerrmsg(isamerr);
            isamclose(fresh);
            return false;
        }
    }
    recovered = 0;
    unreadable = 0;
    std::vector<std::string> values;
    std::vector<const char*> table(header.fieldNames.size() + 1, nullptr);
    bool added = true;
    const uint64_t fileSize = reader.window().size();
    const std::string progressUnit = "bytes of " + check.path + ".DB rebuilt";
    DataAreaVisitor visitor;
    visitor.record = [&](RecordAddress address, const RecordShape& shape) {
        if (!added) {
            return;
        }
        consoleProgress(address, fileSize, progressUnit.c_str());
        values.assign(shape.values.begin(), shape.values.end());
        std::fill(table.begin(), table.end(), nullptr);
        for (size_t i = 0; i < values.size(); ++i) {
            table[i] = values[i].c_str();
        }
        added = isamadd(fresh, nullptr, table.data()) == 1;
        if (added) {
            ++recovered;
        } else {
            error = std::string("cannot add a record: ") + isamerrmsg(isamerr);
        }
    };
    visitor.damage = [&](RecordAddress, uint32_t skipped) { unreadable += skipped; };
    walkDataArea(reader.window(), header, knownFree, visitor);
    if (added && !reader.failed()) {
        consoleProgress(fileSize, fileSize, progressUnit.c_str());
    }
    consoleProgressEnd();
    if (added && reader.failed()) {
        // A record past the failed read would be lost: nothing is rebuilt from part of the file.
        added = false;
        error = "the data file cannot be read";
    }
    if (added) {
        const IsamVerifyResult verified = isamverify(fresh);
        if (!verified.ok) {
            added = false;
            error = "the new database does not verify: " + verified.problem;
        }
    }
    if (isamclose(fresh) != 1 && added) {
        added = false;
        error = std::string("cannot close the new database: ") + isamerrmsg(isamerr);
    }
    return added;
}

// What an interrupted installation of a new database may have left beside a database: a repair's
// "chktmp", or a pack's "presstmp" (finished or undone as packorvo's next run would, so that a
// database a pack was replacing is never taken for missing and rebuilt empty over the complete copy).
struct InterruptedWork {
    const char* copyName; // the new database's name in the database's directory
    const char* work;     // "repair" or "pack", in the lines printed
    const char* copy;     // what the new database is called in the lines printed
    bool discardUnmarked; // whether a copy never marked complete is this program's to delete; an
                          // unmarked pack copy is left for packorvo
};

constexpr InterruptedWork interruptedRepair{"chktmp", "repair", "new database", true};
constexpr InterruptedWork interruptedPack{"presstmp", "pack", "copy", false};

// The path of a new database beside a database: the database's directory and the name given.
std::string temporaryPath(const std::string& path, const char* name) {
    const size_t separator = path.find_last_of(":\\/");
    return path.substr(0, separator == std::string::npos ? 0 : separator + 1) + name;
}

// Repairs one database. True when the new database is in its place.
bool repair(const DatabaseCheck& check) {
    const std::string temporary = temporaryPath(check.path, interruptedRepair.copyName);
    std::printf("Repairing %s do not interrupt\n", check.path.c_str());
    std::fflush(stdout);
    uint32_t recovered = 0;
    uint32_t unreadable = 0;
    std::string error;
    std::string kept;
    if (!rebuild(check, temporary, recovered, unreadable, error) ||
        !keepDamagedFiles(check.path, kept, error)) {
        std::printf("%s: not repaired: %s\n", check.path.c_str(), error.c_str());
        installDiscard(temporary.c_str());
        return false;
    }
    // Once the new database is marked complete, an interrupt could only stop the installation half-way
    // for the next run to finish: it waits until the new database has the old name, or the failure has
    // been reported.
    holdInterrupts();
    const InstallResult installed = installCopy(temporary.c_str(), check.path.c_str());
    switch (installed) {
    case InstallResult::installed:
        std::printf(
            "%s: repaired: %lu records recovered, %lu bytes could not be read; damaged files kept as %s\n",
            check.path.c_str(), static_cast<unsigned long>(recovered), static_cast<unsigned long>(unreadable),
            kept.empty() ? "(none)" : kept.c_str());
        break;
    case InstallResult::copyNotDurable:
        std::printf("%s: not repaired: the new database cannot be made durable\n", check.path.c_str());
        installDiscard(temporary.c_str());
        break;
    default:
        std::printf("%s: not repaired: the new database could not take its place; the next run of korvochk "
                    "finishes the repair\n",
                    check.path.c_str());
        break;
    }
    std::fflush(stdout);
    releaseInterrupts();
    return installed == InstallResult::installed;
}

// Whether a pack or repair left a new database or its marker in the directory of a database.
bool interruptedWorkLeft(const CatalogConfig& config) {
    for (const CatalogDatabase which : catalogDatabases) {
        std::string path;
        if (!databasePath(config, which, path)) {
            continue;
        }
        for (const InterruptedWork* interrupted : {&interruptedPack, &interruptedRepair}) {
            if (installPending(temporaryPath(path, interrupted->copyName).c_str())) {
                return true;
            }
        }
    }
    return false;
}

// Finishes or undoes, in the directory of each database, what an interrupted repair or pack left
// there, with one line for each. False when a recovery failed (the files are then left as they were
// found).
bool recoverInterrupted(const CatalogConfig& config, const InterruptedWork& interrupted) {
    std::vector<std::string> done;
    for (const CatalogDatabase which : catalogDatabases) {
        std::string path;
        char copyData[isamNameCapacity];
        if (!databasePath(config, which, path)) {
            continue;
        }
        const std::string copy = temporaryPath(path, interrupted.copyName);
        if (isamdbname(copy.c_str(), copyData, sizeof copyData) == nullptr ||
            std::find(done.begin(), done.end(), copyData) != done.end()) {
            continue;
        }
        done.emplace_back(copyData);
        std::string database;
        switch (installRecover(copy.c_str(), database)) {
        case InstallRecovery::nothing:
            break;
        case InstallRecovery::rolledBack:
            std::printf("Interrupted %s of %s undone: %s removed\n", interrupted.work, database.c_str(),
                        interrupted.copy);
            break;
        case InstallRecovery::rolledForward:
            std::printf("Interrupted %s of %s completed\n", interrupted.work, database.c_str());
            break;
        case InstallRecovery::unmarkedCopy:
            // Never marked complete: the build of a new database was cut short, and the database is
            // still in its place.
            if (!interrupted.discardUnmarked) {
                break;
            }
            if (!installDiscard(copy.c_str())) {
                std::printf("Unable to remove unfinished %s %s\n", interrupted.work, copyData);
                return false;
            }
            std::printf("Unfinished %s %s removed\n", interrupted.work, copyData);
            break;
        case InstallRecovery::refused:
            std::printf("Unable to recover interrupted %s: %s.RDY names %s, not a database beside it; run "
                        "korvochk where the catalog was when the %s was interrupted, or remove the marker "
                        "once the database is in its place\n",
                        interrupted.work, std::string(copyData, std::strlen(copyData) - 3).c_str(),
                        database.c_str(), interrupted.work);
            return false;
        case InstallRecovery::failed:
            std::printf("Unable to recover interrupted %s of %s\n", interrupted.work,
                        database.empty() ? copyData : database.c_str());
            return false;
        }
    }
    return true;
}

constexpr UsageOption usageOptions[] = {
    {"-r, -R", "repair the damaged databases from their data files after the check"},
    {"-q, -Q", "print only the problems, the repairs and the summary line"},
};
constexpr ProgramUsage usage{
    .name = "korvochk",
    .synopsis = "korvochk [-r] [-q]",
    .description = "Checks the catalog in korvo.cfg and repairs its databases from their data files.",
    .options = usageOptions,
};

// Prints the summary line. A run that leaves problems is a failure for whoever reads only standard
// error: when standard output is not a terminal, the line goes there too.
void printSummary(const std::string& line, bool sound) {
    std::printf("%s\n", line.c_str());
    if (!sound && isatty(STDOUT_FILENO) != 1) {
        std::fflush(stdout);
        std::fprintf(stderr, "korvochk: %s\n", line.c_str());
    }
}

int run(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-r" || argument == "-R") {
            options.repair = true;
        } else if (argument == "-q" || argument == "-Q") {
            options.quiet = true;
        } else if (const UsageRequest request = usageRequest(argument); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        } else {
            std::fprintf(stderr, "korvochk: unknown argument %s\n", argv[i]);
            printUsage(stderr, usage);
            return exitNotChecked;
        }
    }

    CatalogConfig config;
    const ConfigExitCodes configCodes{.missing = configMissing,
                                      .openFailed = configUnreadable,
                                      .part1Short = configPart1Short,
                                      .part2Short = configPart2Short,
                                      .locked = configLocked};
    // A repair changes the catalog: it holds the lock alone. A check shares it with the other readers.
    const CatalogLockMode mode = options.repair ? CatalogLockMode::exclusive : CatalogLockMode::shared;
    switch (loadConfig(config, ConfigLoadSteps{}, configCodes, mode)) {
    case 0:
        break;
    case configLocked:
        return catalogLockedExitCode;
    case configMissing:
        std::printf("korvo.cfg: missing\n");
        return exitNotChecked;
    case configUnreadable:
        std::printf("korvo.cfg: cannot be opened\n");
        return exitNotChecked;
    default:
        std::printf("korvo.cfg: shorter than its %lu bytes\n", static_cast<unsigned long>(configSize));
        return exitNotChecked;
    }

    // A repair writes in the catalog: it starts only where it may write every database.
    if (options.repair && !catalogWritable(config, {CatalogDatabase::files, CatalogDatabase::catalog,
                                                    CatalogDatabase::volume, CatalogDatabase::fileIndex})) {
        return exitNotChecked;
    }

    // What an interrupted pack or repair left is finished under the exclusive lock only; a check takes
    // it for that, then goes back to sharing the catalog.
    const bool recoveringAlone = mode == CatalogLockMode::shared && interruptedWorkLeft(config);
    if (recoveringAlone && !lockCatalog(CatalogLockMode::exclusive)) {
        return catalogLockedExitCode;
    }
    startEngine();
    cbtaddbuffers(20);

    if (!recoverInterrupted(config, interruptedPack) || !recoverInterrupted(config, interruptedRepair)) {
        stopEngine();
        return exitNotChecked;
    }
    if (recoveringAlone && !lockCatalog(CatalogLockMode::shared)) {
        stopEngine();
        return catalogLockedExitCode;
    }

    const std::vector<DatabaseCheck> checks = checkCatalog(config, options);
    const uint32_t found = problemCount;
    if (found == 0) {
        stopEngine();
        std::printf("Catalog is sound\n");
        return exitSound;
    }
    if (!options.repair) {
        stopEngine();
        printSummary(std::to_string(found) + " problems found", false);
        return exitProblems;
    }

    uint32_t repaired = 0;
    uint32_t unrepaired = 0;
    for (const DatabaseCheck& check : checks) {
        if (!check.needsRebuild) {
            continue;
        }
        if (!check.salvageable) {
            std::printf("%s: not repaired: its data file cannot be read\n", check.path.c_str());
            ++unrepaired;
        } else if (repair(check)) {
            ++repaired;
        } else {
            ++unrepaired;
        }
    }
    // What is left is counted by checking again: problems a rebuild does not mend (record values, the
    // configuration) stay, and a repair is only trusted when the catalog says so.
    problemCount = 0;
    silent = true;
    checkCatalog(config, options);
    stopEngine();
    printSummary(std::to_string(found) + " problems found, " + std::to_string(repaired) +
                     " databases repaired, " + std::to_string(unrepaired) + " not repaired, " +
                     std::to_string(problemCount) + " problems left",
                 problemCount == 0);
    return problemCount == 0 ? exitSound : exitProblems;
}

} // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
