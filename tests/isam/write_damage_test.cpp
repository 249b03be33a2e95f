// The database verifier on damaged databases, and changes to databases whose index file no longer
// matches the data file: each problem is reported, nothing crashes, and no change overwrites a record
// on the word of a wrong free-space entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;
using namespace std::string_literals;

class IsamVerify : public IsamTest {
  protected:
    // K, V; records a, b and c with a free block of 6 between a and b; index byk over K (tag 1).
    static DatabaseFixture fixture() {
        DatabaseFixture f;
        f.fields = {"K", "V"};
        f.blocks = {record({"a", "1"}), freeBlock(6), record({"b", "2"}), record({"c", "3"})};
        f.indexes = {{"byk", 1, {0}}};
        return f;
    }

    static std::string addressKey(uint32_t a) {
        return {'\xFE', static_cast<char>(a >> 24), static_cast<char>((a >> 16) & 0xFF),
                static_cast<char>((a >> 8) & 0xFF), static_cast<char>(a & 0xFF)};
    }
};

TEST_F(IsamVerify, ReportsTheFirstProblem) {
    const std::vector<uint32_t> at = fixture().addresses();
    TreeLayout layout;
    struct Case {
        const char* name;
        std::vector<FixtureEntry> extra;           // entries added to the index file
        std::function<void()> patch;               // changes to the files once written
        std::function<void(IsamDatabase*)> change; // changes to the open database
        std::string problem;                       // the start of the report; empty = sound
    } cases[] = {
        {"sound", {}, nullptr, nullptr, ""},
        {"an entry of no record", {{"\x01zz\0"s, 999}}, nullptr, nullptr, "index byk holds an entry"},
        {"a key that is not the record's",
         {},
         [&] { writeBytes("db.db", at[0] + 2, {'q'}); },
         nullptr,
         "index byk lacks the entry"},
        {"a free-size entry of no block", {{"\xFF\x00\x04"s, at[2]}}, nullptr, nullptr, "free-size entry"},
        {"a free-address entry of no block",
         {{addressKey(at[2]), 4}},
         nullptr,
         nullptr,
         "free-address entry"},
        {"entries of no index", {{"\x05x\0"s, at[0]}}, nullptr, nullptr, "entries with tag 5"},
        {"a record without its entry",
         {},
         [&] {
             // The free block becomes a live record "zz", "9" with one byte of slack; the index file
             // does not know it.
             writeBytes("db.db", at[1], {6, 0, 'z', 'z', 0, '9', 0, 0});
         },
         nullptr,
         "index byk lacks the entry of the record"},
        {"an entry of no record before a free-size entry of no block",
         {{"\x01zz\0"s, 999}, {"\xFF\x00\x04"s, at[2]}},
         nullptr,
         nullptr,
         "index byk holds an entry"},
        {"a block past the end",
         {},
         [&] {
             writeBytes("db.db", at[3], {0x40, 0});
         },
         nullptr,
         "block runs past"},
        {"a length word of 0",
         {},
         [&] {
             writeBytes("db.db", at[3], {0, 0});
         },
         nullptr,
         "length word 0"},
        {"a length word cut off",
         {},
         [&] { writeBytes("db.db", at[3] + 6, {9}); },
         nullptr,
         "length word cut"},
        {"a catalog entry of no open index",
         {},
         nullptr,
         [](IsamDatabase* db) { db->indexes->name = "other"; },
         "catalog entry of"},
        {"a damaged node",
         {},
         [&] {
             // The count of the last leaf, which opening the database does not read.
             writeBytes("db.idx", layout.leaves().back() * layout.blockSize + 12, {0x7F, 0x7F});
         },
         nullptr,
         "index file block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseFixture f = fixture();
        f.extra = c.extra;
        layout = f.write("db");
        if (c.patch) {
            c.patch();
        }
        IsamDatabase* db = isamopen("db");
        ASSERT_NE(db, nullptr);
        if (c.change) {
            c.change(db);
        }
        isamerr = 77;
        cbterr = 78;
        const IsamVerifyResult result = isamverify(db);
        EXPECT_EQ(result.ok, c.problem.empty()) << result.problem;
        EXPECT_EQ(result.problem.substr(0, c.problem.size()), c.problem);
        EXPECT_EQ(isamerr, 77);
        EXPECT_EQ(cbterr, 78);
        if (c.change) {
            db->indexes->name = "byk";
        }
        ASSERT_EQ(isamcloseall(), 1);
    }
    EXPECT_FALSE(isamverify(nullptr).ok);
}

// A free-space entry that claims a live record is refused before anything is written: as the largest
// free block for a new record, as the free neighbour of a deleted one, and for the deleted one itself.
TEST_F(IsamVerify, ChangesRefuseFreeSpaceEntriesThatDoNotMatchTheDataFile) {
    DatabaseFixture f = fixture();
    const std::vector<uint32_t> at = f.addresses();
    f.extra = {{"\xFF\x10\x00"s, at[3]}, {addressKey(at[3]), 4}};
    f.write("db");
    IsamDatabase* db = isamopen("db");
    ASSERT_NE(db, nullptr);
    const std::string data = readFile("db.db");

    const Values row({"d", "4"});
    EXPECT_EQ(isamadd(db, nullptr, row.data()), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    const char* b[] = {"b", nullptr};
    IsamIndex* byk = isamindex(db, "byk");
    ASSERT_EQ(isamfind(db, byk, b), 2);
    EXPECT_EQ(isamdelete(db, byk), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    const char* c[] = {"c", nullptr};
    ASSERT_EQ(isamfind(db, byk, c), 2);
    EXPECT_EQ(isamdelete(db, byk), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    EXPECT_EQ(readFile("db.db"), data);
}

// A database without its index file has the "Physical Index" alone: records are appended, and a
// record cannot be freed, so deleting fails before anything is written and a record that moves
// leaves a free block behind it rather than a second copy of itself.
TEST_F(IsamVerify, WithoutTheIndexFileNothingIsLostOrDoubled) {
    DatabaseFixture f;
    f.fields = {"K", "V"};
    f.blocks = {record({"a", "1"}), record({"b", "22222"})};
    const std::vector<uint32_t> at = f.addresses();
    f.writeData("db.db");
    IsamDatabase* db = isamopen("db");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamerr, isamCorrupted);
    IsamIndex* physical = physicalOf(db);
    const std::string data = readFile("db.db");
    ASSERT_EQ(isamfirst(db, physical), 1);
    EXPECT_EQ(isamdelete(db, physical), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    EXPECT_EQ(readFile("db.db"), data);

    const Values longer({"a", "longer than before"});
    EXPECT_EQ(isamupdate(db, physical, longer.data()), 1);
    ASSERT_TRUE(seekPhysical(db, at[1]));
    const Values shorter({"b", ""});
    EXPECT_EQ(isamupdate(db, physical, shorter.data()), -1);
    EXPECT_EQ(isamerr, isamCbtError);
    EXPECT_EQ(blocksOf("db.db"),
              (std::vector<BlockInfo>{{at[0], -4}, {at[1], 3}, {at[1] + 5, -3}, {at[1] + 10, 21}}));
    std::vector<std::string> keys;
    for (int result = isamfirst(db, physical); result == 1; result = isamnext(db, physical)) {
        keys.push_back(currentValues(db, physical).front());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(sound(db));
}

// A data file of several megabytes is read in pieces: records that straddle the end of a piece are
// read whole, and a problem far into the file is reported at its own address.
TEST_F(IsamVerify, ChecksADataFileLargerThanItsReadPieces) {
    const char* fields[] = {"K", "V", nullptr};
    IsamDatabase* db = isamcreate("db", 0, fields);
    ASSERT_NE(db, nullptr);
    const char* key[] = {"K", nullptr};
    ASSERT_EQ(isamaddindex(db, "byk", key), 1);
    std::mt19937 random(7);
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 900; ++i) {
        // Bodies of 8 bytes up to almost the longest a record may have.
        const size_t length = i % 50 == 0 ? 32000 : std::uniform_int_distribution<size_t>(0, 6000)(random);
        addresses.push_back(addRecord(db, {"k" + std::to_string(i), std::string(length, 'v')}));
        ASSERT_NE(addresses.back(), 0u);
    }
    ASSERT_EQ(isamclose(db), 1);
    ASSERT_GT(readFile("DB.DB").size(), 3u << 20);

    db = isamopen("db");
    ASSERT_NE(db, nullptr);
    const IsamVerifyResult sound = isamverify(db);
    EXPECT_TRUE(sound.ok) << sound.address << ": " << sound.problem;
    ASSERT_EQ(isamclose(db), 1);

    // The key of the last record changes its first letter: it no longer matches its entry.
    writeBytes("DB.DB", addresses.back() + 2, {'q'});
    db = isamopen("db");
    ASSERT_NE(db, nullptr);
    const IsamVerifyResult damaged = isamverify(db);
    EXPECT_FALSE(damaged.ok);
    EXPECT_EQ(damaged.problem, "index byk lacks the entry of the record, or holds a wrong one");
    ASSERT_EQ(isamclose(db), 1);

    // A length word of 0 near the end stops the walk there.
    writeBytes("DB.DB", addresses[880], {0, 0});
    db = isamopen("db");
    ASSERT_NE(db, nullptr);
    const IsamVerifyResult cut = isamverify(db);
    EXPECT_EQ(cut.problem, "length word 0");
    EXPECT_EQ(cut.address, addresses[880]);
    ASSERT_EQ(isamclose(db), 1);
}

// Random bytes of a database changed: the verifier reports the damage or the database still works,
// no call crashes, and a change that succeeds on a database the verifier finds sound leaves it sound.
TEST_F(IsamVerify, RandomDamageIsReportedOrHarmless) {
    for (unsigned seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto below = [&](size_t bound) {
            return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
        };
        const char* fields[] = {"K", "V", nullptr};
        IsamDatabase* db = isamcreate("db", 0, fields);
        ASSERT_NE(db, nullptr);
        const char* key[] = {"K", nullptr};
        ASSERT_EQ(isamaddindex(db, "byk", key), 1);
        for (int i = 0; i < 30; ++i) {
            ASSERT_NE(addRecord(db, {std::string(1 + below(3), static_cast<char>('a' + below(4))),
                                     std::string(below(60), 'v')}),
                      0u);
        }
        IsamIndex* physical = physicalOf(db);
        for (int r = isamfirst(db, physical); r == 1;) {
            r = below(3) == 0 ? isamdelete(db, physical) : isamnext(db, physical);
        }
        ASSERT_EQ(isamclose(db), 1);

        for (size_t flips = 1 + below(3); flips > 0; --flips) {
            const std::string name = below(2) == 0 ? "DB.DB" : "DB.IDX";
            std::string bytes = readFile(name);
            bytes[below(bytes.size())] ^= static_cast<char>(1u << below(8));
            writeFile(name, bytes);
        }
        db = isamopen("db");
        if (db == nullptr) {
            continue;
        }
        bool sound = isamverify(db).ok;
        for (int step = 0; step < 12; ++step) {
            IsamIndex* index = below(2) == 0 ? physicalOf(db) : isamindex(db, "byk");
            if (index == nullptr) {
                break;
            }
            int result = isamfirst(db, index);
            for (size_t skip = below(20); skip > 0 && result == 1; --skip) {
                result = isamnext(db, index);
            }
            const Values values(
                {std::string(1, static_cast<char>('a' + below(4))), std::string(below(80), 'w')});
            switch (below(3)) {
            case 0:
                result = isamadd(db, index, values.data());
                break;
            case 1:
                result = isamupdate(db, index, values.data());
                break;
            default:
                result = isamdelete(db, index);
                break;
            }
            const IsamVerifyResult after = isamverify(db);
            if (sound && result == 1) {
                EXPECT_TRUE(after.ok) << "step " << step << " at " << after.address << ": " << after.problem;
            }
            sound = after.ok;
        }
        isamcloseall(); // a damaged index file may fail its last flush; everything is released anyway
        std::filesystem::remove("DB.DB");
        std::filesystem::remove("DB.IDX");
    }
}

} // namespace
