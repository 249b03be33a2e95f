// Reads through the data file's read window: walks in file order longer than one window, records
// changed ahead of a walk, a length word that runs past the end of the file, a file that ends inside
// a length word, and two databases read in turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/isam/isam_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"

namespace {

using namespace isamtest;

class IsamReadAhead : public IsamTest {
  protected:
    // The current record's first value, or "<n>" for a result n other than 1.
    static std::string firstValue(IsamDatabase* db, IsamIndex* index) {
        uint16_t length = 0;
        const int lengthResult = isamreclen(db, index, &length);
        if (lengthResult != 1) {
            return "<" + std::to_string(lengthResult) + ">";
        }
        std::vector<char> buffer(length + 1u);
        std::vector<char*> fields(static_cast<size_t>(db->fieldCount) + 1, nullptr);
        const int result = isamread(db, index, fields.data(), buffer.data(), length);
        if (result != 1) {
            return "<" + std::to_string(result) + ">";
        }
        return fields[0] != nullptr ? fields[0] : "<null>";
    }

    // Value i: its number and a tail whose length varies, so that records straddle window ends.
    static std::string valueOf(int i) { return "r" + std::to_string(i) + std::string((i * 37) % 150, 'x'); }
};

TEST_F(IsamReadAhead, WalksSeeEveryRecordAndEveryChangeMadeAheadOfThem) {
    const char* names[] = {"NAME", nullptr};
    IsamDatabase* db = isamcreate("db", 512, names);
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = isamindex(db, "Physical Index");
    ASSERT_EQ(isamaddindex(db, "BYNAME", names), 1);
    IsamIndex* byName = isamindex(db, "BYNAME");
    ASSERT_NE(byName, nullptr);
    constexpr int count = 1500; // about 130 KB: several windows
    for (int i = 0; i < count; ++i) {
        const std::string value = valueOf(i);
        const char* values[] = {value.c_str(), nullptr};
        ASSERT_EQ(isamadd(db, physical, values), 1);
    }
    // A walk in file order over several windows.
    std::vector<std::string> seen;
    std::vector<std::string> expected;
    for (int result = isamfirst(db, physical); result == 1; result = isamnext(db, physical)) {
        seen.push_back(firstValue(db, physical));
        ASSERT_EQ(isamerr, isamOk);
    }
    for (int j = 0; j < count; ++j) {
        expected.push_back(valueOf(j));
    }
    EXPECT_EQ(seen, expected);

    IsamDatabase* other = nullptr;
    {
        const char* otherNames[] = {"KEY", nullptr};
        other = isamcreate("other", 512, otherNames);
        ASSERT_NE(other, nullptr);
        IsamIndex* otherPhysical = isamindex(other, "Physical Index");
        for (int j = 0; j < 50; ++j) {
            const std::string value = "o" + std::to_string(j);
            const char* values[] = {value.c_str(), nullptr};
            ASSERT_EQ(isamadd(other, otherPhysical, values), 1);
        }
    }
    IsamIndex* otherPhysical = isamindex(other, "Physical Index");
    // Through the named index: read record j (the window now holds it and what follows), rewrite
    // record j + 1 in place, delete record j + 2, and read both back; the other database is read in
    // between, taking the window over.
    int otherResult = isamfirst(other, otherPhysical);
    const auto findAndRead = [&](const std::string& value) {
        const char* values[] = {value.c_str(), nullptr};
        return isamfind(db, byName, values) == 2 ? firstValue(db, byName) : "<not found>";
    };
    for (int j = 0; j + 3 < count; j += 10) {
        ASSERT_EQ(findAndRead(valueOf(j)), valueOf(j));
        std::string changed = valueOf(j + 1);
        changed[0] = 'u';
        const char* values[] = {changed.c_str(), nullptr};
        ASSERT_EQ(findAndRead(valueOf(j + 1)), valueOf(j + 1));
        ASSERT_EQ(isamupdate(db, byName, values), 1);
        if (otherResult == 1) {
            ASSERT_EQ(firstValue(other, otherPhysical), "o" + std::to_string(j / 10));
            otherResult = isamnext(other, otherPhysical);
        }
        ASSERT_EQ(findAndRead(changed), changed);
        ASSERT_EQ(findAndRead(valueOf(j + 2)), valueOf(j + 2));
        ASSERT_EQ(isamdelete(db, byName), 1);
        ASSERT_EQ(findAndRead(valueOf(j + 3)), valueOf(j + 3));
    }
    // A walk in file order sees every change.
    seen.clear();
    expected.clear();
    for (int result = isamfirst(db, physical); result == 1; result = isamnext(db, physical)) {
        seen.push_back(firstValue(db, physical));
    }
    for (int k = 0; k < count; ++k) {
        if (k % 10 == 2 && k + 1 < count) {
            continue; // deleted
        }
        std::string value = valueOf(k);
        if (k % 10 == 1 && k + 2 < count) {
            value[0] = 'u';
        }
        expected.push_back(value);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(isamclose(other), 1);
    EXPECT_EQ(isamclose(db), 1);
}

TEST_F(IsamReadAhead, TheEndOfTheFileInsideARecordOrALengthWordIsAFailedReadOrTheEnd) {
    struct Case {
        const char* name;
        std::string tail; // bytes after one good record
        std::vector<std::string> walk;
    };
    const std::vector<Case> cases{
        // A length word claims 300 bytes but 5 follow: the record cannot be read.
        {"body cut", std::string("\x2c\x01", 2) + "abcd" + std::string(1, '\0'), {"first", "<-1>"}},
        // One byte of a length word: the walk ends after the first record.
        {"word cut", std::string("\x05", 1), {"first"}},
        // The file ends right after the first record.
        {"clean end", "", {"first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseFixture fixture;
        fixture.fields = {"A"};
        fixture.blocks = {record({"first"})};
        fixture.write("db", {});
        // Append the tail to the data file.
        writeFile("db.db", readFile("db.db") + c.tail);
        IsamDatabase* db = isamopen("db");
        ASSERT_NE(db, nullptr);
        IsamIndex* physical = isamindex(db, "Physical Index");
        std::vector<std::string> seen;
        for (int result = isamfirst(db, physical); result == 1; result = isamnext(db, physical)) {
            seen.push_back(firstValue(db, physical));
            if (seen.back() == "<-1>") {
                EXPECT_EQ(isamerr, isamIoError);
                break;
            }
        }
        EXPECT_EQ(seen, c.walk);
        ASSERT_EQ(isamclose(db), 1);
    }
}

} // namespace

namespace {

using namespace isamtest;

// The size of the data file is kept between appends; a write that fails part-way leaves bytes of
// unknown extent, so the next append asks the system for the end again, as it always did.
TEST_F(IsamReadAhead, AnAppendAfterAWriteThatFailedPartWayGoesAtTheTrueEnd) {
    const char* names[] = {"NAME", nullptr};
    IsamDatabase* db = isamcreate("db", 512, names);
    ASSERT_NE(db, nullptr);
    IsamIndex* physical = isamindex(db, "Physical Index");
    const char* first[] = {"first", nullptr};
    ASSERT_EQ(isamadd(db, physical, first), 1);
    const auto size = static_cast<rlim_t>(std::filesystem::file_size("DB.DB"));
    const std::string longValue(100, 'v');
    const char* cut[] = {longValue.c_str(), nullptr};
    {
        FileSizeLimit limit(size + 3);
        EXPECT_EQ(isamadd(db, physical, cut), -1);
        EXPECT_EQ(isamerr, isamIoError);
    }
    ASSERT_EQ(std::filesystem::file_size("DB.DB"), size + 3);
    const char* last[] = {"last", nullptr};
    ASSERT_EQ(isamadd(db, physical, last), 1);
    // "last" and its NUL after a length word, right after the 3 bytes the failed write left.
    EXPECT_EQ(std::filesystem::file_size("DB.DB"), size + 3 + 2 + 5);
    ASSERT_EQ(isamclose(db), 1);
}

} // namespace
