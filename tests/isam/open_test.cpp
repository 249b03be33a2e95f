// Initialisation, opening and closing databases, the index catalog and the index lookups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/cbt/verify.h"
#include "platform/files.h"
#include "tests/isam/isam_fixture.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

// Checks opening databases whose files DatabaseFixture writes into the scratch directory. It
// covers the engine's buffers around isaminit and isamcloseall, the many spellings of one open
// database, the header's fields, and the index catalog with its case-blind lookups. It also covers
// the key comparison the trees share, a missing index file, stale or foreign handles, and
// read-only opens. The table helper turns the engine's null-ended name arrays into vectors, so
// whole lists compare at once.
std::vector<std::string> table(const char* const* names) {
    std::vector<std::string> out;
    // A null array gives an empty list; otherwise names are copied up to the null entry.
    for (; names != nullptr && *names != nullptr; ++names) {
        out.emplace_back(*names);
    }
    return out;
}

// Fields Name, Size, Group; indexes byname (Name) and bygroup (Group, Name); three records.
DatabaseFixture smallDatabase() {
    DatabaseFixture db;
    db.fields = {"Name", "Size", "Group"};
    // The indexes have tags 1 and 2, and bygroup's fields are given by number, Group then Name.
    db.indexes = {{"byname", 1, {0}}, {"bygroup", 2, {2, 0}}};
    db.blocks = {record({"b", "10", "x"}), record({"a", "20", "y"}), record({"c", "30", "x"})};
    return db;
}

class IsamOpen : public IsamTest {};

TEST_F(IsamOpen, OpenBeforeInitUsesFiveBuffersOf512Bytes) {
    smallDatabase().write("cat");
    // Without isaminit, this open sets the engine up with five 512-byte buffers and a 512-byte key
    // buffer.
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    EXPECT_EQ(cbtbuffersize(), 512);
    EXPECT_EQ(cbtbuffercount(), 5);
    EXPECT_EQ(isamstate.keyBufferSize, 512);
}

TEST_F(IsamOpen, InitOnceOnly) {
    EXPECT_EQ(isaminit(1, 2048), 1);
    EXPECT_EQ(isamerr, isamOk);
    // Asking for 1 buffer gave 4 of 2048 bytes. The second call is refused with isamInitCalled and
    // changes neither value.
    EXPECT_EQ(isaminit(5, 512), -1);
    EXPECT_EQ(isamerr, isamInitCalled);
    EXPECT_EQ(cbtbuffersize(), 2048);
    EXPECT_EQ(cbtbuffercount(), 4);
}

TEST_F(IsamOpen, CloseAllLeavesTheEngineUninitialised) {
    // Closing when nothing is open still succeeds and leaves the buffer size at 0.
    EXPECT_EQ(isamcloseall(), 1);
    EXPECT_EQ(cbtbuffersize(), 0);
    smallDatabase().write("cat");
    // A count of 0 is accepted, and the key buffer takes the 1024-byte block size.
    ASSERT_EQ(isaminit(0, 1024), 1);
    ASSERT_NE(isamopen("cat"), nullptr);
    EXPECT_EQ(isamstate.keyBufferSize, 1024);
    EXPECT_EQ(isamcloseall(), 1);
    EXPECT_EQ(isamstate.databases, nullptr);
    EXPECT_EQ(isamstate.keyBuffer, nullptr);
    EXPECT_EQ(cbtbuffersize(), 0);
    // After isamcloseall, isaminit may be called again.
    EXPECT_EQ(isaminit(5, 512), 1);
    EXPECT_EQ(cbtbuffersize(), 512);
}

TEST_F(IsamOpen, OneDatabaseUnderEverySpelling) {
    std::filesystem::create_directory("x");
    smallDatabase().write("x/cat");
    IsamDatabase* db = isamopen("x/cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->dataFileName, dosRoot() + "X\\CAT.DB");
    EXPECT_EQ(db->indexFileName, dosRoot() + "X\\CAT.IDX");
    // Each spelling normalises to the same X\CAT name, so it is refused with isamInUse while the
    // first handle is open. After the close, one of them opens.
    for (const char* other : {"X\\CAT.XYZ", "x/./Cat.db", "c:x\\cat", "d:X/CAT", "x\\..\\x\\cat"}) {
        EXPECT_EQ(isamopen(other), nullptr) << other;
        EXPECT_EQ(isamerr, isamInUse) << other;
    }
    EXPECT_EQ(isamclose(db), 1);
    EXPECT_NE(isamopen("X\\CAT.XYZ"), nullptr);
}

TEST_F(IsamOpen, FilesAreFoundInAnyLetterCase) {
    std::filesystem::create_directory("Sub");
    smallDatabase().write("Sub/cAt"); // "Sub/cAt.db", "Sub/cAt.idx"
    IsamDatabase* db = isamopen("SUB\\CAT");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    // There are three indexes: the physical index plus byname and bygroup from the mixed-case
    // index file.
    EXPECT_EQ(db->indexCount, 3);
}

TEST_F(IsamOpen, ANewFileTakesTheNormalisedUpperCaseName) {
    char name[80];
    // isamdbname gives the scratch-rooted DOS form, and fileCreate maps it back to a host path
    // under new/ with the upper-case name.
    ASSERT_NE(isamdbname("new/data", name, sizeof name), nullptr);
    std::filesystem::create_directory("new");
    const int descriptor = fileCreate(name);
    ASSERT_GE(descriptor, 0);
    fileClose(descriptor);
    EXPECT_TRUE(std::filesystem::exists("new/DATA.DB"));
    EXPECT_FALSE(std::filesystem::exists("new/data.db"));
}

TEST_F(IsamOpen, MissingDataFileOpensNothing) {
    EXPECT_EQ(isamopen("nothing"), nullptr);
    EXPECT_EQ(isamerr, isamNotFound);
    EXPECT_EQ(isamstate.databases, nullptr);
    // A name that cannot be built gives isamBadName instead of isamNotFound.
    EXPECT_EQ(isamopen("bad:name"), nullptr);
    EXPECT_EQ(isamerr, isamBadName);
    EXPECT_EQ(isamstate.databases, nullptr);
}

TEST_F(IsamOpen, HeaderGivesTheFields) {
    DatabaseFixture fixture = smallDatabase();
    fixture.write("cat");
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamfieldcount(db), 3);
    EXPECT_EQ(table(isamfieldnames(db)), (std::vector<std::string>{"Name", "Size", "Group"}));
    // The data begins after the four header bytes and the 16 bytes of "Name\0Size\0Group\0" (5 + 5
    // + 6).
    EXPECT_EQ(db->firstBlockAddress, 4u + 16u);
    EXPECT_EQ(isamfieldnames(db)[3], nullptr);
}

TEST_F(IsamOpen, CatalogGivesEveryIndex) {
    smallDatabase().write("cat");
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    // Newest first: the catalog is loaded in key order (bygroup, byname, Physical Index).
    EXPECT_EQ(table(isamindexnames(db)), (std::vector<std::string>{"Physical Index", "byname", "bygroup"}));
    EXPECT_EQ(db->indexCount, 3);

    IsamIndex* physical = isamindex(db, "physical index");
    ASSERT_NE(physical, nullptr);
    // The physical index has tag 0 and no tree handle, its cursor starts before the first record,
    // and its fields are all the data fields in header order.
    EXPECT_EQ(physical->tag, 0);
    EXPECT_EQ(physical->handle, nullptr);
    EXPECT_EQ(physical->cursorState, isamBeforeFirst);
    EXPECT_EQ(table(isamindexfields(db, physical)), (std::vector<std::string>{"Name", "Size", "Group"}));

    IsamIndex* byGroup = isamindex(db, "BYGROUP");
    ASSERT_NE(byGroup, nullptr);
    EXPECT_EQ(byGroup->tag, 2);
    EXPECT_EQ(byGroup->keyFields, (std::vector<int16_t>{2, 0}));
    EXPECT_EQ(table(isamindexfields(db, byGroup)), (std::vector<std::string>{"Group", "Name"}));
    EXPECT_EQ(isamindex(db, "byGroup"), byGroup); // one object, one cursor for every caller

    EXPECT_EQ(isamindex(db, "nosuch"), nullptr);
    EXPECT_EQ(isamerr, isamUnknownIndex);
    EXPECT_EQ(isamflush(db), 1);
}

TEST_F(IsamOpen, CatalogFieldNamesMatchWithoutRegardToCase) {
    DatabaseFixture fixture = smallDatabase();
    fixture.indexes.clear();
    // The catalog entry names its fields in other letter cases, and they still map to field
    // numbers 1 and 0.
    fixture.extra = {catalogEntry("bysize", {"SIZE", "name"}, 5)};
    fixture.write("cat");
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    IsamIndex* bySize = isamindex(db, "bysize");
    ASSERT_NE(bySize, nullptr);
    EXPECT_EQ(bySize->keyFields, (std::vector<int16_t>{1, 0}));
    EXPECT_EQ(bySize->keyFieldCount, 2);
}

TEST_F(IsamOpen, AllHandlesOfADatabaseShareOneComparison) {
    DatabaseFixture fixture = smallDatabase();
    // Free blocks of 65 and 97 bytes: their free-size keys FF 00 41 and FF 00 61 are equal when
    // letters fold.
    fixture.blocks.push_back(freeBlock(65));
    fixture.blocks.push_back(record({"d", "40", "z"}));
    fixture.blocks.push_back(freeBlock(97));
    fixture.write("cat");
    // These are the offsets of all six blocks; at[5] is the 97-byte free block.
    const std::vector<uint32_t> at = fixture.addresses();
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(isamerr, isamOk);
    // The catalog, the free-space tree and every index tree use isamcompare. The physical index
    // has no handle and is skipped.
    EXPECT_EQ(db->catalogHandle->compare, isamcompare);
    EXPECT_EQ(db->spaceHandle->compare, isamcompare);
    for (IsamIndex* index = db->indexes; index != nullptr; index = index->next) {
        if (index->handle != nullptr) {
            EXPECT_EQ(index->handle->compare, isamcompare) << index->name;
        }
    }
    // cbtverify walks the free-space tree and reports the first problem together with its block.
    const CbtVerifyResult verified = cbtverify(db->spaceHandle);
    EXPECT_TRUE(verified.ok) << verified.problem << " in block " << verified.block;

    // The space handle tells the two free sizes apart, the catalog handle folds letters.
    const uint8_t size97[] = {0xFF, 0x00, 0x61};
    uint32_t data = 0;
    // The exact 97-byte key finds the 97-byte block's address, not the 65-byte one.
    EXPECT_EQ(cbtfind(db->spaceHandle, size97, sizeof size97, &data), 2);
    EXPECT_EQ(data, at[5]);
    // The upper-case catalog key still finds the physical index entry, whose data is 0.
    const std::string physical = "\0PHYSICAL INDEX\0"s;
    EXPECT_EQ(cbtfind(db->catalogHandle, reinterpret_cast<const uint8_t*>(physical.data()),
                      static_cast<uint16_t>(physical.size()), &data),
              2);
    EXPECT_EQ(data, 0u);
}

TEST_F(IsamOpen, MissingIndexFileLeavesThePhysicalIndex) {
    DatabaseFixture fixture = smallDatabase();
    // Only cat.db is written, so the index file cannot be found.
    fixture.writeData("cat.db");
    IsamDatabase* db = isamopen("cat");
    ASSERT_NE(db, nullptr);
    // The open succeeds with isamCorrupted, clears the index file name and holds no tree handles.
    EXPECT_EQ(isamerr, isamCorrupted);
    EXPECT_TRUE(db->indexFileName.empty());
    EXPECT_EQ(db->catalogHandle, nullptr);
    EXPECT_EQ(db->spaceHandle, nullptr);
    EXPECT_EQ(db->indexCount, 1);
    EXPECT_EQ(table(isamindexnames(db)), (std::vector<std::string>{"Physical Index"}));
    IsamIndex* physical = isamindex(db, "PHYSICAL INDEX");
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(table(isamindexfields(db, physical)), (std::vector<std::string>{"Name", "Size", "Group"}));
    EXPECT_EQ(isamindex(db, "byname"), nullptr);
    EXPECT_EQ(isamerr, isamCorrupted);
    // The physical index still walks the data file.
    EXPECT_EQ(isamfirst(db, physical), 1);
    EXPECT_EQ(isamclose(db), 1);
}

TEST_F(IsamOpen, HandlesAreChecked) {
    smallDatabase().write("cat");
    smallDatabase().write("dog");
    IsamDatabase* cat = isamopen("cat");
    IsamDatabase* dog = isamopen("dog");
    ASSERT_NE(cat, nullptr);
    ASSERT_NE(dog, nullptr);
    IsamIndex* dogIndex = isamindex(dog, "byname");
    ASSERT_NE(dogIndex, nullptr);

    // An index from dog is refused on cat with isamBadIndex, and so is a null index.
    EXPECT_EQ(isamindexfields(cat, dogIndex), nullptr);
    EXPECT_EQ(isamerr, isamBadIndex);
    EXPECT_EQ(isamfirst(cat, dogIndex), -1);
    EXPECT_EQ(isamerr, isamBadIndex);
    EXPECT_EQ(isamfirst(cat, nullptr), -1);
    EXPECT_EQ(isamerr, isamBadIndex);

    // A zero-filled IsamDatabase that isamopen never returned is refused by every call, and so is
    // null.
    IsamDatabase stranger{};
    EXPECT_EQ(isamclose(&stranger), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamfieldcount(&stranger), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamfieldnames(nullptr), nullptr);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamindexnames(&stranger), nullptr);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamindex(&stranger, "byname"), nullptr);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamflush(&stranger), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);

    EXPECT_EQ(isamclose(dog), 1);
    // Once closed, dog and its index are refused and a second close fails, while cat stays open.
    EXPECT_EQ(isamnext(dog, dogIndex), -1); // closed: no longer a database
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamclose(dog), -1);
    EXPECT_EQ(isamerr, isamBadDatabase);
    EXPECT_EQ(isamfieldcount(cat), 3);
}

bool openedForReadingOnly(int descriptor) {
    // Reads the descriptor's flags and keeps only the access mode.
    return (fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY;
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, so files can be compared before and after.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reader's database: both files open for reading only, every record readable, every change refused
// with 7 before anything is touched, and closing writes nothing.
TEST_F(IsamOpen, ReadingOnlyOpensBothFilesForReadingAndRefusesChanges) {
    smallDatabase().write("cat");
    const std::string data = bytesOf("cat.db");
    const std::string index = bytesOf("cat.idx");
    ASSERT_EQ(isaminit(1, 2048), 1);
    IsamDatabase* db = isamopenreading("cat");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamOk);
    EXPECT_TRUE(openedForReadingOnly(db->dataFile));
    // The index file's descriptor is reached through the catalog tree's block file.
    EXPECT_TRUE(openedForReadingOnly(db->catalogHandle->file->blockFile->descriptor));

    IsamIndex* byname = isamindex(db, "byname");
    ASSERT_NE(byname, nullptr);
    ASSERT_EQ(isamfirst(db, byname), 1);
    // After first and next the cursor stands on "b", before the refused changes.
    EXPECT_EQ(isamnext(db, byname), 1);

    const char* const values[] = {"d", "40", "z", nullptr};
    // Add, update, delete and a new index all fail with isamIoError.
    EXPECT_EQ(isamadd(db, byname, values), -1);
    EXPECT_EQ(isamerr, isamIoError);
    EXPECT_EQ(isamupdate(db, byname, values), -1);
    EXPECT_EQ(isamerr, isamIoError);
    EXPECT_EQ(isamdelete(db, byname), -1);
    EXPECT_EQ(isamerr, isamIoError);
    const char* const fields[] = {"Size", nullptr};
    EXPECT_EQ(isamaddindex(db, "bysize", fields), -1);
    EXPECT_EQ(isamerr, isamIoError);
    EXPECT_EQ(isamnext(db, byname), 1); // the cursor is where it was: on "c"

    EXPECT_EQ(isamclose(db), 1);
    // Both files stay byte for byte what the fixture wrote.
    EXPECT_EQ(bytesOf("cat.db"), data);
    EXPECT_EQ(bytesOf("cat.idx"), index);
}

} // namespace
