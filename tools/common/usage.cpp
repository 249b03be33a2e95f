/*
 * Prints the shared help and version texts from a ProgramUsage. The option lines are padded to the
 * longest form, with the two added lines included in that width. answerUsageRequest writes to
 * standard output and reports a failed write through its exit code.
 */
#include "tools/common/usage.h"

#include <algorithm>
#include <cstring>

namespace {

// Every help ends with these two lines, after the program's own options.
constexpr UsageOption helpOption{"--help", "print this help and exit"};
constexpr UsageOption versionOption{"--version", "print the program's name and version and exit"};

void printOption(std::FILE* stream, const UsageOption& option, int width) {
    // "%-*s" left-aligns the form and pads it to width, so the descriptions start in one column.
    std::fprintf(stream, "  %-*s  %s\n", width, option.form, option.description);
}

// The option lines, their descriptions aligned in one column.
void printOptions(std::FILE* stream, const ProgramUsage& usage) {
    // "--version" is the longer of the two added forms, so it is the minimum width. With a single
    // "FILENAME" option the width is 9, and "FILENAME" gets one space of padding.
    int width = static_cast<int>(std::strlen(versionOption.form));
    for (const UsageOption& option : usage.options) {
        width = std::max(width, static_cast<int>(std::strlen(option.form)));
    }
    for (const UsageOption& option : usage.options) {
        printOption(stream, option, width);
    }
    printOption(stream, helpOption, width);
    printOption(stream, versionOption, width);
}

} // namespace

UsageRequest usageRequest(std::string_view argument) {
    if (argument == "--help") {
        return UsageRequest::help;
    }
    if (argument == "--version") {
        return UsageRequest::version;
    }
    return UsageRequest::none;
}

bool isOption(std::string_view argument) {
    return argument.starts_with('-');
}

void reportWrongCommandLine(const ProgramUsage& usage, std::string_view message) {
    // Flushing standard output first makes earlier output appear before the message when both
    // streams reach the same terminal.
    std::fflush(stdout);
    // "%.*s" is used because a string_view need not be NUL-terminated.
    std::fprintf(stderr, "%s: %.*s\n", usage.name, static_cast<int>(message.size()), message.data());
}

void printUsage(std::FILE* stream, const ProgramUsage& usage) {
    std::fprintf(stream, "Usage: %s\n", usage.synopsis);
    printOptions(stream, usage);
}

int answerUsageRequest(UsageRequest request, const ProgramUsage& usage) {
    if (request == UsageRequest::version) {
        // KORVO_VERSION is the project's version, set by the build.
        std::printf("%s (korvo) %s\n", usage.name, KORVO_VERSION);
    } else {
        // Any request other than version takes this help branch.
        std::printf("Usage: %s\n%s\n\n", usage.synopsis, usage.description);
        printOptions(stdout, usage);
        if (usage.moreHelp != nullptr) {
            std::printf("\n%s\n", usage.moreHelp);
        } else {
            std::printf("\nThe manual page tells more: man %s\n", usage.name);
        }
    }
    // A help that did not reach its reader is a failure, not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", usage.name);
        return 1;
    }
    return 0;
}
