// The programs on catalogs as a sysop finds them: a key pressed while a list is written, a catalog
// that may only be read, and a catalog deep below the root.
#include "tests/support/crashtest.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

ProgramRun makeCatalog(const std::string& directory, const std::string& files) {
    return runProgram(MKCATALOG_PATH, {directory, "--files", files, "--volumes", "5", "--seed", "7"}, ".");
}

// Every file below directory with its bytes and its modification time.
std::map<std::string, std::pair<std::string, int64_t>> filesWithTimes(const std::string& directory) {
    std::map<std::string, std::pair<std::string, int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            struct stat info {};
            stat(entry.path().c_str(), &info);
            files[fs::relative(entry.path(), directory).string()] = {
                readFile(entry.path().string()), info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
        }
    }
    return files;
}

// The complete list's entries: a list stopped part-way holds the first of them, whole.
bool isPrefixAtEntry(const std::string& list, const std::string& complete) {
    return complete.starts_with(list) &&
           (list.size() == complete.size() || complete.compare(list.size(), 33, "", 0) != 0) &&
           (list.empty() || list.ends_with("\r\n")) &&
           (list.size() == complete.size() || complete[list.size()] != ' ');
}

// A key pressed while the list is written: the list stops after an entry and holds the entries
// written so far, whole; a key met before the first entry leaves the old list as it was. Either way
// standard error says so and nothing is left beside the list.
TEST(Kor2pcbKeys, KeyWhileTheListIsWrittenStopsItAfterAWholeEntry) {
    TempDir dir;
    ASSERT_EQ(makeCatalog(dir.file("c"), "20000").exitCode, 0);
    const std::string catalog = dir.file("c");
    ASSERT_EQ(runProgram(KOR2PCB_PATH, {"FULL.TXT"}, catalog).exitCode, 0);
    const std::string complete = readFile(catalog + "/FULL.TXT");

    int stops = 0;
    for (int round = 0; round < 3; ++round) {
        writeFile(catalog + "/LIST.TXT", "the old list\r\n");
        const ProgramRun run = runProgram(KOR2PCB_PATH, {"LIST.TXT"}, catalog,
                                          {.lateKeys = "x", .lateKeysWhen = catalog + "/LIST.TXT.{pid}.tmp"});
        const std::string list = readFile(catalog + "/LIST.TXT");
        EXPECT_FALSE(fs::exists(catalog + "/LIST.TXT." + std::to_string(0) + ".tmp"));
        for (const auto& entry : fs::directory_iterator(catalog)) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
        if (list == complete) {
            EXPECT_EQ(run.exitCode, 0); // the key came after the last entry
            continue;
        }
        ++stops;
        if (list == "the old list\r\n") {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_NE(run.errors.find("stopped by a key before the first entry"), std::string::npos)
                << run.errors;
            continue;
        }
        EXPECT_TRUE(run.exitCode == 9 || run.exitCode == 0) << run.exitCode;
        EXPECT_TRUE(isPrefixAtEntry(list, complete)) << list.size() << " bytes";
        EXPECT_NE(run.errors.find("kor2pcb: LIST.TXT: stopped by a key"), std::string::npos) << run.errors;
    }
    EXPECT_GT(stops, 0);
}

// A copy of a catalog in a directory nobody may write, read by a process that may not write either:
// every reading program gives what it gives on the writable catalog and changes no byte and no time
// of it; the programs that must write say that they cannot.
TEST(ReadOnlyCatalog, ReadersWorkAndWritersSaySo) {
    TempDir dir;
    ASSERT_EQ(makeCatalog(dir.file("c"), "300").exitCode, 0);
    const std::string catalog = dir.file("c");
    const std::string out = dir.file("out");
    fs::create_directory(out);
    // Readable on the way down: names are found there without regard to letter case.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(out, fs::perms::all);

    struct Reader {
        std::string program;
        std::vector<std::string> arguments;
        std::string list; // the file it writes into out, if any
    };
    const std::vector<Reader> readers = {
        {KOR2PCB_PATH, {out + "/LIST.TXT"}, "LIST.TXT"},
        {KOR2CBL_PATH, {out + "/LIST.CBL"}, "LIST.CBL"},
        {KORVODUMP_PATH, {"--db", "catalog"}, ""},
        {KORVODUMP_PATH, {}, ""},
        {KORVOCHK_PATH, {}, ""},
    };
    // On the writable catalog, too, a reader writes nothing: no header block goes back unchanged.
    const auto untouched = filesWithTimes(catalog);
    std::vector<ProgramRun> writable;
    std::vector<std::string> writableLists;
    for (const Reader& reader : readers) {
        writable.push_back(runProgram(reader.program, reader.arguments, catalog));
        ASSERT_EQ(writable.back().exitCode, 0) << reader.program << writable.back().errors;
        writableLists.push_back(reader.list.empty() ? "" : readFile(out + "/" + reader.list));
        if (!reader.list.empty()) {
            fs::remove(out + "/" + reader.list);
        }
    }

    EXPECT_TRUE(filesWithTimes(catalog) == untouched);

    for (const auto& entry : fs::recursive_directory_iterator(catalog)) {
        fs::permissions(entry.path(),
                        entry.is_directory()
                            ? fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec
                            : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    fs::permissions(catalog, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto before = filesWithTimes(catalog);

    for (size_t i = 0; i < readers.size(); ++i) {
        const Reader& reader = readers[i];
        const ProgramRun run = runProgram(reader.program, reader.arguments, catalog, {.unprivileged = true});
        EXPECT_EQ(run.exitCode, 0) << reader.program << ": " << run.output << run.errors;
        EXPECT_EQ(run.output, writable[i].output) << reader.program;
        EXPECT_EQ(run.errors, writable[i].errors) << reader.program;
        if (!reader.list.empty()) {
            EXPECT_TRUE(readFile(out + "/" + reader.list) == writableLists[i]) << reader.program;
        }
    }

    const ProgramRun korvocmd = runProgram(KORVOCMD_PATH, {}, catalog, {.unprivileged = true});
    EXPECT_EQ(korvocmd.exitCode, 2);
    EXPECT_EQ(korvocmd.errors, "korvocmd: korvo.cfg's directory is read-only (Permission denied)\n");
    const ProgramRun packorvo = runProgram(PACKORVO_PATH, {}, catalog, {.unprivileged = true});
    EXPECT_EQ(packorvo.exitCode, 1);
    EXPECT_EQ(packorvo.errors, "packorvo: korvo.cfg's directory is read-only (Permission denied)\n");

    // The same as the superuser on a read-only mount of the catalog, where the system allows this
    // process a mount namespace of its own.
    const auto onReadOnlyMount = [&](const std::string& program, const std::vector<std::string>& arguments) {
        std::string script = "mount --bind -o ro " + catalog + " " + catalog + " && cd " + catalog;
        if (!program.empty()) {
            script += " && exec " + program;
            for (const std::string& argument : arguments) {
                script += " " + argument;
            }
        }
        return runProgram("/usr/bin/unshare", {"-m", "sh", "-c", script}, catalog);
    };
    if (onReadOnlyMount("", {}).exitCode == 0) {
        for (size_t i = 0; i < readers.size(); ++i) {
            const Reader& reader = readers[i];
            const ProgramRun run = onReadOnlyMount(reader.program, reader.arguments);
            EXPECT_EQ(run.exitCode, 0) << reader.program << ": " << run.output << run.errors;
            EXPECT_EQ(run.output, writable[i].output) << reader.program;
            EXPECT_EQ(run.errors, writable[i].errors) << reader.program;
            if (!reader.list.empty()) {
                EXPECT_TRUE(readFile(out + "/" + reader.list) == writableLists[i]) << reader.program;
            }
        }
        const ProgramRun mountedKorvocmd = onReadOnlyMount(KORVOCMD_PATH, {});
        EXPECT_EQ(mountedKorvocmd.exitCode, 2);
        EXPECT_EQ(mountedKorvocmd.errors,
                  "korvocmd: korvo.cfg's directory is read-only (Read-only file system)\n");
    } else {
        std::cout << "no mount namespace here: the read-only mount is not tried\n";
    }

    EXPECT_TRUE(filesWithTimes(catalog) == before);
    for (const auto& entry : fs::recursive_directory_iterator(catalog)) {
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    fs::permissions(catalog, fs::perms::owner_write, fs::perm_options::add);
}

// A catalog 200 characters below the root: every program works there as it does near the root.
TEST(DeepCatalog, EveryProgramWorksAtAPathOf200Characters) {
    TempDir dir;
    std::string catalog = dir.path();
    while (catalog.size() < 200) {
        catalog += "/" + std::string(std::min<size_t>(40, 199 - catalog.size()), 'd');
    }
    ASSERT_EQ(catalog.size(), 200u);
    ASSERT_EQ(makeCatalog(catalog, "300").exitCode, 0);

    const ProgramRun pcb = runProgram(KOR2PCB_PATH, {"LIST.TXT"}, catalog);
    EXPECT_EQ(pcb.exitCode, 0) << pcb.output << pcb.errors;
    EXPECT_NE(readFile(catalog + "/LIST.TXT"), "");
    const ProgramRun cbl = runProgram(KOR2CBL_PATH, {"LIST.CBL"}, catalog);
    EXPECT_EQ(cbl.exitCode, 0) << cbl.output << cbl.errors;
    const ProgramRun dump = runProgram(KORVODUMP_PATH, {}, catalog);
    EXPECT_EQ(dump.exitCode, 0) << dump.errors;
    EXPECT_NE(dump.output, "");
    const ProgramRun check = runProgram(KORVOCHK_PATH, {}, catalog);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const ProgramRun pack = runProgram(PACKORVO_PATH, {}, catalog);
    EXPECT_EQ(pack.exitCode, 0) << pack.output << pack.errors;
    writeFile(catalog + "/korvo.cmd", "SWAP GAMES WITH COMMS\n");
    const ProgramRun categories = runProgram(KORVOCMD_PATH, {}, catalog);
    EXPECT_EQ(categories.exitCode, 1) << categories.output << categories.errors; // its "done" code
    EXPECT_NE(categories.output.find("SWAP GAMES WITH COMMS OK"), std::string::npos) << categories.output;
    const ProgramRun after = runProgram(KORVOCHK_PATH, {}, catalog);
    EXPECT_EQ(after.exitCode, 0) << after.output;
}

} // namespace
