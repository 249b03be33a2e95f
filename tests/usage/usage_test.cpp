// --help and --version: every program answers them on standard output with exit 0, before it looks
// for korvo.cfg or takes an argument as a file name, and so creates no file.
#include "programs.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

class Usage : public ::testing::TestWithParam<BuiltProgram> {
  protected:
    // Runs the program in an empty directory, which it must leave empty.
    ProgramRun run(const std::vector<std::string>& arguments) {
        const ProgramRun result = runProgram(GetParam().path, arguments, dir.path());
        EXPECT_TRUE(directoryNames(dir.path()).empty()) << arguments[0];
        EXPECT_EQ(result.errors, "") << arguments[0];
        return result;
    }

    TempDir dir;
};

TEST_P(Usage, HelpPrintsTheUsageAndEveryOption) {
    const std::string name = GetParam().name;
    const ProgramRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: " + name, 0), 0u) << help.output;
    EXPECT_NE(help.output.find("\n  --help     "), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("\n  --version  "), std::string::npos) << help.output;
    // The installed programs send their reader to the manual page; mkcatalog, which is not
    // installed, to its page in the sources.
    const std::string more = name == "mkcatalog" ? "docs/mkcatalog.md" : "man " + name + "\n";
    EXPECT_NE(help.output.find(more), std::string::npos) << help.output;
}

TEST_P(Usage, VersionPrintsTheNameAndTheProjectVersion) {
    const ProgramRun version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string(GetParam().name) + " (korvo) " KORVO_VERSION "\n");
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, Usage, ::testing::ValuesIn(builtPrograms),
                         [](const ::testing::TestParamInfo<BuiltProgram>& info) { return info.param.name; });

const char* pathOf(const std::string& name) {
    for (const BuiltProgram& program : builtPrograms) {
        if (program.name == name) {
            return program.path;
        }
    }
    ADD_FAILURE() << name << " is not built";
    return "";
}

// Each program answers in the places where it takes a file name or an option, and only there: every
// other command line keeps its meaning.
TEST(UsagePlaces, AnsweredWhereAFileNameOrAnOptionStands) {
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        const char* outputStart; // the help, the version, or the program's own answer
        int exitCode;
    };
    const Case cases[] = {
        {"kor2pcb", {"LIST.TXT", "--help"}, "Usage: kor2pcb", 0},
        {"kor2pcb", {"--version", "-c"}, "kor2pcb (korvo)", 0},
        {"kor2pcb", {"LIST.TXT", "-c", "--help"}, "Syntax: KOR2PCB filename [-c]\n", 1},
        {"kor2pcb", {"--Help"}, "Syntax: KOR2PCB filename [-c]\n", 1},
        {"kor2cbl", {"--version", "LIST.CBL"}, "kor2cbl (korvo)", 0},
        {"korvocmd", {"-help"}, "", 5},
        {"korvocmd", {"x"}, "", 2},
        {"packorvo", {"--version"}, "packorvo (korvo)", 0},
        {"packorvo", {"--help", "-c"}, "", 1},
        {"mkcatalog", {"sample", "--help"}, "Usage: mkcatalog", 0},
        {"mkcatalog", {"--files", "5", "--version"}, "mkcatalog (korvo)", 0},
        {"mkcatalog", {"-h"}, "Usage: mkcatalog", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const ProgramRun result = runProgram(pathOf(c.program), c.arguments, dir.path());
        const std::string label = std::string(c.program) + " " + c.arguments[0];
        EXPECT_EQ(result.exitCode, c.exitCode) << label;
        EXPECT_EQ(result.output.rfind(c.outputStart, 0), 0u) << label << ": " << result.output;
        EXPECT_TRUE(directoryNames(dir.path()).empty()) << label;
    }
}

// Every file below a directory, by its relative path, with its bytes.
std::map<std::string, std::string> directoryContents(const std::string& directory) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            contents[std::filesystem::relative(entry.path(), directory).string()] =
                readFile(entry.path().string());
        }
    }
    return contents;
}

// A wrong command line, run in the directory of a catalog: an argument that begins with '-' is an
// option, never a file name, and an unknown one (or a missing argument) gets the program's usage
// message and usage code, with what is wrong on standard error; no file is created and the catalog
// stays byte for byte as it was. Programs whose usage lines go to standard output keep them there.
TEST(WrongCommandLine, UsageAndCodeAndNothingChanged) {
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int exitCode;
        const char* outputStart; // standard output
        const char* errorsStart; // standard error
    };
    const char* const pcbSyntax =
        "Syntax: KOR2PCB filename [-c]\n-c is an option to output the PCBoard | continuation\n";
    const char* const packSyntax = "Syntax PACKORVO [-c]\n-c to pack the catalog only\n";
    const Case cases[] = {
        {"kor2pcb",
         {"-h"},
         1,
         pcbSyntax,
         "kor2pcb: not a list file name: -h (a file of that name is given as ./-h)\n"},
        {"kor2pcb", {"--bogus"}, 1, pcbSyntax, "kor2pcb: not a list file name: --bogus"},
        {"kor2pcb", {"-c"}, 1, pcbSyntax, "kor2pcb: not a list file name: -c"},
        {"kor2pcb", {"LIST.TXT", "--bogus"}, 1, pcbSyntax, "kor2pcb: unknown option --bogus\n"},
        {"kor2pcb", {}, 1, pcbSyntax, "kor2pcb: no list file named\n"},
        {"kor2pcb", {"--"}, 1, pcbSyntax, "kor2pcb: no list file named\n"},
        {"kor2cbl", {"-h"}, 1, "Syntax: KOR2CBL filename\n", "kor2cbl: not a list file name: -h"},
        {"kor2cbl",
         {"--bogus", "LIST.CBL"},
         1,
         "Syntax: KOR2CBL filename\n",
         "kor2cbl: not a list file name: --bogus"},
        {"kor2cbl", {}, 1, "Syntax: KOR2CBL filename\n", "kor2cbl: no list file named\n"},
        {"korvocmd", {"-h"}, 5, "", "korvocmd: unknown option -h\nUsage: korvocmd\n"},
        {"korvocmd", {"x", "--bogus"}, 5, "", "korvocmd: unknown option --bogus\n"},
        {"packorvo", {"-h"}, 5, packSyntax, "packorvo: unknown option -h\n"},
        {"packorvo", {"--bogus"}, 5, packSyntax, "packorvo: unknown option --bogus\n"},
        {"packorvo", {"x"}, 5, packSyntax, "packorvo: not an option: x\n"},
        {"korvochk", {"-h"}, 2, "", "korvochk: unknown argument -h\nUsage: korvochk"},
        {"korvochk", {"-r", "--bogus"}, 2, "", "korvochk: unknown argument --bogus\nUsage: korvochk"},
        {"korvodump", {"-h"}, 1, "", "korvodump: unknown argument -h\nUsage: korvodump"},
        {"korvodump", {"--bogus"}, 1, "", "korvodump: unknown argument --bogus\nUsage: korvodump"},
        {"korvodump", {"-o"}, 1, "", "korvodump: a value is missing after -o\nUsage: korvodump"},
        {"korvodump", {"-o", "-h"}, 1, "", "korvodump: a file name must follow -o, not the option -h\n"},
        {"kor2html", {"-h"}, 1, "", "kor2html: unknown option -h\nUsage: kor2html"},
        {"kor2html", {"SITE", "--bogus"}, 1, "", "kor2html: unknown option --bogus\nUsage: kor2html"},
        {"kor2html", {}, 1, "", "kor2html: the site's directory is missing\nUsage: kor2html"},
        {"kor2html", {"--title"}, 1, "", "kor2html: a value is missing after --title\nUsage: kor2html"},
        {"mkcatalog", {"--bogus"}, 1, "", "mkcatalog: unknown option --bogus\nUsage: mkcatalog"},
        {"mkcatalog", {"-v"}, 1, "", "mkcatalog: unknown option -v\nUsage: mkcatalog"},
        {"mkcatalog", {}, 1, "", "mkcatalog: no directory given\nUsage: mkcatalog"},
        {"mkcatalog", {"."}, 1, "", "mkcatalog: . holds a catalog"},
        {"mkcatalog", {"-h"}, 0, "Usage: mkcatalog", ""}, // its help, as --help
    };
    TempDir dir;
    const ProgramRun made =
        runProgram(pathOf("mkcatalog"), {"c", "--files", "20", "--volumes", "2"}, dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const std::string catalog = dir.path() + "/c";
    const auto before = directoryContents(catalog);
    for (const Case& c : cases) {
        std::string label = c.program;
        for (const std::string& argument : c.arguments) {
            label += " " + argument;
        }
        const ProgramRun result = runProgram(pathOf(c.program), c.arguments, catalog);
        EXPECT_EQ(result.exitCode, c.exitCode) << label;
        EXPECT_EQ(result.output.rfind(c.outputStart, 0), 0u) << label << ": " << result.output;
        EXPECT_EQ(result.errors.rfind(c.errorsStart, 0), 0u) << label << ": " << result.errors;
        if (c.errorsStart[0] == '\0') {
            EXPECT_EQ(result.errors, "") << label;
        }
        EXPECT_EQ(directoryContents(catalog), before) << label;
    }
}

// A list file whose name begins with '-' is given after "--" (or as ./NAME).
TEST(WrongCommandLine, ListNamedLikeAnOptionAfterEndOfOptions) {
    TempDir dir;
    ASSERT_EQ(runProgram(pathOf("mkcatalog"), {"c", "--files", "20", "--volumes", "2"}, dir.path()).exitCode,
              0);
    const std::string catalog = dir.path() + "/c";
    const ProgramRun pcb = runProgram(pathOf("kor2pcb"), {"--", "-h", "-c"}, catalog);
    EXPECT_EQ(pcb.exitCode, 0) << pcb.output << pcb.errors;
    EXPECT_TRUE(std::filesystem::exists(catalog + "/-h"));
    const ProgramRun cbl = runProgram(pathOf("kor2cbl"), {"--", "--bogus"}, catalog);
    EXPECT_EQ(cbl.exitCode, 0) << cbl.output << cbl.errors;
    EXPECT_TRUE(std::filesystem::exists(catalog + "/--bogus"));
    const ProgramRun dump = runProgram(pathOf("korvodump"), {"-o", "./-o"}, catalog);
    EXPECT_EQ(dump.exitCode, 0) << dump.errors;
    EXPECT_TRUE(std::filesystem::exists(catalog + "/-o"));
}

// How many times a progress line was drawn: the console lines that end in a carriage return alone.
size_t progressUpdates(const std::string& console) {
    size_t updates = 0;
    for (size_t at = console.find('\r'); at != std::string::npos; at = console.find('\r', at + 1)) {
        updates += at + 1 == console.size() || console[at + 1] != '\n' ? 1 : 0;
    }
    return updates;
}

// Long work shows its progress on a terminal (standard error): the count, the total and the
// percentage, at most four updates a second plus the first and the last, the line cleared at the
// end. Off a terminal nothing but what the program prints anyway.
TEST(Progress, OnATerminalOnlyWithTotalAndPercentage) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun shown = runProgram(pathOf("mkcatalog"), {"c", "--files", "3000", "--volumes", "9"},
                                        dir.path(), {.errorsOnTerminal = true});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(shown.exitCode, 0) << shown.errors;
    // 3000 files and 9 volumes, with the records deleted again (10 %): 3333 + 9 + 1.
    EXPECT_NE(shown.errors.find("     1 of 3343 records (0%)\r"), std::string::npos) << shown.errors;
    EXPECT_NE(shown.errors.find("3343 of 3343 records (100%)\r\x1b[K"), std::string::npos) << shown.errors;
    EXPECT_LE(progressUpdates(shown.errors), 2 + 4 * static_cast<size_t>(seconds.count() + 1))
        << shown.errors;

    const ProgramRun quiet =
        runProgram(pathOf("mkcatalog"), {"q", "--files", "3000", "--volumes", "9"}, dir.path());
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.errors, "");
    EXPECT_EQ(quiet.output.rfind("Sample catalog in q: 3000 files", 0), 0u) << quiet.output;

    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        const char* progress; // a part of the console output on a terminal
        size_t finished;      // how many progress lines reach 100 %
    };
    const Case cases[] = {
        // Each database: its data file read, then read again and its index file compared with it.
        {"korvochk", {}, " entries of FILES\\BBSFILES.IDX checked (100%)\r\x1b[K", 12},
        {"korvodump", {"-o", "FILES.JSONL"}, "3000 of 3000 records (100%)\r\x1b[K", 1},
        {"packorvo", {}, "3000 of 3000 records (100%)\r\x1b[K", 4},
    };
    const std::string catalog = dir.path() + "/c";
    for (const Case& c : cases) {
        const ProgramRun quietRun = runProgram(pathOf(c.program), c.arguments, catalog);
        EXPECT_EQ(quietRun.errors, "") << c.program;
        const ProgramRun terminalRun =
            runProgram(pathOf(c.program), c.arguments, catalog, {.errorsOnTerminal = true});
        EXPECT_EQ(terminalRun.exitCode, quietRun.exitCode) << c.program;
        EXPECT_EQ(terminalRun.output, quietRun.output) << c.program;
        EXPECT_NE(terminalRun.errors.find(c.progress), std::string::npos)
            << c.program << ": " << terminalRun.errors;
        // A count that reaches 100 % reaches its total exactly: "N of N".
        size_t finished = 0;
        const std::string& console = terminalRun.errors;
        for (size_t at = console.find("(100%)\r"); at != std::string::npos;
             at = console.find("(100%)\r", at + 1)) {
            ++finished;
            const size_t start = console.find_last_of("\r\nK", at) + 1;
            unsigned long long done = 0;
            unsigned long long total = 1;
            EXPECT_EQ(std::sscanf(console.c_str() + start, "%llu of %llu", &done, &total), 2)
                << console.substr(start, at - start);
            EXPECT_EQ(done, total) << c.program << ": " << console.substr(start, at - start);
        }
        EXPECT_EQ(finished, c.finished) << c.program << ": " << terminalRun.errors;
    }
}

} // namespace
