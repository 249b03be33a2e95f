// mkcatalog: makes a sample catalog (korvo.cfg and the four catalog databases) in a directory, for
// the demo, the black-box tests and the benchmarks. The same options always give the same bytes.
//
// Usage: mkcatalog [--force] DIR [--files N] [--volumes N] [--seed S] [--deleted PERCENT]
//   --help (or -h) and --version, in the place of an option, print the help or the version and exit 0
//   (1 when standard output cannot be written); nothing is made then. Every argument that begins with
//   '-' is an option; a directory of such a name is given as ./-DIR or after "--".
//   A directory that holds a catalog (korvo.cfg in any letter case, or a database of the sample's
//   names) is refused unless --force is given.
//
// Exit codes:
//   0   the catalog is complete; a summary line goes to standard output
//   1   a wrong command line (the usage follows the message), a catalog refused without --force, or a
//       failure while making the catalog; a short message goes to standard error. Over an existing
//       catalog that may not be written (korvo.cfg's directory, or a database's directory or file), one
//       line says so ("mkcatalog: korvo.cfg's directory is read-only (Permission denied)") and nothing
//       is made.
//   12  DIR holds a catalog that stayed in use by another korvo program past the wait, or DIR cannot
//       be locked; nothing was made
#include "platform/console.h"
#include "platform/files.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/usage.h"
#include "tools/mkcatalog/sample.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr UsageOption options[] = {
    {"DIR", "the directory of the catalog, created when missing"},
    {"--files N", "files in the files database (default 2000)"},
    {"--volumes N", "volumes (default 40)"},
    {"--seed S", "seed of the contents (default 1)"},
    {"--deleted PERCENT", "share of the records deleted again, as free space (default 10)"},
    {"--force", "replace the catalog that DIR holds (refused without it)"},
};
constexpr ProgramUsage usage{
    .name = "mkcatalog",
    .synopsis = "mkcatalog [--force] DIR [--files N] [--volumes N] [--seed S] [--deleted PERCENT]",
    .description = "Makes a sample catalog: korvo.cfg and the four catalog databases in DIR.",
    .options = options,
    .moreHelp = "mkcatalog is not installed; docs/mkcatalog.md in the sources tells more.",
};

// A whole decimal number, no sign, no spaces.
template <typename Number> bool parseNumber(std::string_view text, Number& value) {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && failure == std::errc() && end == text.data() + text.size();
}

// What the command line asks for.
struct Request {
    std::string directory;
    SampleOptions options;
    bool force = false; // replace a catalog the directory already holds
    UsageRequest usage = UsageRequest::none;
};

// Reads the command line. Every argument that begins with '-' is an option, up to a "--" after which
// every argument is the directory; a --help, -h or --version where an option may stand ends the reading
// with usage set. False with the error for a wrong command line.
bool parseArguments(int argc, char** argv, Request& request, std::string& error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (optionsEnded || !isOption(argument)) {
            if (!request.directory.empty()) {
                error = "one directory only: " + std::string(argument);
                return false;
            }
            request.directory = argument;
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        request.usage = argument == "-h" ? UsageRequest::help : usageRequest(argument);
        if (request.usage != UsageRequest::none) {
            return true;
        }
        if (argument == "--force") {
            request.force = true;
            continue;
        }
        const bool takesNumber = argument == "--files" || argument == "--volumes" || argument == "--seed" ||
                                 argument == "--deleted";
        if (!takesNumber) {
            error = "unknown option " + std::string(argument);
            return false;
        }
        if (i + 1 >= argc) {
            error = "a value must follow " + std::string(argument);
            return false;
        }
        const std::string_view value = argv[++i];
        SampleOptions& options = request.options;
        const bool parsed = argument == "--files"     ? parseNumber(value, options.files)
                            : argument == "--volumes" ? parseNumber(value, options.volumes)
                            : argument == "--seed"    ? parseNumber(value, options.seed)
                                                      : parseNumber(value, options.deletedPercent);
        if (!parsed) {
            error = "not a number for " + std::string(argument) + ": " + std::string(value);
            return false;
        }
    }
    if (request.directory.empty()) {
        error = "no directory given";
        return false;
    }
    return true;
}

// Whether the sample may be written over the catalog in directory, checked from inside it, where
// korvo.cfg's paths lead (as for the programs that change a catalog). A directory that cannot be
// entered is left for the making of the sample to report.
bool sampleWritable(const std::string& directory) {
    std::error_code failure;
    const std::filesystem::path previous = std::filesystem::current_path(failure);
    if (failure) {
        return true;
    }
    std::filesystem::current_path(directory, failure);
    if (failure) {
        return true;
    }
    const bool writable =
        catalogWritable(sampleConfig(), {CatalogDatabase::files, CatalogDatabase::catalog,
                                         CatalogDatabase::volume, CatalogDatabase::fileIndex});
    std::filesystem::current_path(previous, failure);
    if (failure) {
        std::fprintf(stderr, "mkcatalog: cannot return to the working directory: %s\n",
                     failure.message().c_str());
        return false;
    }
    return writable;
}

// The first file of a catalog that directory holds: korvo.cfg in any letter case (the programs find it
// so), or a database file of the sample's names. Empty when there is none.
std::string catalogFileIn(const std::string& directory) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(directory, failure)) {
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "korvo.cfg") {
            return entry.path().string();
        }
    }
    for (const SampleLayout& layout : sampleLayouts()) {
        for (const char* extension : {".DB", ".IDX"}) {
            const std::filesystem::path file =
                std::filesystem::path(directory) / layout.directory / (std::string(layout.name) + extension);
            if (std::filesystem::exists(file, failure)) {
                return file.string();
            }
        }
    }
    return "";
}

// On a terminal: the records added so far, of all, with their percentage.
void showProgress(uint64_t added, uint64_t total) {
    consoleProgress(added, total, "records");
}

} // namespace

int main(int argc, char** argv) {
    Request request;
    std::string error;
    if (!parseArguments(argc, argv, request, error)) {
        reportWrongCommandLine(usage, error);
        printUsage(stderr, usage);
        return 1;
    }
    if (request.usage != UsageRequest::none) {
        return answerUsageRequest(request.usage, usage);
    }
    // A catalog is never replaced by mistake: the sample would overwrite its files.
    if (const std::string existing = catalogFileIn(request.directory); !existing.empty() && !request.force) {
        std::fprintf(stderr, "mkcatalog: %s holds a catalog (%s): not replaced; --force replaces it\n",
                     request.directory.c_str(), existing.c_str());
        return 1;
    }
    // Over an existing catalog, no other program may read or change it while it is made anew; the
    // journal of a run interrupted there belongs to the old catalog and goes.
    std::error_code missing;
    if (std::filesystem::is_directory(request.directory, missing)) {
        const std::string journal = request.directory + "/" + std::string(catalogJournalName);
        if (!lockCatalog(CatalogLockMode::exclusive, request.directory)) {
            return catalogLockedExitCode;
        }
        if (!sampleWritable(request.directory)) {
            return 1;
        }
        if (fileExists(journal) && (fileDelete(journal) != 0 || fileSyncDirectory(journal) != 0)) {
            std::fprintf(stderr, "mkcatalog: cannot remove %s\n", journal.c_str());
            return 1;
        }
    }
    SampleSummary summary;
    const bool made = makeSampleCatalog(request.directory, request.options, summary, error, showProgress);
    consoleProgressEnd();
    if (!made) {
        std::fprintf(stderr, "mkcatalog: %s\n", error.c_str());
        return 1;
    }
    std::printf("Sample catalog in %s: %u files, %u catalog records, %u volumes, %u file-index records "
                "(%u records deleted)\n",
                request.directory.c_str(), summary.files, summary.catalogRecords, summary.volumes,
                summary.fileIndexRecords, summary.deletedRecords);
    return 0;
}
