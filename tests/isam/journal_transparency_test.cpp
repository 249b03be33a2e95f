// The rollback journal is invisible to the engine: the same changes made inside a committed
// transaction (with a small overlay, so that held pages are written back many times on the way) and
// without one give the same bytes in both files of the database, and a rolled back one gives the
// files back as they were.
#include "platform/journal.h"

#include "tests/support/database_builder.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::vector<std::string> fields{"NAME", "DATA", "MORE"};

// A value whose length depends on the number, so that updates grow, shrink or keep records.
std::string valueOf(int number, int round) {
    return std::string(static_cast<size_t>((number * 7 + round * 13) % 90),
                       static_cast<char>('a' + number % 26));
}

void makeDatabase() {
    std::vector<tooltest::RecordValues> records;
    for (int i = 0; i < 600; ++i) {
        records.push_back({"N" + std::to_string(10000 + i), valueOf(i, 0), std::to_string(i)});
    }
    tooltest::createDatabase("DATA", fields, {{"byname", {"NAME"}}, {"bydata", {"DATA", "NAME"}}}, records);
    isamcloseall();
}

// Walks "byname": rewrites each record with a value of another length, deletes every seventh, then
// adds new records; reads every record on the way, so that reads meet held pages.
void changeDatabase() {
    tooltest::startEngine();
    IsamDatabase* database = isamopen("DATA");
    ASSERT_NE(database, nullptr);
    IsamIndex* index = isamindex(database, "byname");
    ASSERT_NE(index, nullptr);
    std::set<std::string> done;
    int number = 0;
    for (int result = isamfirst(database, index); result == 1;) {
        uint16_t length = 0;
        if (isamreclen(database, index, &length) != 1) {
            break;
        }
        std::vector<char> buffer(length);
        std::vector<char*> values(fields.size() + 1, nullptr);
        ASSERT_EQ(isamread(database, index, values.data(), buffer.data(), length), 1);
        const std::string name = values[0];
        if (!done.insert(name).second) {
            result = isamnext(database, index);
            continue;
        }
        ++number;
        if (number % 7 == 0) {
            ASSERT_EQ(isamdelete(database, index), 1);
        } else {
            const std::string data = valueOf(number, 1);
            const char* updated[] = {values[0], data.c_str(), values[2], nullptr};
            ASSERT_EQ(isamupdate(database, index, updated), 1);
        }
    }
    for (int i = 0; i < 80; ++i) {
        const std::string name = "M" + std::to_string(i);
        const std::string data = valueOf(i, 2);
        const char* added[] = {name.c_str(), data.c_str(), "new", nullptr};
        ASSERT_EQ(isamadd(database, nullptr, added), 1);
    }
    ASSERT_EQ(isamcloseall(), 1);
}

std::pair<std::string, std::string> databaseFiles() {
    return {readFile("DATA.DB"), readFile("DATA.IDX")};
}

TEST(JournalTransparency, SameChangesGiveTheSameBytes) {
    std::pair<std::string, std::string> plain;
    {
        TempDir dir{TempDir::enter};
        makeDatabase();
        changeDatabase();
        plain = databaseFiles();
        EXPECT_EQ(tooltest::verifyDatabase("DATA"), "");
        isamcloseall();
    }
    TempDir dir{TempDir::enter};
    makeDatabase();
    const auto before = databaseFiles();
    ASSERT_EQ(journalBegin("korvo.jnl", 4 * journalPageSize), 1);
    changeDatabase();
    ASSERT_EQ(journalCommit(), 1);
    EXPECT_GT(journalStatistics().checkpoints, 5u);
    EXPECT_EQ(databaseFiles(), plain);
    EXPECT_FALSE(std::filesystem::exists("korvo.jnl"));

    std::filesystem::remove("DATA.DB");
    std::filesystem::remove("DATA.IDX");
    writeFile("DATA.DB", before.first);
    writeFile("DATA.IDX", before.second);
    ASSERT_EQ(journalBegin("korvo.jnl", 4 * journalPageSize), 1);
    changeDatabase();
    ASSERT_EQ(journalRollback(), 1);
    EXPECT_EQ(databaseFiles(), before);
    EXPECT_FALSE(std::filesystem::exists("korvo.jnl"));
}

} // namespace
