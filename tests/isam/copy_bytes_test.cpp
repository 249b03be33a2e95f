// A copy's files hold exactly the bytes of a database built from the same records with isamadd: the
// copy appends its records at the end of the data file without looking for free space, which a new
// database does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;

using IsamCopyBytes = IsamTest;

TEST_F(IsamCopyBytes, CopyEqualsTheSameRecordsAddedOneByOne) {
    // A source with records of many lengths, and free blocks left by deletions that the copy drops.
    const char* fields[] = {"Name", "Ext", "Note", nullptr};
    IsamDatabase* source = isamcreate("src", 512, fields);
    ASSERT_NE(source, nullptr);
    const char* byName[] = {"Name", nullptr};
    const char* byExt[] = {"Ext", "Name", nullptr};
    ASSERT_EQ(isamaddindex(source, "byname", byName), 1);
    ASSERT_EQ(isamaddindex(source, "byext", byExt), 1);
    for (int i = 0; i < 400; ++i) {
        const std::string name = "file" + std::to_string((i * 7919) % 1000);
        ASSERT_NE(addRecord(source, {name, i % 3 == 0 ? "zip" : "txt", std::string(i % 57, 'n')}), 0u) << i;
    }
    IsamIndex* physical = physicalOf(source);
    int step = isamfirst(source, physical);
    for (int i = 0; step == 1; ++i) {
        step = i % 4 == 0 ? isamdelete(source, physical) : isamnext(source, physical);
    }
    ASSERT_TRUE(sound(source));
    ASSERT_EQ(isamclose(source), 1);

    ASSERT_EQ(isamcopy("src", "copy", "byext", 256), 1);

    // The same records through isamadd, in the order and with the indexes that the copy uses.
    source = isamopen("src");
    ASSERT_NE(source, nullptr);
    IsamDatabase* added = isamcreate("added", 256, fields);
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

} // namespace
