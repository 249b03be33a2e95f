// --help and --version: every program answers them on standard output with exit 0, before it looks
// for korvo.cfg or takes an argument as a file name, and so creates no file.
#include "programs.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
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
    EXPECT_NE(help.output.find("man " + name + "\n"), std::string::npos) << help.output;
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
        {"kor2pcb", {"--Help"}, "\nExit code 1\n", 1},
        {"kor2cbl", {"--version", "LIST.CBL"}, "kor2cbl (korvo)", 0},
        {"korvocmd", {"-help"}, "", 2},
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

} // namespace
