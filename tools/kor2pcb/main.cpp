// KOR2PCB: writes the files database as a PCBoard file list, one entry per file in the order of the
// index "bbsfiles". Any key pressed while the list is written stops it.
//
// Usage: KOR2PCB filename [-c]
//   -c (or -C) puts "| " in columns 32 and 33 of every continuation line instead of two spaces.
//   The file name never begins with '-' (that is an option: the usage lines follow), unless "--" comes
//   first: `kor2pcb -- -LIST.TXT`.
//   --help or --version in the place of the file name or of the option prints the help or the version
//   and exits 0 (1 when standard output cannot be written), before anything else is done.
//
// Exit codes:
//   0   the list is complete; or the files database has no record (no list file is created then); or
//       a key was waiting before the next record (the list stops there and the key is read)
//   1   wrong command line (the usage lines, no exit line; what is wrong on standard error); or
//       korvo.cfg does not exist
//   2   korvo.cfg cannot be opened
//   3   part 1 of korvo.cfg is short
//   5   the list file cannot be created
//   6   writing the list file failed, the final flush, sync, close and rename included
//   7   the files database cannot be opened
//   8   the index "bbsfiles" does not exist
//   9   a key was pressed while the list was written (seen after an entry)
//   10  the files database cannot be read (the engine's message is printed first)
//   12  the catalog stayed in use by another korvo program past the wait, or cannot be locked
// Every exit after the command-line check shuts the engine down and reports a non-zero code with
// "\nExit code %d\n". A failure also prints one line on standard error with the file and the reason.
//
// The list is written beside the old one ("LIST.TXT.<process id>.tmp") and renamed over it only once
// it is complete, or stopped by a key (codes 0 and 9: the list holds the entries written so far).
// After every other exit the old list is as it was and no new file is left. Keys typed before the
// program started are dropped. A file left out for a word too long for a line is named on standard
// error with the word's length; the count of entries written and left out ends a list there when
// standard error is not a terminal or files were left out ("kor2pcb: 1,979 entries written, 21 left
// out"). The files database is opened for reading only.
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "catalog/pcblist.h"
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
    exitConfigShort = 3,
    exitListCreate = 5,
    exitListWrite = 6,
    exitFilesOpen = 7,
    exitNoFilesIndex = 8,
    exitKeyPressed = 9,
    exitFilesRead = 10,
};

// The fields of a files record that the list uses.
enum FilesField : size_t {
    descriptionField = 0,
    storedNameField = 1,
    fileInfoField = 2,
};

// What the run has written so far.
struct ListProgress {
    uint32_t counter = 0; // records processed, the left-out ones included ("Number of filenames")
    uint32_t leftOut = 0; // entries abandoned for a word too long for a line
};

// Writes the entry of the current record, read into `record` and formatted in `entry` (whose buffers
// serve every entry). Returns 0 to go on, or the exit code that ends the list.
int writeEntry(IsamDatabase* files, IsamIndex* bbsfiles, ListFile& list, PcbContinuation continuation,
               ListProgress& progress, Record& record, std::string& entry) {
    if (readRecord(files, bbsfiles, record) != 1) {
        return engineFailed(exitFilesRead, files);
    }
    std::array<uint8_t, fileInfoSize> packed{};
    decodeZeroRun(record.field(fileInfoField), packed);
    const FileInfo info = unpackFileInfo(packed);
    const std::string displayName = fullFileName(record.field(storedNameField), info.typeCode);

    ++progress.counter;
    consolePrintf("%6lu\r", static_cast<unsigned long>(progress.counter));

    // An entry with a word too long for a line is left out (the counter has counted it), and named.
    entry.clear();
    const std::string_view description = record.field(descriptionField);
    if (!appendPcbListEntry(entry, displayName, info, description, continuation)) {
        ++progress.leftOut;
        printReason(displayName, "left out: its description holds a word of " +
                                     std::to_string(pcbTooLongWord(description)) + " characters (at most " +
                                     std::to_string(pcbLongestWord) + " fit a line)");
        return exitDone;
    }
    entry += '\n';
    streamWrite(list.stream, entry.data(), static_cast<uint32_t>(entry.size()));
    if (streamError(list.stream)) {
        list.error = streamErrorNumber(list.stream);
        return exitListWrite;
    }
    if (consoleKeyWaiting()) {
        return exitKeyPressed;
    }
    return exitDone;
}

// Writes the records of the index into the list, from the current one. Returns 0 when the list is
// complete or stopped by a key before a record (stoppedBeforeRecord is then true), or the exit code
// that ends it.
int writeRecords(IsamDatabase* files, IsamIndex* bbsfiles, ListFile& list, PcbContinuation continuation,
                 ListProgress& progress, bool& stoppedBeforeRecord) {
    Record record;
    std::string entry;
    while (!(stoppedBeforeRecord = consoleKeyWaiting())) {
        const int code = writeEntry(files, bbsfiles, list, continuation, progress, record, entry);
        if (code != exitDone) {
            return code;
        }
        const int result = isamnext(files, bbsfiles);
        if (result == isamAfterLast) {
            break;
        }
        if (result != 1) {
            return engineFailed(exitFilesRead, files);
        }
    }
    return exitDone;
}

// Loads korvo.cfg, opens the files database and writes the list. Returns the exit code.
int writeList(const char* listName, PcbContinuation continuation) {
    // Keys typed ahead while the program was starting are not a request to stop it.
    consoleDiscardKeys();
    CatalogConfig config;
    // Part 2 is not read, so it is never short.
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigShort,
                                      .part2Short = exitConfigShort};
    if (const int code = loadConfig(config, ConfigLoadSteps{.testExistence = true, .readPart2 = false},
                                    configCodes, CatalogLockMode::shared);
        code != 0) {
        return code;
    }

    startEngine();
    IsamDatabase* files = openCatalogDatabase(config, CatalogDatabase::files, CatalogAccess::reading);
    if (files == nullptr) {
        return exitFilesOpen;
    }
    IsamIndex* bbsfiles = isamindex(files, "bbsfiles");
    if (bbsfiles == nullptr) {
        return exitNoFilesIndex;
    }
    cbtaddbuffers(20);

    const int result = isamfirst(files, bbsfiles);
    if (result == isamAfterLast) {
        return exitDone;
    }
    if (result != 1) {
        return engineFailed(exitFilesRead, files);
    }

    // The list is written beside the old one, which it replaces only once it is complete (or stopped
    // by a key); every failure leaves the old list as it was.
    ListFile list;
    if (!listCreate(list, listName, StreamMode::textWrite)) {
        printReason(listName, list.error);
        return exitListCreate;
    }
    consoleClear();
    std::printf("Creating %s\n", listName);
    std::printf("Number of filenames\n");

    ListProgress progress;
    bool stoppedBeforeRecord = false;
    const int code = writeRecords(files, bbsfiles, list, continuation, progress, stoppedBeforeRecord);
    const bool stopped = code == exitKeyPressed || (code == exitDone && stoppedBeforeRecord);
    // A stop before the first entry has nothing to keep: the old list stays rather than an empty one.
    if (stopped && progress.counter == progress.leftOut) {
        printReason(listName, "stopped by a key before the first entry; the list was not replaced");
        listDiscard(list);
        if (code == exitDone) {
            consoleReadKey();
        }
        return code;
    }
    if (code != exitDone && code != exitKeyPressed) {
        if (code == exitListWrite) {
            printReason(listName, list.error);
        }
        listDiscard(list);
        return code;
    }
    // Entries still in the stream's buffer are written by the commit: a failure there is a failed
    // write like any other, not a complete list.
    if (!listCommit(list)) {
        printReason(listName, list.error);
        return exitListWrite;
    }
    if (stopped) {
        printReason(listName, "stopped by a key; the list holds the entries written until then");
    }
    // Logs get the count that the console counter shows on a terminal, and every left-out file is
    // counted once more at the end.
    if (!consoleShown() || progress.leftOut != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "kor2pcb: %s entries written, %s left out\n",
                     groupedNumber(progress.counter - progress.leftOut).c_str(),
                     groupedNumber(progress.leftOut).c_str());
    }
    if (code == exitDone && consoleKeyWaiting()) {
        consoleReadKey();
    }
    return code;
}

// The exit path of every run after the command-line check.
int leave(int code) {
    stopEngine();
    if (code != exitDone) {
        std::printf("\nExit code %d\n", code);
    }
    return code;
}

bool isBarOption(std::string_view argument) {
    return argument == "-c" || argument == "-C";
}

constexpr UsageOption options[] = {
    {"FILENAME", "the list file to write (replaced when it exists)"},
    {"-c, -C", "begin continuation lines with \"| \" instead of two spaces"},
};
constexpr ProgramUsage usage{
    .name = "kor2pcb",
    .synopsis = "kor2pcb FILENAME [-c]",
    .description = "Writes the files database of the catalog in korvo.cfg as a PCBoard file list.",
    .options = options,
};

// What is wrong with the command line (the list file's name, then at most the option), or an empty
// text when it is right. After "--" the first argument is the list file whatever it begins with.
std::string commandLineProblem(std::span<char* const> arguments, bool afterEndOfOptions) {
    if (arguments.empty()) {
        return "no list file named";
    }
    if (!afterEndOfOptions && isOption(arguments[0])) {
        return std::string("not a list file name: ") + arguments[0] + " (a file of that name is given as ./" +
               arguments[0] + ")";
    }
    if (arguments.size() > 2) {
        return "too many arguments";
    }
    if (arguments.size() == 2 && !isBarOption(arguments[1])) {
        return (isOption(arguments[1]) ? "unknown option " : "one list file only, not also ") +
               std::string(arguments[1]);
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    std::span<char* const> arguments(argv + 1, argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    const bool afterEndOfOptions = !arguments.empty() && std::string_view(arguments[0]) == "--";
    if (afterEndOfOptions) {
        arguments = arguments.subspan(1);
    } else if (arguments.size() <= 2) {
        // In the places of the file name and the option.
        for (const char* argument : arguments) {
            if (const UsageRequest request = usageRequest(argument); request != UsageRequest::none) {
                return answerUsageRequest(request, usage);
            }
        }
    }
    if (const std::string problem = commandLineProblem(arguments, afterEndOfOptions); !problem.empty()) {
        std::printf("Syntax: KOR2PCB filename [-c]\n");
        std::printf("-c is an option to output the PCBoard | continuation\n");
        reportWrongCommandLine(usage, problem);
        return exitSyntax;
    }
    const PcbContinuation continuation =
        arguments.size() == 2 ? PcbContinuation::bar : PcbContinuation::spaces;
    return leave(writeList(arguments[0], continuation));
}
