// The rollback journal: transactions over files changed through files.h, and the playback of a hot
// journal, whole, cut at every length or damaged.
#include "platform/endian.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/journalformat.h"

#include "tests/platform/platform_test.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* journalName = "korvo.jnl";

class JournalTest : public PlatformTest {
  protected:
    void TearDown() override {
        if (journalActive()) {
            journalRollback();
        }
    }

    // Three files: two that exist (one over several pages, one small) and the name of one that does not.
    void makeFiles() {
        std::string big(3 * journalPageSize + 100, '\0');
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>('a' + i % 23);
        }
        writeFile("BIG.DB", big);
        writeFile("SMALL.IDX", "small file");
        writeFile("other", "not covered");
    }

    static std::map<std::string, std::string> files() {
        return {{"BIG.DB", get("BIG.DB")},
                {"SMALL.IDX", get("SMALL.IDX")},
                {"NEW.DB", get("NEW.DB")},
                {"other", get("other")}};
    }

    // Changes every file inside an open transaction: overwrites pages of BIG.DB in place and past its
    // end, rewrites SMALL.IDX through its position, creates NEW.DB. With a sync in the middle, so that
    // part of the changes reaches the files before the end.
    static void change() {
        const int big = fileOpen("big.db");
        ASSERT_GE(big, 0);
        const std::string middle(5000, 'M');
        ASSERT_EQ(fileWriteAt(big, 3000, middle.data(), 5000), 5000);
        ASSERT_EQ(fileSync(big), 0);
        const std::string tail(6000, 'T');
        ASSERT_EQ(fileWriteAt(big, 3 * journalPageSize + 50, tail.data(), 6000), 6000);
        ASSERT_EQ(fileWriteAt(big, 10, "x", 1), 1);
        ASSERT_EQ(fileClose(big), 0);
        const int small = fileOpen("SMALL.IDX");
        ASSERT_GE(small, 0);
        ASSERT_EQ(fileSeek(small, 6), 6);
        ASSERT_EQ(fileWrite(small, "FILE AND MORE", 13), 13);
        ASSERT_EQ(fileClose(small), 0);
        const int created = fileCreate("NEW.DB");
        ASSERT_GE(created, 0);
        ASSERT_EQ(fileWrite(created, "new", 3), 3);
        ASSERT_EQ(fileClose(created), 0);
    }

    // Runs change() in a child that then dies without committing, as a crash would: the journal stays.
    static void crashDuringChange(bool syncFirst) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (journalBegin(journalName) != 1) {
                _exit(2);
            }
            change();
            if (syncFirst) {
                const int big = fileOpen("BIG.DB");
                fileSync(big);
            }
            _exit(testing::Test::HasFailure() ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
};

TEST_F(JournalTest, ChecksumIsTheCommonCrc32) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32(0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0xCBF43926u);
    // The same as one bit at a time, for every length and start of a run of bytes (the bytes are
    // taken several at a time, then one by one), and from a running value.
    std::vector<uint8_t> bytes(80);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 97 + 13);
    }
    for (size_t start = 0; start < 8; ++start) {
        for (size_t length = 0; start + length <= bytes.size(); ++length) {
            const uint32_t seed = static_cast<uint32_t>(length * 2654435761u);
            uint32_t expected = ~seed;
            for (size_t i = start; i < start + length; ++i) {
                expected ^= bytes[i];
                for (int bit = 0; bit < 8; ++bit) {
                    expected = (expected & 1) != 0 ? 0xEDB88320u ^ (expected >> 1) : expected >> 1;
                }
            }
            EXPECT_EQ(crc32(seed, std::span(bytes).subspan(start, length)), ~expected)
                << "start " << start << " length " << length;
        }
    }
}

// Inside a transaction every read sees the writes made so far, held or not; the sizes include them.
TEST_F(JournalTest, ReadsSeeHeldWrites) {
    makeFiles();
    ASSERT_EQ(journalBegin(journalName), 1);
    const int big = fileOpen("BIG.DB");
    ASSERT_GE(big, 0);
    const std::string before = get("BIG.DB");
    ASSERT_EQ(fileWriteAt(big, journalPageSize - 2, "ABCD", 4), 4);
    ASSERT_EQ(fileWriteAt(big, 5 * journalPageSize, "END", 3), 3);
    EXPECT_EQ(get("BIG.DB"), before); // held: nothing reached the file yet
    EXPECT_EQ(fileSeekEnd(big), 5 * journalPageSize + 3);
    std::string bytes(8, '\0');
    ASSERT_EQ(fileReadAt(big, journalPageSize - 4, bytes.data(), 8), 8);
    EXPECT_EQ(bytes, before.substr(journalPageSize - 4, 2) + "ABCD" + before.substr(journalPageSize + 2, 2));
    ASSERT_EQ(fileReadAt(big, 5 * journalPageSize - 1, bytes.data(), 8), 4);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0END", 4));
    EXPECT_EQ(fileSeek(big, journalPageSize - 1), journalPageSize - 1);
    ASSERT_EQ(fileRead(big, bytes.data(), 2), 2);
    EXPECT_EQ(bytes.substr(0, 2), "BC");
    ASSERT_EQ(fileClose(big), 0);
    EXPECT_EQ(journalCommit(), 1);
    std::string after = before;
    after.replace(journalPageSize - 2, 4, "ABCD");
    after.resize(5 * journalPageSize, '\0');
    after += "END";
    EXPECT_EQ(get("BIG.DB"), after);
    EXPECT_FALSE(std::filesystem::exists(journalName));
}

// Commit keeps every change and removes the journal; rollback gives every file back its bytes and
// size and deletes the file created; a transaction that writes nothing creates no journal.
TEST_F(JournalTest, CommitKeepsAndRollbackUndoes) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        std::filesystem::remove("NEW.DB");
        makeFiles();
        const auto before = files();
        ASSERT_EQ(journalBegin(journalName), 1);
        change();
        EXPECT_TRUE(std::filesystem::exists(journalName)); // the sync in change() made it durable
        EXPECT_EQ(fileDelete("BIG.DB"), -1);               // covered files are not deleted meanwhile
        if (commit) {
            ASSERT_EQ(journalCommit(), 1);
            const auto after = files();
            EXPECT_EQ(after.at("BIG.DB").size(), 3 * journalPageSize + 50 + 6000);
            EXPECT_EQ(after.at("BIG.DB").substr(3000, 5000), std::string(5000, 'M'));
            EXPECT_EQ(after.at("BIG.DB")[10], 'x');
            EXPECT_EQ(after.at("SMALL.IDX"), "small FILE AND MORE");
            EXPECT_EQ(after.at("NEW.DB"), "new");
            EXPECT_EQ(after.at("other"), before.at("other"));
        } else {
            ASSERT_EQ(journalRollback(), 1);
            EXPECT_EQ(files(), before);
        }
        EXPECT_FALSE(std::filesystem::exists(journalName));
        EXPECT_FALSE(journalActive());
    }
    makeFiles();
    ASSERT_EQ(journalBegin(journalName), 1);
    const int big = fileOpen("BIG.DB");
    std::string bytes(4, '\0');
    EXPECT_EQ(fileReadAt(big, 0, bytes.data(), 4), 4);
    fileClose(big);
    EXPECT_EQ(journalCommit(), 1);
    EXPECT_FALSE(std::filesystem::exists(journalName));
    EXPECT_EQ(journalStatistics().syncs, 0u);
}

// A transaction is not begun over a hot journal, nor inside another.
TEST_F(JournalTest, BeginRefusesHotJournalAndNesting) {
    writeFile(journalName, "hot");
    EXPECT_EQ(journalBegin(journalName), -1);
    std::filesystem::remove(journalName);
    ASSERT_EQ(journalBegin(journalName), 1);
    EXPECT_EQ(journalBegin(journalName), -1);
    EXPECT_EQ(journalCommit(), 1);
}

// A process that dies in a transaction leaves a hot journal; playing it back gives the files back as
// they were, whether the changes reached the files or were still held; a second playback finds none.
TEST_F(JournalTest, PlaybackAfterCrashRestoresEverything) {
    for (const bool syncFirst : {false, true}) {
        SCOPED_TRACE(syncFirst);
        std::filesystem::remove("NEW.DB");
        makeFiles();
        const auto before = files();
        crashDuringChange(syncFirst);
        ASSERT_TRUE(std::filesystem::exists(journalName));
        EXPECT_NE(files(), before);
        EXPECT_EQ(journalRecover(journalName), JournalRecovery::restored);
        EXPECT_EQ(files(), before);
        EXPECT_FALSE(std::filesystem::exists(journalName));
        EXPECT_EQ(journalRecover(journalName), JournalRecovery::none);
    }
}

// The records of a journal, as the format lays them out: where each ends, and what it restores.
struct JournalRecordSpan {
    size_t end;
    JournalRecordHead head;
    std::string payload;
};

std::vector<JournalRecordSpan> recordsOf(const std::string& journal) {
    std::vector<JournalRecordSpan> records;
    size_t offset = journalHeaderSize;
    while (offset + journalRecordHeadSize <= journal.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(journal.data() + offset);
        JournalRecordSpan record{};
        record.head = {static_cast<JournalRecordKind>(p[0]), p[1], loadU16(p + 2), loadU32(p + 4),
                       loadU32(p + 8)};
        record.end = offset + journalRecordHeadSize + record.head.size + journalChecksumSize;
        if (record.end > journal.size()) {
            break;
        }
        record.payload = journal.substr(offset + journalRecordHeadSize, record.head.size);
        records.push_back(record);
        offset = record.end;
    }
    return records;
}

// The files a playback of the first `count` records gives, starting from the files as the crash left
// them.
std::map<std::string, std::string> expectedAfter(std::map<std::string, std::string> crashed,
                                                 const std::vector<JournalRecordSpan>& records,
                                                 size_t count) {
    std::vector<std::pair<std::string, JournalRecordHead>> named;
    for (size_t i = 0; i < count; ++i) {
        const JournalRecordSpan& record = records[i];
        if (record.head.kind == JournalRecordKind::file) {
            named.emplace_back(std::filesystem::path(record.payload).filename().string(), record.head);
        } else {
            std::string& bytes = crashed[named.at(record.head.file).first];
            bytes.resize(std::max<size_t>(bytes.size(), record.head.value + record.payload.size()), '\0');
            bytes.replace(record.head.value, record.payload.size(), record.payload);
        }
    }
    for (const auto& [name, head] : named) {
        if ((head.flags & journalFileWasAbsent) != 0) {
            crashed[name] = "<missing>";
        } else {
            crashed[name].resize(head.value, '\0');
        }
    }
    return crashed;
}

// The offsets of a journal where a cut or a damaged byte is tried: every byte of the header, of every
// record head and checksum and the bytes around them, and every 97th byte of the page payloads (each
// playback syncs the files, so trying all of the 4096 bytes of each payload would only add time).
std::vector<size_t> offsetsToTry(const std::vector<JournalRecordSpan>& records, size_t size) {
    std::set<size_t> offsets;
    for (size_t offset = 0; offset < journalHeaderSize + 20; ++offset) {
        offsets.insert(offset);
    }
    for (const JournalRecordSpan& record : records) {
        const size_t start = record.end - journalChecksumSize - record.payload.size() - journalRecordHeadSize;
        for (size_t offset = start - 4; offset < start + journalRecordHeadSize + 4; ++offset) {
            offsets.insert(offset);
        }
        for (size_t offset = record.end - journalChecksumSize - 4; offset < record.end + 4; ++offset) {
            offsets.insert(offset);
        }
    }
    for (size_t offset = 0; offset < size; offset += 97) {
        offsets.insert(offset);
    }
    std::vector<size_t> inside;
    std::copy_if(offsets.begin(), offsets.end(), std::back_inserter(inside),
                 [&](size_t offset) { return offset <= size; });
    return inside;
}

// A journal cut short: exactly the whole records before the cut are played back; a cut header plays
// nothing back and the journal is discarded. The uncovered file is never touched.
TEST_F(JournalTest, CutJournalPlaysBackItsWholeRecords) {
    makeFiles();
    crashDuringChange(true);
    const std::string journal = get(journalName);
    const auto crashed = files();
    const std::vector<JournalRecordSpan> records = recordsOf(journal);
    ASSERT_GE(records.size(), 6u);
    ASSERT_EQ(records.back().end, journal.size());
    for (const size_t length : offsetsToTry(records, journal.size())) {
        SCOPED_TRACE(length);
        for (const auto& [name, bytes] : crashed) {
            std::filesystem::remove(name);
            if (bytes != "<missing>") {
                writeFile(name, bytes);
            }
        }
        writeFile(journalName, journal.substr(0, length));
        const size_t whole = static_cast<size_t>(std::count_if(
            records.begin(), records.end(), [&](const JournalRecordSpan& r) { return r.end <= length; }));
        const JournalRecovery result = journalRecover(journalName);
        EXPECT_EQ(result,
                  length < journalHeaderSize ? JournalRecovery::discarded : JournalRecovery::restored);
        EXPECT_EQ(files(), expectedAfter(crashed, records, whole));
        EXPECT_FALSE(std::filesystem::exists(journalName));
        if (HasFailure()) {
            break;
        }
    }
}

// Damage anywhere in a record stops the playback there; random bytes, after a valid header or
// instead of one, play nothing back and never crash.
TEST_F(JournalTest, DamagedJournalStopsAtTheFirstBadRecord) {
    makeFiles();
    crashDuringChange(true);
    const std::string journal = get(journalName);
    const auto crashed = files();
    const std::vector<JournalRecordSpan> records = recordsOf(journal);
    auto restoreCrashed = [&] {
        for (const auto& [name, bytes] : crashed) {
            std::filesystem::remove(name);
            if (bytes != "<missing>") {
                writeFile(name, bytes);
            }
        }
    };
    for (const size_t position : offsetsToTry(records, journal.size() - 1)) {
        if (position < journalHeaderSize) {
            continue;
        }
        SCOPED_TRACE(position);
        restoreCrashed();
        std::string damaged = journal;
        damaged[position] = static_cast<char>(damaged[position] ^ 0x40);
        writeFile(journalName, damaged);
        const size_t intact = static_cast<size_t>(std::count_if(
            records.begin(), records.end(), [&](const JournalRecordSpan& r) { return r.end <= position; }));
        EXPECT_EQ(journalRecover(journalName), JournalRecovery::restored);
        EXPECT_EQ(files(), expectedAfter(crashed, records, intact));
        if (HasFailure()) {
            break;
        }
    }
    std::mt19937 random(13);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        restoreCrashed();
        std::string noise(static_cast<size_t>(random() % 9000), '\0');
        for (char& c : noise) {
            c = static_cast<char>(random());
        }
        const bool keepHeader = round % 2 == 0;
        writeFile(journalName, keepHeader ? journal.substr(0, journalHeaderSize) + noise : noise);
        const JournalRecovery result = journalRecover(journalName);
        EXPECT_TRUE(result == JournalRecovery::restored || result == JournalRecovery::discarded);
        EXPECT_EQ(files(), crashed);
        EXPECT_FALSE(std::filesystem::exists(journalName));
    }
}

// Records whose checksums hold but which break the rules (a page past the original size, a page of a
// file not named before it, a file of a path that names another file) are not applied, nor anything
// after them.
TEST_F(JournalTest, ValidChecksumsDoNotLetARecordWriteOutsideItsFile) {
    makeFiles();
    const uint32_t nonce = 77;
    const std::string bigPath = "BIG.DB";
    const std::string page(100, 'P');
    auto journalWith = [&](const std::vector<std::pair<JournalRecordHead, std::string>>& records) {
        std::vector<uint8_t> bytes = journalHeader(nonce);
        for (const auto& [head, payload] : records) {
            appendJournalRecord(bytes, nonce, head,
                                std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
        }
        writeFile(journalName, std::string(bytes.begin(), bytes.end()));
    };
    const JournalRecordHead bigFile{JournalRecordKind::file, 0, 0, 200,
                                    static_cast<uint32_t>(bigPath.size())};
    const struct {
        const char* name;
        JournalRecordHead head;
    } cases[] = {
        {"PastOriginalSize", {JournalRecordKind::page, 0, 0, journalPageSize, 100}},
        {"AcrossOriginalSize", {JournalRecordKind::page, 0, 0, 0, 201}},
        {"UnnamedFile", {JournalRecordKind::page, 0, 1, 0, 100}},
        {"UnalignedOffset", {JournalRecordKind::page, 0, 0, 50, 100}},
        {"SecondFileOutOfOrder", {JournalRecordKind::file, 0, 5, 10, static_cast<uint32_t>(bigPath.size())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeFiles();
        const std::string before = get("BIG.DB");
        const std::string payload =
            c.head.kind == JournalRecordKind::file ? bigPath : std::string(c.head.size, 'P');
        journalWith({{bigFile, bigPath}, {c.head, payload}, {{JournalRecordKind::page, 0, 0, 0, 100}, page}});
        EXPECT_EQ(journalRecover(journalName), JournalRecovery::restored);
        // Only the file record applies: the file is cut to its original size, nothing is written.
        EXPECT_EQ(get("BIG.DB"), before.substr(0, 200));
        EXPECT_EQ(get("other"), "not covered");
    }
}

// A journal names its files relative to the directory that holds it: the catalog copied elsewhere
// with the journal is restored there, and the catalog it was copied from is not touched.
TEST_F(JournalTest, CopiedCatalogIsRestoredWhereItIs) {
    std::filesystem::create_directory("A");
    std::filesystem::current_path("A");
    makeFiles();
    const auto before = files();
    crashDuringChange(false);
    for (const JournalRecordSpan& record : recordsOf(get(journalName))) {
        if (record.head.kind == JournalRecordKind::file) {
            EXPECT_FALSE(record.payload.starts_with('/')) << record.payload;
        }
    }
    const auto crashed = files();
    std::filesystem::current_path("..");
    std::filesystem::copy("A", "B", std::filesystem::copy_options::recursive);
    std::filesystem::current_path("B");
    EXPECT_EQ(journalRecover(journalName), JournalRecovery::restored);
    EXPECT_EQ(files(), before);
    std::filesystem::current_path("../A");
    EXPECT_EQ(files(), crashed);
    EXPECT_TRUE(std::filesystem::exists(journalName));
}

// A journal whose records name a file outside its catalog is not played back: nothing is written,
// and the journal stays. A journal of an earlier build (absolute paths) is played back only when every
// path lies inside the catalog where it is found.
TEST_F(JournalTest, JournalNamingAPathOutsideItsCatalogIsRefused) {
    std::filesystem::create_directories("cat/sub");
    std::filesystem::create_directory("away");
    std::filesystem::create_directory_symlink("../away", "cat/link");
    const std::string top = std::filesystem::current_path().string();
    writeFile("away/X.DB", "outside bytes");
    writeFile("cat/sub/X.DB", "inside bytes");
    std::filesystem::current_path("cat");
    const uint32_t nonce = 5;
    const struct {
        const char* name;
        uint16_t version;
        std::string path;
        bool played;
    } cases[] = {
        {"Parent", journalVersion, "../away/X.DB", false},
        {"ParentInside", journalVersion, "sub/../../away/X.DB", false},
        {"Absolute", journalVersion, top + "/away/X.DB", false},
        {"AbsoluteInside", journalVersion, top + "/cat/sub/X.DB", false},
        {"LinkLeadingOut", journalVersion, "link/X.DB", false},
        {"Dot", journalVersion, "./sub/X.DB", false},
        {"Relative", journalVersion, "sub/X.DB", true},
        {"EarlierBuildOutside", journalAbsolutePathsVersion, top + "/away/X.DB", false},
        {"EarlierBuildParent", journalAbsolutePathsVersion, top + "/cat/../away/X.DB", false},
        {"EarlierBuildRelative", journalAbsolutePathsVersion, "sub/X.DB", false},
        {"EarlierBuildInside", journalAbsolutePathsVersion, top + "/cat/sub/X.DB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("../away/X.DB", "outside bytes");
        writeFile("sub/X.DB", "inside bytes");
        std::vector<uint8_t> bytes = journalHeader(nonce);
        storeU16(bytes.data() + 8, c.version);
        storeU32(bytes.data() + 20, crc32(0, std::span(bytes).first(20)));
        // A first file inside, whose page would be written, then the file of the case.
        appendJournalRecord(bytes, nonce, {JournalRecordKind::file, 0, 0, 6, 8},
                            std::span(reinterpret_cast<const uint8_t*>("sub/X.DB"), 8));
        if (c.version == journalAbsolutePathsVersion) {
            // An earlier build named every file by its absolute path.
            const std::string inside = top + "/cat/sub/X.DB";
            bytes = journalHeader(nonce);
            storeU16(bytes.data() + 8, c.version);
            storeU32(bytes.data() + 20, crc32(0, std::span(bytes).first(20)));
            appendJournalRecord(bytes, nonce,
                                {JournalRecordKind::file, 0, 0, 6, static_cast<uint32_t>(inside.size())},
                                std::span(reinterpret_cast<const uint8_t*>(inside.data()), inside.size()));
        }
        appendJournalRecord(bytes, nonce, {JournalRecordKind::page, 0, 0, 0, 6},
                            std::span(reinterpret_cast<const uint8_t*>("OLDOLD"), 6));
        appendJournalRecord(bytes, nonce,
                            {JournalRecordKind::file, 0, 1, 4, static_cast<uint32_t>(c.path.size())},
                            std::span(reinterpret_cast<const uint8_t*>(c.path.data()), c.path.size()));
        appendJournalRecord(bytes, nonce, {JournalRecordKind::page, 0, 1, 0, 4},
                            std::span(reinterpret_cast<const uint8_t*>("OLD!"), 4));
        writeFile(journalName, std::string(bytes.begin(), bytes.end()));
        if (c.played) {
            EXPECT_EQ(journalRecover(journalName), JournalRecovery::restored);
            EXPECT_EQ(get("sub/X.DB"), "OLD!");
            EXPECT_FALSE(std::filesystem::exists(journalName));
        } else {
            EXPECT_EQ(journalRecover(journalName), JournalRecovery::refused);
            EXPECT_EQ(get("sub/X.DB"), "inside bytes");
            EXPECT_TRUE(std::filesystem::exists(journalName));
        }
        EXPECT_EQ(get("../away/X.DB"), "outside bytes");
    }
}

// A transaction covers only files below its catalog: opening, creating or replacing one outside fails.
TEST_F(JournalTest, TransactionRefusesFilesOutsideItsCatalog) {
    std::filesystem::create_directory("cat");
    writeFile("OUT.DB", "outside");
    std::filesystem::current_path("cat");
    writeFile("IN.DB", "inside");
    ASSERT_EQ(journalBegin(journalName), 1);
    EXPECT_EQ(fileOpen("../OUT.DB"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(fileCreate("../NEW.DB"), -1);
    EXPECT_EQ(fileReplace("IN.DB", "../OUT.DB"), -1);
    const int inside = fileOpen("IN.DB");
    EXPECT_GE(inside, 0);
    fileClose(inside);
    EXPECT_EQ(journalCommit(), 1);
    EXPECT_EQ(get("../OUT.DB"), "outside");
    EXPECT_FALSE(std::filesystem::exists("../NEW.DB"));
}

} // namespace
