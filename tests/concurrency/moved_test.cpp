// A catalog moved or copied with what an interrupted run left (a hot journal of korvocmd, a pack's
// copy marked complete) recovers itself where it is now; the catalog at the old path, another one
// or the original left there, stays byte for byte as it was.
#include "catalog/config.h"
#include "platform/journalformat.h"
#include "tests/concurrency/concurrency_fixture.h"
#include "tests/support/crashtest.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <filesystem>

namespace concurrency::moved {

namespace fs = std::filesystem;

enum class Carry { moved, copied };

// Makes the catalog at work/A/cat, interrupts program there with the fault given, and carries the
// catalog to work/B/cat; a moved catalog's old path gets another catalog. Returns the old path's
// snapshot.
CatalogSnapshot interruptAndCarry(const std::string& work, const char* program, const std::string& fault,
                                  Carry carry) {
    fs::create_directories(work + "/A");
    fs::create_directories(work + "/B");
    const std::string old = makeCatalog(work + "/A", "cat");
    const ProgramRun killed = runProgram(program, {}, old, {.environment = {"KORVO_FAULTS=" + fault}});
    EXPECT_EQ(killed.exitCode, -1) << killed.output << killed.errors;
    if (carry == Carry::moved) {
        fs::rename(old, work + "/B/cat");
        makeCatalog(work + "/A", "cat", "5");
    } else {
        copyCatalog(old, work + "/B/cat");
    }
    return snapshotCatalog(old);
}

TEST(CarriedCatalog, HotJournalRestoresTheCatalogWhereItIs) {
    for (const Carry carry : {Carry::moved, Carry::copied}) {
        SCOPED_TRACE(carry == Carry::moved ? "moved" : "copied");
        TempDir work;
        const auto before = catalogFiles(makeCatalog(work.path(), "orig"));
        // Killed before the commit's deletion of the journal: every change is on disk, and the journal.
        const CatalogSnapshot old =
            interruptAndCarry(work.path(), KORVOCMD_PATH, "fault=crash-before,call=unlink,at=1", carry);
        const std::string here = work.file("B/cat");
        ASSERT_TRUE(fs::exists(here + "/korvo.jnl"));
        ASSERT_NE(catalogFiles(here), before);
        const ProgramRun next = runProgram(KOR2PCB_PATH, {"LIST.TXT"}, here);
        EXPECT_EQ(next.exitCode, 0) << next.output;
        EXPECT_EQ(withoutFinalCount(next.errors), restoredLine);
        EXPECT_EQ(catalogFiles(here), before);
        EXPECT_FALSE(fs::exists(here + "/korvo.jnl"));
        EXPECT_EQ(compareSnapshots(old, snapshotCatalog(work.file("A/cat"))), "");
    }
}

TEST(CarriedCatalog, MarkedPackCopyIsInstalledWhereItIs) {
    for (const Carry carry : {Carry::moved, Carry::copied}) {
        SCOPED_TRACE(carry == Carry::moved ? "moved" : "copied");
        TempDir work;
        const std::string original = makeCatalog(work.path(), "orig");
        ASSERT_EQ(runProgram(KOR2PCB_PATH, {"LIST.TXT"}, original).exitCode, 0);
        const std::string list = readFile(original + "/LIST.TXT");
        // Killed before the copy's first file takes the database's name: the database's files are gone,
        // the copy is marked complete.
        const CatalogSnapshot old =
            interruptAndCarry(work.path(), PACKORVO_PATH, "fault=crash-before,call=rename,at=1", carry);
        const std::string here = work.file("B/cat");
        ASSERT_TRUE(fs::exists(here + "/FILES/PRESSTMP.RDY"));
        const ProgramRun pack = runProgram(PACKORVO_PATH, {}, here);
        EXPECT_EQ(pack.exitCode, 0) << pack.output << pack.errors;
        EXPECT_NE(pack.output.find("Interrupted pack of"), std::string::npos) << pack.output;
        EXPECT_EQ(verifyCatalog(here), "");
        ASSERT_EQ(runProgram(KOR2PCB_PATH, {"LIST.TXT"}, here).exitCode, 0);
        EXPECT_EQ(readFile(here + "/LIST.TXT"), list);
        EXPECT_EQ(compareSnapshots(old, snapshotCatalog(work.file("A/cat"))), "");
    }
}

// A marker of an earlier build names the database by its full name: moved, it names the old place,
// and packorvo refuses it, saying what to do, with nothing changed.
TEST(CarriedCatalog, EarlierBuildsMarkerOfAMovedCatalogIsRefused) {
    TempDir work;
    interruptAndCarry(work.path(), PACKORVO_PATH, "fault=crash-before,call=rename,at=1", Carry::moved);
    const std::string here = work.file("B/cat");
    const std::string marker = readFile(here + "/FILES/PRESSTMP.RDY");
    ASSERT_TRUE(marker.starts_with("KORVO INSTALL 2\nBBSFILES.DB\n")) << marker;
    writeFile(here + "/FILES/PRESSTMP.RDY",
              "KORVO INSTALL 1\nC:\\OLD\\CAT\\FILES\\BBSFILES.DB\n" + marker.substr(28));
    const CatalogSnapshot found = snapshotCatalog(here);
    const ProgramRun pack = runProgram(PACKORVO_PATH, {}, here);
    EXPECT_EQ(pack.exitCode, 1);
    EXPECT_NE(
        pack.errors.find("names C:\\OLD\\CAT\\FILES\\BBSFILES.DB, not a database beside it; run packorvo "
                         "where the catalog was"),
        std::string::npos)
        << pack.errors;
    EXPECT_EQ(compareSnapshots(found, snapshotCatalog(here)), "");
    const ProgramRun check = runProgram(KORVOCHK_PATH, {}, here);
    EXPECT_EQ(check.exitCode, 2);
    EXPECT_EQ(compareSnapshots(found, snapshotCatalog(here)), "");
}

// A journal that names a file outside its catalog is refused by every program: nothing is read or
// written, and the journal stays.
TEST(CarriedCatalog, JournalNamingAFileOutsideIsRefusedWithNothingWritten) {
    TempDir work;
    const std::string catalog = makeCatalog(work.path());
    writeFile(work.file("X.DB"), "outside the catalog");
    std::vector<uint8_t> journal = journalHeader(9);
    const std::string outside = "../X.DB";
    appendJournalRecord(journal, 9, {JournalRecordKind::file, 0, 0, 3, static_cast<uint32_t>(outside.size())},
                        std::span(reinterpret_cast<const uint8_t*>(outside.data()), outside.size()));
    appendJournalRecord(journal, 9, {JournalRecordKind::page, 0, 0, 0, 3},
                        std::span(reinterpret_cast<const uint8_t*>("OLD"), 3));
    writeFile(catalog + "/korvo.jnl", std::string(journal.begin(), journal.end()));
    const CatalogSnapshot found = snapshotCatalog(work.path());
    for (const char* program : {KOR2PCB_PATH, KORVOCMD_PATH}) {
        SCOPED_TRACE(program);
        const ProgramRun run = runProgram(program, {"LIST.TXT"}, catalog);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(
            run.errors.starts_with("korvo.jnl: the journal names files outside this catalog; nothing was "
                                   "read or written."))
            << run.errors;
        EXPECT_EQ(compareSnapshots(found, snapshotCatalog(work.path())), "");
    }
}

// korvocmd changes only databases inside the directory of korvo.cfg: a korvo.cfg that places them
// elsewhere makes the run stop before anything is changed, saying why.
TEST(CarriedCatalog, KorvocmdChangesNoDatabaseOutsideItsCatalog) {
    TempDir work;
    const std::string catalog = makeCatalog(work.path());
    fs::create_directory(work.file("cfg"));
    CatalogConfig config;
    const std::string bytes = readFile(catalog + "/korvo.cfg");
    ASSERT_EQ(bytes.size(), configSize);
    std::copy(bytes.begin(), bytes.end(), config.bytes.begin());
    setConfigText(config, configField::filesDir, catalog + "/FILES");
    setConfigText(config, configField::catalogDir, catalog + "/CATALOG");
    writeFile(work.file("cfg/korvo.cfg"), std::string(config.bytes.begin(), config.bytes.end()));
    writeFile(work.file("cfg/korvo.cmd"), commands);
    const CatalogSnapshot found = snapshotCatalog(work.path());
    const ProgramRun run = runProgram(KORVOCMD_PATH, {}, work.file("cfg"));
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.errors,
              "korvocmd: the files database lies outside the directory of korvo.cfg; a run changes "
              "only databases inside it\n");
    EXPECT_EQ(compareSnapshots(found, snapshotCatalog(work.path())), "");
}

} // namespace concurrency::moved
