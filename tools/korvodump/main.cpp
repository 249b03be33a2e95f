// KORVODUMP: writes a database of the catalog as JSON Lines or CSV, decoded or raw, for web pages,
// spreadsheets, scripts and the move to other software. It only reads the catalog.
//
// Usage: korvodump [--format jsonl|csv] [--raw] [--db files|catalog|volume|fileindex] [-o FILE]
//   default        the files database in "bbsfiles" order, one JSON object per line, with each
//                  file's volumes from the catalog database ("bbscatfn")
//   --db           catalog ("bbscatfn" order), volume ("volndx"), fileindex ("file index")
//   --raw          every field of every record as stored, in physical order
//   -o FILE        the dump replaces FILE once it is complete; standard output otherwise (a FILE that
//                  begins with '-' is refused as an option: ./-x names such a file)
// Columns: tools/korvodump/rows.h; formats: tools/korvodump/format.h; manual: docs/korvodump.md.
//
// Exit codes:
//   0   the dump is complete
//   0   also after --help or --version (tools/common/usage.h)
//   1   wrong command line (a message and the usage on standard error); or --help or --version could
//       not write to standard output
//   2   korvo.cfg does not exist
//   3   korvo.cfg cannot be opened
//   4   part 1 of korvo.cfg is short
//   5   part 2 of korvo.cfg is short (read for the volume and file-index databases only)
//   6   a database cannot be opened
//   7   an index that the dump walks is missing
//   8   the output cannot be created or written
//   9   the dump is complete except for damaged records, each reported on standard error and skipped
//   10  a database cannot be read to its end: the dump stops there
//   11  the C library cannot convert code page 437 to UTF-8
//   12  the catalog stayed in use by another korvo program past the wait, or cannot be locked
// Every message goes to standard error, beginning with "korvodump: ".
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/usage.h"
#include "tools/korvodump/format.h"
#include "tools/korvodump/rows.h"
#include "tools/korvodump/text.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum ExitCode : int {
    exitDone = 0,
    exitUsage = 1,
    exitNoConfig = 2,
    exitConfigOpen = 3,
    exitConfigPart1Short = 4,
    exitConfigPart2Short = 5,
    exitDatabaseOpen = 6,
    exitNoIndex = 7,
    exitOutput = 8,
    exitSkipped = 9,
    exitReadFailed = 10,
    exitNoConversion = 11,
};

constexpr UsageOption usageOptions[] = {
    {"--format jsonl", "one JSON object per line (the default)"},
    {"--format csv", "CSV with a header line, quoted as RFC 4180 has it"},
    {"--raw", "every field of every record as stored, in physical order"},
    {"--db NAME", "files (the default), catalog, volume or fileindex"},
    {"-o FILE", "write FILE, replaced once the dump is complete, instead of standard output"},
};
constexpr ProgramUsage usage{
    .name = "korvodump",
    .synopsis = "korvodump [--format jsonl|csv] [--raw] [--db files|catalog|volume|fileindex] [-o FILE]",
    .description = "Writes a database of the catalog in korvo.cfg as JSON Lines or CSV.",
    .options = usageOptions,
};

// Reports a wrong command line with the usage. Returns its exit code.
int wrongCommandLine(const char* message, const char* argument) {
    std::fprintf(stderr, "korvodump: %s%s\n", message, argument);
    printUsage(stderr, usage);
    return exitUsage;
}

enum class OutputFormat { jsonLines, csv };

struct Options {
    OutputFormat format = OutputFormat::jsonLines;
    bool raw = false;
    DumpDatabase database = DumpDatabase::files;
    std::string outputName; // empty: standard output
};

std::optional<DumpDatabase> databaseByName(std::string_view name) {
    if (name == "files") {
        return DumpDatabase::files;
    }
    if (name == "catalog") {
        return DumpDatabase::catalog;
    }
    if (name == "volume") {
        return DumpDatabase::volume;
    }
    if (name == "fileindex") {
        return DumpDatabase::fileIndex;
    }
    return std::nullopt;
}

// Reads the command line into options. Returns -1 to go on, or the exit code to leave with.
int parseArguments(int argc, char** argv, Options& options) {
    // Anywhere, even in the place of a value, so that neither is ever taken as a file name.
    for (int i = 1; i < argc; ++i) {
        if (const UsageRequest request = usageRequest(argv[i]); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool takesValue = argument == "--format" || argument == "--db" || argument == "-o";
        if (takesValue && i + 1 >= argc) {
            return wrongCommandLine("a value is missing after ", argv[i]);
        }
        if (argument == "--raw") {
            options.raw = true;
        } else if (argument == "--format") {
            const std::string_view value = argv[++i];
            if (value != "jsonl" && value != "csv") {
                return wrongCommandLine("unknown format ", argv[i]);
            }
            options.format = value == "csv" ? OutputFormat::csv : OutputFormat::jsonLines;
        } else if (argument == "--db") {
            const std::optional<DumpDatabase> database = databaseByName(argv[++i]);
            if (!database) {
                return wrongCommandLine("unknown database ", argv[i]);
            }
            options.database = *database;
        } else if (argument == "-o") {
            options.outputName = argv[++i];
            if (options.outputName.empty()) {
                return wrongCommandLine("an empty output file name", "");
            }
            // An option is never taken for the file: -o -x is refused (a file -x is given as ./-x).
            if (isOption(options.outputName)) {
                return wrongCommandLine("a file name must follow -o, not the option ", argv[i]);
            }
        } else {
            return wrongCommandLine("unknown argument ", argv[i]);
        }
    }
    return -1;
}

const char* databaseTitle(DumpDatabase database) {
    switch (database) {
    case DumpDatabase::files:
        return "files database";
    case DumpDatabase::catalog:
        return "catalog database";
    case DumpDatabase::volume:
        return "volume database";
    case DumpDatabase::fileIndex:
        return "file-index database";
    }
    return "database";
}

CatalogDatabase catalogDatabase(DumpDatabase database) {
    switch (database) {
    case DumpDatabase::files:
        return CatalogDatabase::files;
    case DumpDatabase::catalog:
        return CatalogDatabase::catalog;
    case DumpDatabase::volume:
        return CatalogDatabase::volume;
    case DumpDatabase::fileIndex:
        return CatalogDatabase::fileIndex;
    }
    return CatalogDatabase::files;
}

// The index whose order a decoded dump follows.
const char* walkIndexName(DumpDatabase database) {
    switch (database) {
    case DumpDatabase::files:
        return "bbsfiles";
    case DumpDatabase::catalog:
        return "bbscatfn";
    case DumpDatabase::volume:
        return "volndx";
    case DumpDatabase::fileIndex:
        return "file index";
    }
    return "";
}

// The output: standard output, or a new file under a temporary name that replaces the named file
// once the dump is complete. Text is written in large pieces.
struct Output {
    int fd = STDOUT_FILENO;
    std::string name;          // empty: standard output
    std::string temporaryName; // the file written while the dump runs
    bool failed = false;
};

constexpr size_t outputPiece = 1 << 20;

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t piece = std::min<size_t>(bytes.size() - done, outputPiece);
        const int32_t written = fileWrite(fd, bytes.data() + done, static_cast<uint32_t>(piece));
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Writes text to the output, unless a write has failed before.
void writeText(Output& output, const std::string& text) {
    if (!output.failed && !writeAll(output.fd, text)) {
        output.failed = true;
    }
}

bool openOutput(Output& output, const std::string& name) {
    if (name.empty()) {
        return true;
    }
    output.name = name;
    output.temporaryName = name + ".korvodump-new";
    output.fd = fileCreate(output.temporaryName);
    return output.fd >= 0;
}

// Writes what is left, syncs the new file and puts it in place of the named file. False when any
// write failed; the named file is then left as it was.
bool finishOutput(Output& output) {
    if (output.name.empty()) {
        return !output.failed;
    }
    bool complete = !output.failed && fileSync(output.fd) == 0;
    complete = fileClose(output.fd) == 0 && complete;
    if (complete && fileReplace(output.temporaryName, output.name) == 0) {
        fileSyncDirectory(output.name);
        return true;
    }
    fileDelete(output.temporaryName);
    return false;
}

// Drops the new file of a dump that did not finish.
void abandonOutput(Output& output) {
    if (!output.name.empty()) {
        fileClose(output.fd);
        fileDelete(output.temporaryName);
    }
}

// The formatting of the rows.
struct RowWriter {
    OutputFormat format;
    JsonLineFormat json;
};

void startRows(RowWriter& writer, const DumpLayout& layout, std::string& out) {
    if (writer.format == OutputFormat::csv) {
        appendCsvHeader(layout.columns, out);
    } else {
        startJsonLines(writer.json, layout.columns);
    }
}

void writeRow(RowWriter& writer, const DumpRow& row, std::string& out) {
    if (writer.format == OutputFormat::csv) {
        appendCsvRow(row, out);
    } else {
        appendJsonLine(writer.json, row, out);
    }
}

// A record read through an index into a buffer that holds any record (a length word is at most
// 32767), with one read of its length word and one of its body.
struct RecordBuffer {
    std::vector<char> bytes = std::vector<char>(32768);
    std::vector<char*> fields;
};

// Reads the current record of the index: 1, -2 or -3 without one, -1 when it cannot be read.
int readCurrent(IsamDatabase* database, IsamIndex* index, RecordBuffer& record) {
    // A read that succeeds sets every entry, the closing null too.
    record.fields.resize(static_cast<size_t>(std::max(isamfieldcount(database), 0)) + 1);
    return isamread(database, index, record.fields.data(), record.bytes.data(),
                    static_cast<uint16_t>(record.bytes.size()));
}

RecordFields fieldsOf(const RecordBuffer& record) {
    return RecordFields(record.fields.data(), record.fields.size() - 1);
}

// The address of the index's current record, for messages; 0 when it is not known.
uint32_t currentAddress(IsamIndex* index) {
    if (index->handle == nullptr) {
        return index->currentAddress;
    }
    uint32_t address = 0;
    return cbtdata(index->handle, &address) == 1 ? address : 0;
}

// What the walk met: damaged records skipped, or a failure that ended it. The messages wait in
// messages until the rows read before them are written, so that they come where a walk of one record
// at a time would have printed them.
struct WalkReport {
    bool skipped = false;
    bool stopped = false;
    std::string messages;
};

void appendSkipped(std::string& messages, DumpDatabase database, uint32_t address, std::string_view reason) {
    messages += "korvodump: ";
    messages += databaseTitle(database);
    messages += ": record at ";
    messages += std::to_string(address);
    messages += " skipped: ";
    messages += reason;
    messages += '\n';
}

void reportSkipped(WalkReport& report, DumpDatabase database, uint32_t address, std::string_view reason) {
    appendSkipped(report.messages, database, address, reason);
    report.skipped = true;
}

void reportStopped(WalkReport& report, DumpDatabase database, std::string_view reason) {
    report.messages += "korvodump: ";
    report.messages += databaseTitle(database);
    report.messages += " cannot be read on: ";
    report.messages += reason;
    report.messages += '\n';
    report.stopped = true;
}

// One catalog record of a stored name: its name as stored, its type code and its volume.
struct CatalogCopy {
    std::string storedName;
    uint8_t typeCode = 0;
    std::string volume;
};

// What the catalog walk met at one step: a readable record, a damaged one (skipped), or the failure
// that ended the walk. Messages wait in the entry until the files reach it, so that they come out
// where a walk of one record at a time would have given them.
struct CatalogStep {
    enum class Kind { copy, skipped, stopped };
    Kind kind = Kind::copy;
    CatalogCopy copy;     // kind copy
    uint32_t address = 0; // kind skipped
    std::string reason;   // kinds skipped and stopped
};

// The catalog walk reads this many steps at a time, so that the reads of each database come in long
// runs: the engine's read windows then serve them with about 5% fewer system calls than reads
// that take turns between the two databases record by record.
constexpr size_t catalogStepsPerBatch = 4096;

// The catalog database walked in "bbscatfn" order beside the files database's "bbsfiles": both
// indexes order the stored names alike (letter case ignored), so each group of catalog records
// whose names are equal but for letter case is read once, when the files reach it.
struct CatalogVolumes {
    IsamDatabase* database = nullptr;
    IsamIndex* index = nullptr;
    int cursor = isamBeforeFirst; // the state of the index's cursor
    RecordBuffer record;
    std::vector<CatalogStep> batch; // read from the index, the first batchSize in use
    size_t batchSize = 0;
    size_t nextStep = 0;              // the first step of the batch not taken yet
    bool walkEnded = false;           // the index has no step after the batch
    std::optional<CatalogCopy> ahead; // read, but of a later group
    std::vector<CatalogCopy> group;   // the current group, all names equal but for letter case
    bool groupLoaded = false;
    bool ended = false; // no group after the current one
};

int compareNames(std::string_view a, std::string_view b) {
    return cbtdefaultcompare(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint16_t>(a.size()),
                             reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint16_t>(b.size()));
}

// Reads the next steps of the catalog walk into the batch, up to catalogStepsPerBatch; walkEnded
// after the last record or a failure of the walk.
void readBatch(CatalogVolumes& catalog) {
    catalog.batchSize = 0;
    catalog.nextStep = 0;
    if (catalog.batch.size() < catalogStepsPerBatch) {
        catalog.batch.resize(catalogStepsPerBatch);
    }
    while (!catalog.walkEnded && catalog.batchSize < catalogStepsPerBatch) {
        catalog.cursor = catalog.cursor == isamBeforeFirst ? isamfirst(catalog.database, catalog.index)
                                                           : isamnext(catalog.database, catalog.index);
        if (catalog.cursor == isamAfterLast) {
            catalog.walkEnded = true;
            break;
        }
        CatalogStep& step = catalog.batch[catalog.batchSize++];
        if (catalog.cursor != 1) {
            step.kind = CatalogStep::Kind::stopped;
            step.reason = isamerrmsg(isamerr);
            catalog.walkEnded = true;
            break;
        }
        FileInfo info{};
        if (readCurrent(catalog.database, catalog.index, catalog.record) != 1) {
            step.kind = CatalogStep::Kind::skipped;
            step.address = currentAddress(catalog.index);
            step.reason = isamerrmsg(isamerr);
            continue;
        }
        const RecordFields fields = fieldsOf(catalog.record);
        if (fields.size() <= dumpField::catalogInfo || fields[dumpField::catalogStoredName] == nullptr ||
            !readFileInfo(fields[dumpField::catalogInfo], info)) {
            step.kind = CatalogStep::Kind::skipped;
            step.address = currentAddress(catalog.index);
            step.reason = "damaged record";
            continue;
        }
        const char* volume = fields[dumpField::catalogVolume];
        step.kind = CatalogStep::Kind::copy;
        step.copy.storedName.assign(fields[dumpField::catalogStoredName]);
        step.copy.typeCode = info.typeCode;
        step.copy.volume.assign(volume != nullptr ? volume : "");
    }
}

// Takes the next readable catalog record into ahead, reporting the damaged ones before it. False
// at the end of the index or when the walk cannot go on (report.stopped).
bool readAhead(CatalogVolumes& catalog, WalkReport& report) {
    while (true) {
        if (catalog.nextStep == catalog.batchSize) {
            if (catalog.walkEnded) {
                return false;
            }
            readBatch(catalog);
            continue;
        }
        CatalogStep& step = catalog.batch[catalog.nextStep++];
        switch (step.kind) {
        case CatalogStep::Kind::copy:
            catalog.ahead = std::move(step.copy);
            return true;
        case CatalogStep::Kind::skipped:
            reportSkipped(report, DumpDatabase::catalog, step.address, step.reason);
            break;
        case CatalogStep::Kind::stopped:
            reportStopped(report, DumpDatabase::catalog, step.reason);
            return false;
        }
    }
}

// Reads the next group of catalog records into group; ended when there is none.
void loadGroup(CatalogVolumes& catalog, WalkReport& report) {
    catalog.group.clear();
    catalog.groupLoaded = true;
    if (!catalog.ahead && !readAhead(catalog, report)) {
        catalog.ended = true;
        return;
    }
    catalog.group.push_back(std::move(*catalog.ahead));
    catalog.ahead.reset();
    while (readAhead(catalog, report)) {
        if (compareNames(catalog.ahead->storedName, catalog.group.front().storedName) != 0) {
            return;
        }
        catalog.group.push_back(std::move(*catalog.ahead));
        catalog.ahead.reset();
    }
}

// The volumes of the catalog records with this stored name and type code, in "bbscatfn" order. The
// files must be asked for in "bbsfiles" order.
void findVolumes(CatalogVolumes& catalog, std::string_view storedName, uint8_t typeCode,
                 std::vector<std::string>& volumes, WalkReport& report) {
    volumes.clear();
    while (!catalog.ended && !report.stopped &&
           (!catalog.groupLoaded || compareNames(catalog.group.front().storedName, storedName) < 0)) {
        loadGroup(catalog, report);
    }
    if (catalog.ended || report.stopped || compareNames(catalog.group.front().storedName, storedName) != 0) {
        return;
    }
    for (const CatalogCopy& copy : catalog.group) {
        if (copy.storedName == storedName && copy.typeCode == typeCode) {
            volumes.push_back(copy.volume);
        }
    }
}

// Fills the row of a record; volumes are those of a files record. False, with the reason, when it is
// damaged.
bool decodeRow(DumpDatabase database, RecordFields fields, const CatalogConfig& config,
               std::span<const std::string> volumes, const DumpLayout& layout, DumpRow& row,
               std::string& problem) {
    switch (database) {
    case DumpDatabase::files:
        return decodeFilesRecord(fields, config, volumes, layout, row, problem);
    case DumpDatabase::catalog:
        return decodeCatalogRecord(fields, layout, row, problem);
    case DumpDatabase::volume:
        return decodeVolumeRecord(fields, layout, row, problem);
    case DumpDatabase::fileIndex:
        fillCarriedFields(fields, layout, row);
        return true;
    }
    return false;
}

// The databases and indexes of a run.
struct DumpSource {
    IsamDatabase* database = nullptr;
    IsamIndex* index = nullptr;
    CatalogVolumes catalog; // the files dump only
};

// Opens what the dump reads. Returns 0, or the exit code of the failure.
int openSource(const Options& options, const CatalogConfig& config, DumpSource& source) {
    const auto open = [&config](DumpDatabase database, IsamDatabase*& opened) {
        opened = openCatalogDatabase(config, catalogDatabase(database), CatalogAccess::reading);
        if (opened == nullptr) {
            std::string path;
            databasePath(config, catalogDatabase(database), path);
            std::fprintf(stderr, "korvodump: cannot open the %s %s: %s\n", databaseTitle(database),
                         path.c_str(), isamerrmsg(isamerr));
            return false;
        }
        return true;
    };
    const auto index = [](DumpDatabase database, IsamDatabase* opened, const char* name, IsamIndex*& found) {
        found = isamindex(opened, name);
        if (found == nullptr) {
            std::fprintf(stderr, "korvodump: the %s has no index \"%s\": %s\n", databaseTitle(database), name,
                         isamerrmsg(isamerr));
            return false;
        }
        return true;
    };
    if (!open(options.database, source.database)) {
        return exitDatabaseOpen;
    }
    // The raw dump walks the data file itself and needs no index file.
    const char* walkIndex = options.raw ? "Physical Index" : walkIndexName(options.database);
    if (!index(options.database, source.database, walkIndex, source.index)) {
        return exitNoIndex;
    }
    if (!options.raw && options.database == DumpDatabase::files) {
        if (!open(DumpDatabase::catalog, source.catalog.database)) {
            return exitDatabaseOpen;
        }
        if (!index(DumpDatabase::catalog, source.catalog.database, "bbscatfn", source.catalog.index)) {
            return exitNoIndex;
        }
    }
    return 0;
}

// Whether the output file named is korvo.cfg or a file of an open database, under any spelling.
bool isCatalogFile(const std::string& outputName, const DumpSource& source) {
    if (outputName.empty()) {
        return false;
    }
    const std::string output = hostPath(outputName);
    std::vector<std::string> catalogFiles{hostPath("korvo.cfg")};
    for (const IsamDatabase* database : {source.database, source.catalog.database}) {
        if (database != nullptr) {
            catalogFiles.push_back(hostPath(database->dataFileName));
            if (!database->indexFileName.empty()) {
                catalogFiles.push_back(hostPath(database->indexFileName));
            }
        }
    }
    for (const std::string& file : catalogFiles) {
        std::error_code error;
        if (std::filesystem::equivalent(output, file, error)) {
            return true;
        }
    }
    return false;
}

// Records read from the walked index, then their rows, formatted, then written: a piece of the dump.
// Pieces go round a ring. The reading thread fills them in order; a second thread formats them in
// the order they were filled; the reading thread writes them in order, and formats pieces itself
// whenever it has to wait for a slot of the ring. Only the reading thread calls the engine and
// writes files.
struct DumpPiece {
    // One record read: its fields are at fieldsAt in fieldOffsets, the reading messages before it end
    // at messagesEnd.
    struct Entry {
        uint32_t address = 0;
        size_t fieldsAt = 0;
        size_t messagesEnd = 0;
        std::vector<std::string> volumes; // of a files record
    };
    static constexpr size_t capacity = 128 << 10;
    static constexpr size_t maximumEntries = 256;

    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(capacity);
    size_t bytesUsed = 0;
    std::vector<int32_t> fieldOffsets; // per record, one per field: where in bytes; -1 where absent
    std::vector<Entry> entries;        // the first count in use
    size_t count = 0;
    std::string readMessages; // of the reading, in the order met

    std::string text;
    std::string messages; // the reading's messages and the damaged records', in record order
    bool skipped = false;
};

// The state of the walk of the dumped index.
struct RecordWalk {
    bool started = false;
    bool ended = false;
    std::vector<char*> fields;
};

// Reads records of the walk into the piece until it is full or the walk ends (walk.ended). A files
// record gets its volumes from the catalog walk.
void fillPiece(const Options& options, DumpSource& source, RecordWalk& walk, DumpPiece& piece,
               WalkReport& report) {
    constexpr size_t largestRecord = 32768; // a length word is at most 32767
    const size_t fieldCount = static_cast<size_t>(std::max(isamfieldcount(source.database), 0));
    const bool findsVolumes = !options.raw && options.database == DumpDatabase::files;
    piece.bytesUsed = 0;
    piece.fieldOffsets.clear();
    piece.count = 0;
    piece.readMessages.clear();
    while (!walk.ended && piece.count < DumpPiece::maximumEntries &&
           piece.bytesUsed + largestRecord <= DumpPiece::capacity) {
        const int result =
            walk.started ? isamnext(source.database, source.index) : isamfirst(source.database, source.index);
        walk.started = true;
        if (result == isamAfterLast) {
            walk.ended = true;
            break;
        }
        if (result != 1) {
            reportStopped(report, options.database, isamerrmsg(isamerr));
            walk.ended = true;
            break;
        }
        char* const body = piece.bytes.get() + piece.bytesUsed;
        walk.fields.resize(fieldCount + 1); // a read that succeeds sets every entry
        if (isamread(source.database, source.index, walk.fields.data(), body,
                     static_cast<uint16_t>(largestRecord)) != 1) {
            reportSkipped(report, options.database, currentAddress(source.index), isamerrmsg(isamerr));
            continue;
        }
        if (piece.count == piece.entries.size()) {
            piece.entries.emplace_back();
        }
        DumpPiece::Entry& entry = piece.entries[piece.count];
        entry.address = currentAddress(source.index);
        entry.fieldsAt = piece.fieldOffsets.size();
        const char* last = nullptr; // the value furthest into the body
        for (size_t field = 0; field < fieldCount; ++field) {
            const char* value = walk.fields[field];
            piece.fieldOffsets.push_back(value != nullptr ? static_cast<int32_t>(value - piece.bytes.get())
                                                          : -1);
            if (value != nullptr && (last == nullptr || value > last)) {
                last = value;
            }
        }
        // The body is used up to the NUL that closes its last value.
        const size_t used = last != nullptr ? static_cast<size_t>(last - body) + std::strlen(last) + 1 : 0;
        entry.volumes.clear();
        if (findsVolumes) {
            const RecordFields fields(walk.fields.data(), fieldCount);
            FileInfo info{};
            const char* storedName =
                dumpField::filesStoredName < fields.size() ? fields[dumpField::filesStoredName] : nullptr;
            if (storedName != nullptr && dumpField::filesInfo < fields.size() &&
                readFileInfo(fields[dumpField::filesInfo], info)) {
                findVolumes(source.catalog, storedName, info.typeCode, entry.volumes, report);
            }
            if (report.stopped) {
                // The catalog cannot be read on: the dump ends before this record.
                piece.fieldOffsets.resize(entry.fieldsAt);
                walk.ended = true;
                break;
            }
        }
        piece.readMessages += report.messages;
        report.messages.clear();
        entry.messagesEnd = piece.readMessages.size();
        piece.bytesUsed += used;
        ++piece.count;
    }
    piece.readMessages += report.messages;
    report.messages.clear();
}

// What formatting a piece needs, kept from piece to piece: one for each thread that formats.
struct PieceFormatter {
    const Options& options;
    const CatalogConfig& config;
    const DumpLayout& layout;
    size_t fieldCount = 0;
    RowWriter writer;
    DumpRow row;
    std::vector<char*> fields;
    std::string problem;
};

// Decodes and formats the records of a piece into its text, and its messages in order.
void formatPiece(PieceFormatter& formatter, DumpPiece& piece) {
    piece.text.clear();
    piece.messages.clear();
    piece.skipped = false;
    size_t messagesAt = 0;
    const auto takeMessages = [&piece, &messagesAt](size_t messagesEnd) {
        piece.messages.append(piece.readMessages, messagesAt, messagesEnd - messagesAt);
        messagesAt = messagesEnd;
    };
    formatter.fields.assign(formatter.fieldCount + 1, nullptr);
    for (size_t i = 0; i < piece.count; ++i) {
        const DumpPiece::Entry& entry = piece.entries[i];
        takeMessages(entry.messagesEnd);
        for (size_t field = 0; field < formatter.fieldCount; ++field) {
            const int32_t offset = piece.fieldOffsets[entry.fieldsAt + field];
            formatter.fields[field] = offset >= 0 ? piece.bytes.get() + offset : nullptr;
        }
        const RecordFields fields(formatter.fields.data(), formatter.fieldCount);
        if (formatter.options.raw) {
            fillRawRow(fields, entry.address, formatter.row);
        } else if (!decodeRow(formatter.options.database, fields, formatter.config, entry.volumes,
                              formatter.layout, formatter.row, formatter.problem)) {
            appendSkipped(piece.messages, formatter.options.database, entry.address, formatter.problem);
            piece.skipped = true;
            continue;
        }
        writeRow(formatter.writer, formatter.row, piece.text);
    }
    takeMessages(piece.readMessages.size());
}

// The ring of pieces and where each thread is in it. Piece n lives in slot n % slotCount; the
// counters only grow, and are read and changed under the mutex.
struct PieceRing {
    static constexpr size_t slotCount = 16;
    std::vector<DumpPiece> pieces = std::vector<DumpPiece>(slotCount);
    std::vector<bool> formatted = std::vector<bool>(slotCount); // the slot's piece is ready to write
    std::mutex mutex;
    std::condition_variable changed;
    size_t filled = 0;  // pieces filled
    size_t taken = 0;   // pieces taken for formatting
    size_t written = 0; // pieces written
    bool readingEnded = false;

    DumpPiece& piece(size_t number) { return pieces[number % slotCount]; }
};

// Takes the next filled piece and formats it; lock holds the ring's mutex, also on return.
void formatNext(PieceRing& ring, PieceFormatter& formatter, std::unique_lock<std::mutex>& lock) {
    const size_t number = ring.taken++;
    lock.unlock();
    formatPiece(formatter, ring.piece(number));
    lock.lock();
    ring.formatted[number % PieceRing::slotCount] = true;
    ring.changed.notify_all();
}

// The second thread: formats the pieces as they are filled, until the reading has ended and every
// piece is taken.
void formatInTurn(PieceRing& ring, PieceFormatter& formatter) {
    std::unique_lock lock(ring.mutex);
    while (true) {
        ring.changed.wait(lock, [&ring] { return ring.taken < ring.filled || ring.readingEnded; });
        if (ring.taken == ring.filled) {
            return;
        }
        formatNext(ring, formatter, lock);
    }
}

// Prints a formatted piece's messages and writes its text.
void writePiece(const DumpPiece& piece, Output& output, WalkReport& report) {
    std::fwrite(piece.messages.data(), 1, piece.messages.size(), stderr);
    report.skipped = report.skipped || piece.skipped;
    writeText(output, piece.text);
}

// Writes pieces in order until count pieces are written. While the next piece is not formatted
// yet, formats a later filled piece, or waits when the second thread has taken them all.
void writePieces(PieceRing& ring, size_t count, PieceFormatter& formatter, Output& output,
                 WalkReport& report) {
    std::unique_lock lock(ring.mutex);
    while (ring.written < count) {
        const size_t slot = ring.written % PieceRing::slotCount;
        if (ring.formatted[slot]) {
            ring.formatted[slot] = false;
            lock.unlock();
            writePiece(ring.pieces[slot], output, report);
            lock.lock();
            ++ring.written;
        } else if (ring.taken < ring.filled) {
            formatNext(ring, formatter, lock);
        } else {
            ring.changed.wait(lock);
        }
    }
}

// The entries of an index, by a walk that reads no record; the walk of the dump starts again with
// isamfirst.
uint64_t countIndexEntries(IsamDatabase* database, IsamIndex* index) {
    uint64_t count = 0;
    for (int step = isamfirst(database, index); step == 1; step = isamnext(database, index)) {
        ++count;
    }
    return count;
}

// Walks the index and writes a row for every readable record.
WalkReport writeRows(const Options& options, const CatalogConfig& config, DumpSource& source,
                     Output& output) {
    std::vector<std::string> fieldNames;
    for (const char* const* name = isamfieldnames(source.database); *name != nullptr; ++name) {
        fieldNames.emplace_back(*name);
    }
    const DumpLayout layout =
        options.raw ? rawLayout(fieldNames) : decodedLayout(options.database, fieldNames);
    const size_t fieldCount = static_cast<size_t>(std::max(isamfieldcount(source.database), 0));
    const auto newFormatter = [&] {
        return PieceFormatter{options, config, layout, fieldCount, RowWriter{options.format, {}}, {}, {}, {}};
    };
    // The reading thread's formatter, then the second thread's.
    PieceFormatter formatters[2] = {newFormatter(), newFormatter()};
    std::string head;
    for (PieceFormatter& formatter : formatters) {
        head.clear();
        startRows(formatter.writer, layout, head);
    }
    writeText(output, head);

    WalkReport report;
    RecordWalk walk;
    PieceRing ring;
    std::thread formatting;
    try {
        formatting = std::thread(formatInTurn, std::ref(ring), std::ref(formatters[1]));
    } catch (const std::system_error&) {
        // No second thread: the reading thread formats every piece itself.
    }
    // Progress, on a terminal and with -o only (a dump to standard output may be on the terminal): the
    // records read of all the index holds, or for the raw dump the bytes of the data file walked.
    const bool showsProgress = !options.outputName.empty() && consoleShown();
    uint64_t progressTotal = 0;
    uint64_t recordsRead = 0;
    if (showsProgress) {
        std::error_code failure;
        progressTotal = options.raw
                            ? std::filesystem::file_size(hostPath(source.database->dataFileName), failure)
                            : countIndexEntries(source.database, source.index);
        if (failure) {
            progressTotal = 0;
        }
    }
    size_t filled = 0;
    while (!walk.ended && !output.failed) {
        // The slot of the next piece is free once the piece a round before it is written.
        if (filled >= PieceRing::slotCount) {
            writePieces(ring, filled - PieceRing::slotCount + 1, formatters[0], output, report);
        }
        DumpPiece& piece = ring.piece(filled);
        fillPiece(options, source, walk, piece, report);
        if (showsProgress && piece.count > 0) {
            recordsRead += piece.count;
            if (options.raw) {
                consoleProgress(piece.entries[piece.count - 1].address, progressTotal, "bytes");
            } else {
                consoleProgress(recordsRead, progressTotal, "records");
            }
        }
        const std::lock_guard lock(ring.mutex);
        ring.filled = ++filled;
        ring.changed.notify_all();
    }
    {
        const std::lock_guard lock(ring.mutex);
        ring.readingEnded = true;
        ring.changed.notify_all();
    }
    writePieces(ring, filled, formatters[0], output, report);
    if (formatting.joinable()) {
        formatting.join();
    }
    consoleProgressEnd();
    return report;
}

// Loads korvo.cfg, opens the databases and writes the dump. Returns the exit code.
int run(const Options& options) {
    CatalogConfig config;
    const bool needsPart2 =
        options.database == DumpDatabase::volume || options.database == DumpDatabase::fileIndex;
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{.testExistence = true, .readPart2 = needsPart2},
                                    configCodes, CatalogLockMode::shared);
        code != 0) {
        return code; // the reason is written
    }
    if (!cp437Ready()) {
        std::fprintf(stderr, "korvodump: the C library cannot convert code page 437 (CP437) to UTF-8\n");
        return exitNoConversion;
    }

    startEngine();
    DumpSource source;
    if (const int code = openSource(options, config, source); code != 0) {
        return code;
    }
    cbtaddbuffers(20);

    if (isCatalogFile(options.outputName, source)) {
        std::fprintf(stderr, "korvodump: %s is a file of the catalog: not overwritten\n",
                     options.outputName.c_str());
        return exitOutput;
    }
    Output output;
    if (!openOutput(output, options.outputName)) {
        std::fprintf(stderr, "korvodump: cannot create %s\n", output.temporaryName.c_str());
        return exitOutput;
    }
    const WalkReport report = writeRows(options, config, source, output);
    if (report.stopped) {
        abandonOutput(output);
        return exitReadFailed;
    }
    if (!finishOutput(output)) {
        std::fprintf(stderr, "korvodump: cannot write %s\n",
                     options.outputName.empty() ? "standard output" : options.outputName.c_str());
        return exitOutput;
    }
    return report.skipped ? exitSkipped : exitDone;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int code = parseArguments(argc, argv, options); code >= 0) {
        return code;
    }
    const int code = run(options);
    stopEngine();
    return code;
}
