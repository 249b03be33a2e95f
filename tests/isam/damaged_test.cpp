// Damaged files: headers, data areas and index files that are not what the engine wrote. Each gives
// its error code or a clean end; none may crash, hang or read outside a buffer (the sanitizer build
// runs these too).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/isam/isam_fixture.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

// Feeds the engine data and index files that were built or patched by hand, and checks that each
// open or walk ends in its own error code or at a clean end. The trace helper drives one cursor
// through isamfirst, isamreclen, isamread and isamnext and turns every result into text, so each
// case compares a single string. Cases sit in tables and run in loops, each writing its files
// afresh in the fixture's scratch directory before opening "bad". The index cases start from a
// good DatabaseFixture, then add catalog entries, change the block size or patch bytes after
// writing.
class IsamDamaged : public IsamTest {
  protected:
    // Walks the index and writes what every call gave: "first 1; len 3; read 1 [a|b]; next -3 (0)".
    // A failure shows its result with isamerr in brackets.
    static std::string trace(IsamDatabase* db, IsamIndex* index) {
        std::string out;
        // Each result is appended as "call result". A -1 also gets isamerr in brackets, read
        // straight after the call so that no later call can change it first.
        auto note = [&](const char* call, int result) {
            out += out.empty() ? "" : "; ";
            out += std::string(call) + " " + std::to_string(result);
            if (result == -1) {
                out += " (" + std::to_string(isamerr) + ")";
            }
        };
        // Only a step that returns 1 continues the walk, so the first -1 or -3 from isamfirst or
        // isamnext ends the string.
        int step = isamfirst(db, index);
        note("first", step);
        // The guard stops the walk after 100 records, so a damaged chain that never ends fails the
        // comparison instead of hanging the test.
        for (int guard = 0; step == 1 && guard < 100; ++guard) {
            uint16_t length = 0;
            const int lengthResult = isamreclen(db, index, &length);
            // On success the length replaces the 1, so "len 3" means the call worked and gave 3.
            // On failure the call's own result is written.
            note("len", lengthResult == 1 ? length : lengthResult);
            if (lengthResult != 1) {
                // With no length to size the buffers, read is still called on small stack buffers,
                // so that its result for the same record is recorded too.
                char buffer[8];
                char* fields[8];
                note("read", isamread(db, index, fields, buffer, sizeof buffer));
            } else {
                std::vector<char> buffer(length);
                // This holds one slot more than there are fields, for the list's closing entry.
                // The print loop below leaves that slot out, so every field is shown, as "null"
                // where read left it null.
                std::vector<char*> fields(static_cast<size_t>(db->fieldCount) + 1);
                const int read = isamread(db, index, fields.data(), buffer.data(), length);
                note("read", read);
                if (read == 1) {
                    out += " [";
                    for (size_t i = 0; i < fields.size() - 1; ++i) {
                        out += (i > 0 ? "|" : "") + (fields[i] != nullptr ? std::string(fields[i]) : "null"s);
                    }
                    out += "]";
                }
            }
            // The next step is recorded whether or not the read worked, so a bad record shows
            // whether the walk can go past it.
            step = isamnext(db, index);
            note("next", step);
        }
        return out;
    }
};

// Each header is too short or claims more than its bytes hold. Opening must return null with
// isamIoError and leave no database in the engine's open list.
TEST_F(IsamDamaged, HeadersThatDoNotHoldTheirFieldsAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"shorter than the header words", "\x05"s},
        {"names block longer than the file", "\x64\x00\x01\x00"
                                             "Name\0"s},
        {"fewer names than fields", "\x02\x00\x03\x00"
                                    "A\0"s},
        {"a name without its NUL", "\x02\x00\x01\x00"
                                   "AB"s},
        {"negative field count", "\x02\x00\x00\x80"
                                 "A\0"s},
    };
    // Every case overwrites the same bad.db before opening "bad".
    for (const Case& c : cases) {
        writeFile("bad.db", c.bytes);
        EXPECT_EQ(isamopen("bad"), nullptr) << c.what;
        EXPECT_EQ(isamerr, isamIoError) << c.what;
        EXPECT_EQ(isamstate.databases, nullptr) << c.what;
    }
}

// Each data file has fields A and B and no index file, and is walked in file order through the
// physical index. A walk ends at -3, and isamerr is clear afterwards even when a read failed on
// the way.
TEST_F(IsamDamaged, DataAreasWalkToAnErrorOrACleanEnd) {
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        const char* expected;
    };
    // Take the record one byte short: its length word says 5 but "a\0b\0" holds 4 bytes.
    // isamreclen still reports 5, and the read fails with 7, the message table's read/write error.
    // Negative length words are free blocks, so files that hold only free blocks, or begin with a
    // zero word, end at isamfirst with -3.
    const Case cases[] = {
        {"a length word past the end of the file",
         {block(100, "ab\0"s)},
         "first 1; len 100; read -1 (7); next -3"},
        {"a record one byte short", {block(5, "a\0b\0"s)}, "first 1; len 5; read -1 (7); next -3"},
        {"a record without NULs", {block(4, "ABCD")}, "first 1; len 4; read 1 [ABC|null]; next -3"},
        {"more values than fields", {block(6, "a\0b\0c\0"s)}, "first 1; len 6; read 1 [a|b]; next -3"},
        {"a free block past the end", {block(-30000, "xx")}, "first -3"},
        {"the largest free size", {block(INT16_MIN, ""), record({"a", "b"})}, "first -3"},
        {"a zero length word first", {block(0, ""), record({"a", "b"})}, "first -3"},
        {"a zero length word later",
         {record({"a", "b"}), block(0, ""), record({"c", "d"})},
         "first 1; len 4; read 1 [a|b]; next 1; len 0; read 1 [null|null]; next 1; len 4; read 1 [c|d]; next "
         "-3"},
        {"a truncated length word", {record({"a", "b"}), "\x05"s}, "first 1; len 4; read 1 [a|b]; next -3"},
        {"free blocks to the end", {freeBlock(1), freeBlock(2)}, "first -3"},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps one case's blocks out of the next.
        DatabaseFixture fixture;
        fixture.fields = {"A", "B"};
        fixture.blocks = c.blocks;
        fixture.writeData("bad.db");
        IsamDatabase* db = isamopen("bad");
        ASSERT_NE(db, nullptr) << c.what;
        // No index file is written, so the physical index is the only one to look up.
        EXPECT_EQ(trace(db, isamindex(db, "Physical Index")), c.expected) << c.what;
        EXPECT_EQ(isamerr, isamOk) << c.what; // the walk ends without an error
        EXPECT_EQ(isamclose(db), 1);
    }
}

// Each case spoils the index file in one way. The open must still succeed, keep only the physical
// index and report the case's error, and the one record must still read in file order.
TEST_F(IsamDamaged, UnusableIndexFilesLeaveThePhysicalIndex) {
    DatabaseFixture good;
    good.fields = {"A", "B"};
    // The index "bya" has tag 1 over field 0, and the single record "x","y" is what the final
    // trace expects.
    good.indexes = {{"bya", 1, {0}}};
    good.blocks = {record({"x", "y"})};
    struct Case {
        const char* what;
        std::vector<FixtureEntry> extra;
        uint16_t blockSize;
        std::function<void()> damage; // run on the written files
        // This is the isamerr expected right after the open.
        int16_t error;
    };
    // This is used for cases whose damage lies in the extra catalog entries or in the block size.
    const auto none = [] {};
    // A tree of catalog entries alone, in one leaf whose next link leads back to itself.
    const auto catalogLoops = [] {
        TreeShape shape;
        shape.compare = isamcompare;
        buildTree("bad.idx", {catalogEntry("Physical Index", {}, 0), catalogEntry("bya", {"A"}, 1)}, shape);
        writeBytes("bad.idx", 512 + 8, {1, 0, 0, 0});
    };
    const Case cases[] = {
        {"a key field the data file lacks",
         {catalogEntry("bad", {"A", "Nope"}, 4)},
         512,
         none,
         isamCorrupted},
        {"a catalog name without its NUL", {{"\0unended"s, 4}}, 512, none, isamCorrupted},
        {"a negative tag", {catalogEntry("neg", {"A"}, -2)}, 512, none, isamCorrupted},
        {"not a tree file",
         {},
         512,
         [] { writeFile("bad.idx", "this is not a tree file at all...."); },
         isamCorrupted},
        {"an empty file", {}, 512, [] { writeFile("bad.idx", ""); }, isamCorrupted},
        {"blocks larger than the buffers", {}, 1024, none, isamCorrupted},
        {"a first leaf that fails its check",
         {},
         512,
         [] {
             // Two bytes inside the first leaf are patched so that it fails the tree's own check,
             // which the open reports as isamCbtError rather than isamCorrupted.
             writeBytes("bad.idx", 512 + 12, {0xFF, 0x7F});
         },
         isamCbtError},
        {"a catalog leaf that links to itself", {}, 512, catalogLoops, isamCbtError},
    };
    for (const Case& c : cases) {
        DatabaseFixture fixture = good;
        fixture.extra = c.extra;
        TreeShape shape;
        shape.blockSize = c.blockSize;
        // With ten entries per leaf, the tree stays one level high, as the assertion below checks,
        // so the patches in the damage functions hit the one leaf.
        shape.leafEntries = 10;
        const TreeLayout layout = fixture.write("bad", shape);
        ASSERT_EQ(layout.height(), 1) << c.what;
        // Damage runs after the fixture has written both files and before the open, so it
        // overwrites or patches what was written.
        c.damage();
        IsamDatabase* db = isamopen("bad");
        ASSERT_NE(db, nullptr) << c.what;
        // The code is the one in the case table: isamCbtError for the two leaf cases,
        // isamCorrupted for all others.
        EXPECT_EQ(isamerr, c.error) << c.what;
        EXPECT_EQ(db->indexCount, 1) << c.what;
        EXPECT_EQ(db->catalogHandle, nullptr) << c.what;
        // Whatever the open's error, asking for a catalog index afterwards gives null with
        // isamCorrupted.
        EXPECT_EQ(isamindex(db, "bya"), nullptr) << c.what;
        EXPECT_EQ(isamerr, isamCorrupted) << c.what;
        IsamIndex* physical = isamindex(db, "Physical Index");
        ASSERT_NE(physical, nullptr) << c.what;
        EXPECT_EQ(trace(db, physical), "first 1; len 4; read 1 [x|y]; next -3") << c.what;
        EXPECT_EQ(isamclose(db), 1) << c.what;
    }
}

// Headers that name more than their files hold: a data file whose names run past its end, and an
// index file whose highest block lies past its end. Neither file is written to: the data file is
// refused (7), and the index file is left out (12) while the data file stays usable in file order.
TEST_F(IsamDamaged, HeadersPastTheEndOfTheirFilesChangeNothing) {
    DatabaseFixture fixture;
    fixture.fields = {"A", "B"};
    fixture.indexes = {{"bya", 1, {0}}};
    fixture.blocks = {record({"x", "y"}), record({"z", "w"})};
    // The first two bytes of the data file are replaced by the names length, low byte first. The
    // rest of the header and the records stay as written.
    for (const uint16_t names : {uint16_t{1000}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(names);
        fixture.write("bad");
        const std::string data = readFile("bad.db");
        writeFile("bad.db", std::string{static_cast<char>(names & 0xFF), static_cast<char>(names >> 8)} +
                                data.substr(2));
        const std::string damaged = readFile("bad.db");
        const std::string index = readFile("bad.idx");
        // The refused open, and the isamcloseall after it, must leave both files byte for byte as
        // they were.
        EXPECT_EQ(isamopen("bad"), nullptr);
        EXPECT_EQ(isamerr, isamIoError);
        EXPECT_EQ(isamcloseall(), 1);
        EXPECT_EQ(readFile("bad.db"), damaged);
        EXPECT_EQ(readFile("bad.idx"), index);
    }
    for (const uint32_t highest : {3u, 0x100000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(highest);
        // Each pass writes the database afresh, then rewrites the index header from the real
        // layout with only the highest block changed.
        const TreeLayout layout = fixture.write("bad");
        HeaderFields header;
        header.blockSize = layout.blockSize;
        header.root = layout.root();
        header.highestBlock = highest;
        header.firstLeaf = layout.leaves().front();
        header.lastLeaf = layout.leaves().back();
        header.height = layout.height();
        writeHeader("bad.idx", header);
        const std::string index = readFile("bad.idx");
        const uint64_t dataLength = fileLength("bad.db");
        IsamDatabase* db = isamopen("bad");
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(isamerr, isamCorrupted);
        IsamIndex* physical = isamindex(db, "Physical Index");
        const char* values[] = {"n", "m", nullptr};
        // The add goes through the physical index while the index file is left out. Its result is
        // not checked, only the file contents afterwards.
        isamadd(db, physical, values);
        // Only 33 characters are compared: the first record must still read as x|y, while the rest
        // depends on where the added record went.
        EXPECT_EQ(trace(db, physical).substr(0, 33), "first 1; len 4; read 1 [x|y]; nex");
        EXPECT_EQ(isamclose(db), 1);
        EXPECT_EQ(readFile("bad.idx"), index);
        // Six bytes allow exactly one added record: "n\0m\0" is four bytes and its length word is
        // two.
        EXPECT_LE(fileLength("bad.db"), dataLength + 6);
    }
}

// Each case adds one entry to "bya" whose key starts with tag byte 1 and whose address holds no
// record. The walk must report that entry and carry on.
TEST_F(IsamDamaged, IndexEntriesThatMissTheirRecord) {
    DatabaseFixture fixture;
    fixture.fields = {"A", "B"};
    fixture.indexes = {{"bya", 1, {0}}};
    fixture.blocks = {record({"x", "y"}), freeBlock(6), record({"z", "w"})};
    // This is the offset of the free block, the second of the three blocks.
    const uint32_t freeAddress = fixture.addresses()[1];
    struct Case {
        const char* what;
        FixtureEntry entry;
        const char* expected;
    };
    // The keys "zz", "a" and "y" sort after, before and between the records' "x" and "z". So the
    // failing len and read appear last, first or in the middle of the trace, and each time the
    // next step still returns 1.
    const Case cases[] = {
        {"past the end of the data file",
         {"\x01zz\0"s, 100000},
         "first 1; len 4; read 1 [x|y]; next 1; len 4; read 1 [z|w]; next 1; len -1 (7); read -1 (7); next "
         "-3"},
        {"on a free block",
         {"\x01"
          "a\0"s,
          freeAddress},
         "first 1; len -1 (7); read -1 (7); next 1; len 4; read 1 [x|y]; next 1; len 4; read 1 [z|w]; next "
         "-3"},
        {"at the last byte of the file",
         {"\x01y\0"s, 0xFFFFFFFFu},
         "first 1; len 4; read 1 [x|y]; next 1; len -1 (7); read -1 (7); next 1; len 4; read 1 [z|w]; next "
         "-3"},
    };
    for (const Case& c : cases) {
        DatabaseFixture damaged = fixture;
        damaged.extra = {c.entry};
        damaged.write("bad");
        IsamDatabase* db = isamopen("bad");
        ASSERT_NE(db, nullptr) << c.what;
        // These open with no error, because a bad entry is only found when it is read.
        ASSERT_EQ(isamerr, isamOk) << c.what;
        EXPECT_EQ(trace(db, isamindex(db, "bya")), c.expected) << c.what;
        EXPECT_EQ(isamclose(db), 1) << c.what;
    }
}

} // namespace
