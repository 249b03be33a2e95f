// mkcatalog: makes a sample catalog (korvo.cfg and the four catalog databases) in a directory, for
// the demo, the black-box tests and the benchmarks. The same options always give the same bytes.
//
// Usage: mkcatalog DIR [--files N] [--volumes N] [--seed S] [--deleted PERCENT]
//   --help (or -h as the only argument) and --version, in the place of an option, print the help or
//   the version and exit 0 (1 when standard output cannot be written); nothing is made then.
//
// Exit codes:
//   0   the catalog is complete; a summary line goes to standard output
//   1   a wrong command line (the usage follows the message), or a failure while making the catalog;
//       a short message goes to standard error. Over an existing catalog that may not be written
//       (korvo.cfg's directory, or a database's directory or file), one line says so
//       ("mkcatalog: korvo.cfg's directory is read-only (Permission denied)") and nothing is made.
//   12  DIR holds a catalog that stayed in use by another korvo program past the wait, or DIR cannot
//       be locked; nothing was made
#include "platform/files.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/usage.h"
#include "tools/mkcatalog/sample.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr UsageOption options[] = {
    {"DIR", "the directory of the catalog, created when missing"},
    {"--files N", "files in the files database (default 2000)"},
    {"--volumes N", "volumes (default 40)"},
    {"--seed S", "seed of the contents (default 1)"},
    {"--deleted PERCENT", "share of the records deleted again, as free space (default 10)"},
};
constexpr ProgramUsage usage{
    .name = "mkcatalog",
    .synopsis = "mkcatalog DIR [--files N] [--volumes N] [--seed S] [--deleted PERCENT]",
    .description = "Makes a sample catalog: korvo.cfg and the four catalog databases in DIR.",
    .options = options,
};

// A whole decimal number, no sign, no spaces.
template <typename Number> bool parseNumber(std::string_view text, Number& value) {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && failure == std::errc() && end == text.data() + text.size();
}

// Reads the command line into directory and options; a --help or --version where an option may stand
// ends the reading with request set. False with the error for a wrong command line.
bool parseArguments(int argc, char** argv, std::string& directory, SampleOptions& options,
                    UsageRequest& request, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        request = usageRequest(argument);
        if (request != UsageRequest::none) {
            return true;
        }
        if (!argument.starts_with("--")) {
            if (!directory.empty()) {
                error = "one directory only: " + std::string(argument);
                return false;
            }
            directory = argument;
            continue;
        }
        if (i + 1 >= argc) {
            error = "a value must follow " + std::string(argument);
            return false;
        }
        const std::string_view value = argv[++i];
        bool parsed = false;
        if (argument == "--files") {
            parsed = parseNumber(value, options.files);
        } else if (argument == "--volumes") {
            parsed = parseNumber(value, options.volumes);
        } else if (argument == "--seed") {
            parsed = parseNumber(value, options.seed);
        } else if (argument == "--deleted") {
            parsed = parseNumber(value, options.deletedPercent);
        } else {
            error = "unknown option " + std::string(argument);
            return false;
        }
        if (!parsed) {
            error = "not a number for " + std::string(argument) + ": " + std::string(value);
            return false;
        }
    }
    if (directory.empty()) {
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

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "-h") {
        return answerUsageRequest(UsageRequest::help, usage);
    }
    std::string directory;
    SampleOptions options;
    UsageRequest request = UsageRequest::none;
    std::string error;
    if (!parseArguments(argc, argv, directory, options, request, error)) {
        std::fprintf(stderr, "mkcatalog: %s\n", error.c_str());
        printUsage(stderr, usage);
        return 1;
    }
    if (request != UsageRequest::none) {
        return answerUsageRequest(request, usage);
    }
    // Over an existing catalog, no other program may read or change it while it is made anew; the
    // journal of a run interrupted there belongs to the old catalog and goes.
    std::error_code missing;
    if (std::filesystem::is_directory(directory, missing)) {
        const std::string journal = directory + "/" + std::string(catalogJournalName);
        if (!lockCatalog(CatalogLockMode::exclusive, directory)) {
            return catalogLockedExitCode;
        }
        if (!sampleWritable(directory)) {
            return 1;
        }
        if (fileExists(journal) && (fileDelete(journal) != 0 || fileSyncDirectory(journal) != 0)) {
            std::fprintf(stderr, "mkcatalog: cannot remove %s\n", journal.c_str());
            return 1;
        }
    }
    SampleSummary summary;
    if (!makeSampleCatalog(directory, options, summary, error)) {
        std::fprintf(stderr, "mkcatalog: %s\n", error.c_str());
        return 1;
    }
    std::printf("Sample catalog in %s: %u files, %u catalog records, %u volumes, %u file-index records "
                "(%u records deleted)\n",
                directory.c_str(), summary.files, summary.catalogRecords, summary.volumes,
                summary.fileIndexRecords, summary.deletedRecords);
    return 0;
}
