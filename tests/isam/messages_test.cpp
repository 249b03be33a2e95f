// The message table and isamperror.
#include <gtest/gtest.h>

#include <string>

#include "engine/isam/isam.h"

namespace {

// Checks isamerrmsg against its text for each code from 0 to 22, and the shared text it gives for
// any code outside that range. It also checks isamperror, which prints the text for the current
// isamerr and a newline on standard output.
TEST(IsamMessages, EveryCodeHasItsText) {
    const char* const expected[] = {
        "No Isam error",
        "Invalid database handle",
        "Invalid index handle",
        "Database in use; cannot perform operation",
        "No current record",
        "Out of memory",
        "Operation not allowed for this index",
        "Error reading or writing file",
        "Unknown index name",
        "Error from cbt level",
        "File not found",
        "Key too long for current buffer size",
        "Isam index file possibly corrupted",
        "Too many indexes for one database",
        "No marked record",
        "Cannot rename data base",
        "Cannot construct name of file",
        "New index name duplicates existing index name",
        "Field name is not name of existing field",
        "Cannot copy database to itself",
        "Block size too big for buffer pool",
        "Cannot overwrite existing index file",
        "isaminit already called",
    };
    // Codes index the expected array directly, so its order must follow the code numbers.
    for (int16_t code = 0; code <= 22; ++code) {
        EXPECT_STREQ(isamerrmsg(code), expected[code]) << "code " << code;
    }
}

TEST(IsamMessages, CodesOutsideTheTableAreUnknown) {
    // Values on both sides of the range, and the int16_t limits, all give the unknown text.
    for (const int16_t code : {-1, 23, INT16_MIN, INT16_MAX}) {
        EXPECT_STREQ(isamerrmsg(code), "Unknown isam error number") << "code " << code;
    }
}

TEST(IsamMessages, PerrorWritesTheCurrentTextAndANewLine) {
    isamerr = isamBadName;
    testing::internal::CaptureStdout();
    isamperror();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot construct name of file\n");
    isamerr = 99;
    testing::internal::CaptureStdout();
    isamperror();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown isam error number\n");
    // isamerr is global, so it is put back to isamOk for the tests that follow.
    isamerr = isamOk;
}

} // namespace
