// KORVODUMP: writes a database of the catalog as JSON Lines or CSV, decoded or raw, for web pages,
// spreadsheets, scripts and the move to other software. It only reads the catalog.
//
// Usage: korvodump [--format jsonl|csv] [--raw] [--db files|catalog|volume|fileindex] [-o FILE]
//   default        the files database in "bbsfiles" order, one JSON object per line, with each
//                  file's volumes from the catalog database ("bbscatfn")
//   --db           catalog ("bbscatfn" order), volume ("volndx"), fileindex ("file index")
//   --raw          every field of every record as stored, in physical order
//   -o FILE        the dump replaces FILE once it is complete; standard output otherwise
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
// Every message goes to standard error, beginning with "korvodump: ".
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/files.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/usage.h"
#include "tools/korvodump/format.h"
#include "tools/korvodump/rows.h"
#include "tools/korvodump/text.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
// once the dump is complete. Text is gathered and written in large pieces.
struct Output {
    int fd = STDOUT_FILENO;
    std::string name;          // empty: standard output
    std::string temporaryName; // the file written while the dump runs
    std::string buffer;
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

void flushOutput(Output& output) {
    if (!output.failed && !writeAll(output.fd, output.buffer)) {
        output.failed = true;
    }
    output.buffer.clear();
}

bool openOutput(Output& output, const std::string& name) {
    output.buffer.reserve(outputPiece + (outputPiece >> 2));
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
    flushOutput(output);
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

void startRows(RowWriter& writer, const DumpLayout& layout, Output& output) {
    if (writer.format == OutputFormat::csv) {
        appendCsvHeader(layout.columns, output.buffer);
    } else {
        startJsonLines(writer.json, layout.columns);
    }
}

void writeRow(RowWriter& writer, DumpRow& row, Output& output) {
    if (writer.format == OutputFormat::csv) {
        appendCsvRow(row, output.buffer);
    } else {
        appendJsonLine(writer.json, row, output.buffer);
    }
    if (output.buffer.size() >= outputPiece) {
        flushOutput(output);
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
    record.fields.assign(static_cast<size_t>(std::max(isamfieldcount(database), 0)) + 1, nullptr);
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

// What the walk met: damaged records skipped, or a failure that ended it.
struct WalkReport {
    bool skipped = false;
    bool stopped = false;
};

void reportSkipped(WalkReport& report, DumpDatabase database, uint32_t address, std::string_view reason) {
    std::fprintf(stderr, "korvodump: %s: record at %lu skipped: %.*s\n", databaseTitle(database),
                 static_cast<unsigned long>(address), static_cast<int>(reason.size()), reason.data());
    report.skipped = true;
}

void reportStopped(WalkReport& report, DumpDatabase database, std::string_view reason) {
    std::fprintf(stderr, "korvodump: %s cannot be read on: %.*s\n", databaseTitle(database),
                 static_cast<int>(reason.size()), reason.data());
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

// The catalog walk reads this many steps at a time. The engine reads ahead in one data file at a
// time, so reading the catalog a record at a time between the files' records would make every read
// of either database a small system call of its own.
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

// Fills the row of the current record. False, with the reason, when it is damaged.
bool decodeRow(DumpDatabase database, RecordFields fields, const CatalogConfig& config,
               CatalogVolumes& catalog, std::vector<std::string>& volumes, const DumpLayout& layout,
               DumpRow& row, std::string& problem, WalkReport& report) {
    switch (database) {
    case DumpDatabase::files: {
        FileInfo info{};
        const char* storedName =
            dumpField::filesStoredName < fields.size() ? fields[dumpField::filesStoredName] : nullptr;
        volumes.clear();
        if (storedName != nullptr && dumpField::filesInfo < fields.size() &&
            readFileInfo(fields[dumpField::filesInfo], info)) {
            findVolumes(catalog, storedName, info.typeCode, volumes, report);
        }
        return decodeFilesRecord(fields, config, volumes, layout, row, problem);
    }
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
        opened = openCatalogDatabase(config, catalogDatabase(database));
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

// Walks the index and writes a row for every readable record.
WalkReport writeRows(const Options& options, const CatalogConfig& config, DumpSource& source,
                     Output& output) {
    std::vector<std::string> fieldNames;
    for (const char* const* name = isamfieldnames(source.database); *name != nullptr; ++name) {
        fieldNames.emplace_back(*name);
    }
    const DumpLayout layout =
        options.raw ? rawLayout(fieldNames) : decodedLayout(options.database, fieldNames);
    RowWriter writer{options.format, {}};
    startRows(writer, layout, output);

    WalkReport report;
    RecordBuffer record;
    DumpRow row;
    std::vector<std::string> volumes;
    std::string problem;
    for (int result = isamfirst(source.database, source.index); result != isamAfterLast;
         result = isamnext(source.database, source.index)) {
        if (result != 1) {
            reportStopped(report, options.database, isamerrmsg(isamerr));
            return report;
        }
        if (readCurrent(source.database, source.index, record) != 1) {
            reportSkipped(report, options.database, currentAddress(source.index), isamerrmsg(isamerr));
            continue;
        }
        const RecordFields fields = fieldsOf(record);
        if (options.raw) {
            fillRawRow(fields, currentAddress(source.index), row);
        } else if (!decodeRow(options.database, fields, config, source.catalog, volumes, layout, row, problem,
                              report)) {
            reportSkipped(report, options.database, currentAddress(source.index), problem);
            continue;
        }
        if (report.stopped) {
            return report;
        }
        writeRow(writer, row, output);
        if (output.failed) {
            return report;
        }
    }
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
    if (const int code =
            loadConfig(config, ConfigLoadSteps{.testExistence = true, .readPart2 = needsPart2}, configCodes);
        code != 0) {
        std::fprintf(stderr, "korvodump: %s\n",
                     code == exitNoConfig     ? "no korvo.cfg in the current directory"
                     : code == exitConfigOpen ? "korvo.cfg cannot be opened"
                                              : "korvo.cfg is short");
        return code;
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
        flushOutput(output);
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
