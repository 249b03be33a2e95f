// A copy's files hold exactly the bytes of a database built from the same records with isamadd: the
// copy appends its records at the end of the data file without looking for free space, which a new
// database does not have. Its appends are gathered and written in runs: the records fill several, and
// a copy that meets a failed write fails or has written every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/faults.h"
#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;

using IsamCopyBytes = IsamTest;

const char* copyFields[] = {"Name", "Ext", "Note", nullptr};

// Closes the database "src": 300 live records of many lengths, about 190 KB of data (several runs of
// the copy's gathered appends), and free blocks left by deletions that a copy drops.
void makeNotedSource() {
    IsamDatabase* source = isamcreate("src", 512, copyFields);
    ASSERT_NE(source, nullptr);
    const char* byName[] = {"Name", nullptr};
    const char* byExt[] = {"Ext", "Name", nullptr};
    ASSERT_EQ(isamaddindex(source, "byname", byName), 1);
    ASSERT_EQ(isamaddindex(source, "byext", byExt), 1);
    for (int i = 0; i < 400; ++i) {
        const std::string name = "file" + std::to_string((i * 7919) % 1000);
        const std::string note((i % 57) * 23, 'n');
        ASSERT_NE(addRecord(source, {name, i % 3 == 0 ? "zip" : "txt", note}), 0u) << i;
    }
    IsamIndex* physical = physicalOf(source);
    int step = isamfirst(source, physical);
    for (int i = 0; step == 1; ++i) {
        step = i % 4 == 0 ? isamdelete(source, physical) : isamnext(source, physical);
    }
    ASSERT_TRUE(sound(source));
    ASSERT_EQ(isamclose(source), 1);
}

TEST_F(IsamCopyBytes, CopyEqualsTheSameRecordsAddedOneByOne) {
    ASSERT_NO_FATAL_FAILURE(makeNotedSource());
    ASSERT_EQ(isamcopy("src", "copy", "byext", 256), 1);
    int step = 0;

    // The same records through isamadd, in the order and with the indexes that the copy uses.
    IsamDatabase* source = isamopen("src");
    ASSERT_NE(source, nullptr);
    IsamDatabase* added = isamcreate("added", 256, copyFields);
    ASSERT_NE(added, nullptr);
    for (IsamIndex* index = source->indexes; index != nullptr; index = index->next) {
        if (index != physicalOf(source)) {
            ASSERT_EQ(isamaddindex(added, index->name.c_str(), isamindexfields(source, index)), 1);
        }
    }
    IsamIndex* order = isamindex(source, "byext");
    for (step = isamfirst(source, order); step == 1; step = isamnext(source, order)) {
        ASSERT_NE(addRecord(added, currentValues(source, order)), 0u);
    }
    ASSERT_EQ(step, isamAfterLast);
    ASSERT_TRUE(sound(added));
    ASSERT_EQ(isamclose(added), 1);
    ASSERT_EQ(isamclose(source), 1);

    EXPECT_EQ(blocksOf("COPY.DB").size(), 300u);
    EXPECT_EQ(readFile("COPY.DB"), readFile("ADDED.DB"));
    EXPECT_EQ(readFile("COPY.IDX"), readFile("ADDED.IDX"));
}

// Under a failed write at any point, the copy either fails or holds every byte of an unfaulted copy
// (the block store writes an index block again after a failed write-back).
TEST_F(IsamCopyBytes, AFailedWriteFailsTheCopyOrChangesNoByte) {
    // A pool that holds the index files keeps the writes few: the appends' runs, and each block once.
    constexpr int16_t buffers = 200;
    ASSERT_NO_FATAL_FAILURE(makeNotedSource());
    isamcloseall();
    ASSERT_EQ(isaminit(buffers, 512), 1);
    faultArm({});
    ASSERT_EQ(isamcopy("src", "copy", "byext", 256), 1);
    const uint64_t writes = faultCounts()[static_cast<size_t>(FaultCall::write)];
    faultDisarm();
    const std::string data = readFile("COPY.DB");
    const std::string index = readFile("COPY.IDX");
    for (uint64_t at = 1; at <= writes; ++at) {
        faultArm({.action = FaultAction::fail, .call = FaultCall::write, .at = at});
        const int result = isamcopy("src", "copy", "byext", 256);
        faultDisarm();
        // A failure may leave buffers that the next copy must not meet: every copy starts afresh.
        isamcloseall();
        ASSERT_EQ(isaminit(buffers, 512), 1);
        if (result != -1) {
            EXPECT_EQ(result, 1) << "write " << at << " of " << writes;
            EXPECT_TRUE(readFile("COPY.DB") == data && readFile("COPY.IDX") == index)
                << "write " << at << " of " << writes;
        }
    }
}

} // namespace
