// Runs of adds, updates and deletes against a model of the records (address -> values), with the
// database verifier after every step; and the key order that all handles of an index file share,
// under free blocks whose size bytes are letters of both cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/isam/write_support.h"

namespace {

using namespace isamtest;

using Record = std::vector<std::string>;

// The index keys as the tree orders them: letters folded, bytes unsigned, a proper prefix first.
std::string folded(const std::string& key) {
    std::string out = key;
    for (char& c : out) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// A database "db" under test with a model of its records.
class Modelled {
  public:
    Modelled(const std::vector<std::string>& fields, const std::vector<std::vector<std::string>>& indexes) {
        std::vector<const char*> names;
        for (const std::string& field : fields) {
            names.push_back(field.c_str());
        }
        names.push_back(nullptr);
        db_ = isamcreate("db", 0, names.data());
        EXPECT_NE(db_, nullptr);
        for (size_t i = 0; i < indexes.size(); ++i) {
            std::vector<const char*> keyFields;
            std::vector<int> numbers;
            for (const std::string& field : indexes[i]) {
                keyFields.push_back(field.c_str());
                numbers.push_back(
                    static_cast<int>(std::find(fields.begin(), fields.end(), field) - fields.begin()));
            }
            keyFields.push_back(nullptr);
            const std::string name = "i" + std::to_string(i);
            EXPECT_EQ(isamaddindex(db_, name.c_str(), keyFields.data()), 1);
            indexFields_.emplace_back(name, numbers);
        }
    }

    IsamDatabase* db() const { return db_; }
    const std::map<uint32_t, Record>& records() const { return records_; }
    size_t indexCount() const { return indexFields_.size(); }
    IsamIndex* index(size_t i) const { return isamindex(db_, indexFields_[i].first.c_str()); }

    // The addresses of the index's records in its order: key fields folded, then address.
    std::vector<uint32_t> order(size_t i) const {
        std::vector<std::pair<std::string, uint32_t>> keyed;
        for (const auto& [address, values] : records_) {
            std::string key;
            for (const int field : indexFields_[i].second) {
                key += folded(values[static_cast<size_t>(field)]) + '\0';
            }
            keyed.emplace_back(key, address);
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<uint32_t> addresses;
        for (const auto& entry : keyed) {
            addresses.push_back(entry.second);
        }
        return addresses;
    }

    // The address that follows the record at address in the index's order; 0 when it is the last.
    uint32_t follower(size_t i, uint32_t address) const {
        const std::vector<uint32_t> addresses = order(i);
        const auto at = std::find(addresses.begin(), addresses.end(), address);
        return at + 1 < addresses.end() ? *(at + 1) : 0;
    }

    // Adds a record through the index (null: none) and records it in the model.
    void add(const Record& values, IsamIndex* through) {
        const Values table(values);
        ASSERT_EQ(isamadd(db_, through, table.data()), 1) << isamerr;
        uint32_t address = 0;
        if (through == nullptr || through->tag == 0) {
            IsamIndex* physical = physicalOf(db_);
            if (through == nullptr) {
                // The new record is the last block of the file or a reused free block: find it.
                for (int r = isamfirst(db_, physical); r == 1; r = isamnext(db_, physical)) {
                    if (records_.count(physical->currentAddress) == 0) {
                        address = physical->currentAddress;
                    }
                }
            } else {
                address = physical->currentAddress;
            }
        } else {
            ASSERT_EQ(through->cursorState, isamOnRecord);
            ASSERT_EQ(cbtdata(through->handle, &address), 1);
        }
        ASSERT_EQ(records_.count(address), 0u);
        records_[address] = values;
    }

    // Puts index i (the "Physical Index" for i = indexCount) on the record at address.
    IsamIndex* position(size_t i, uint32_t address) {
        if (i == indexFields_.size()) {
            EXPECT_TRUE(seekPhysical(db_, address));
            return physicalOf(db_);
        }
        IsamIndex* index = this->index(i);
        std::vector<const char*> key;
        for (const int field : indexFields_[i].second) {
            key.push_back(records_.at(address)[static_cast<size_t>(field)].c_str());
        }
        key.push_back(nullptr);
        EXPECT_EQ(isamfind(db_, index, key.data()), 2);
        for (uint32_t at = 0; cbtdata(index->handle, &at) == 1 && at != address;) {
            EXPECT_EQ(isamnext(db_, index), 1);
        }
        return index;
    }

    // Where an index's cursor is: the record's address, 0 past the end, or -1 (as unsigned) when the
    // cursor is inconsistent.
    uint32_t cursor(IsamIndex* index) const {
        if (index->cursorState == isamAfterLast) {
            return 0;
        }
        if (index->tag == 0) {
            return index->currentAddress;
        }
        uint32_t at = 0;
        return cbtdata(index->handle, &at) == 1 ? at : UINT32_MAX;
    }

    void update(size_t i, uint32_t address, const Record& values) {
        const uint32_t expectedCursor = i == indexFields_.size() ? 0 : follower(i, address);
        IsamIndex* index = position(i, address);
        const Values table(values);
        ASSERT_EQ(isamupdate(db_, index, table.data()), 1) << isamerr;
        records_.erase(address);
        const uint32_t moved = physicalOf(db_)->currentAddress;
        ASSERT_EQ(records_.count(moved), 0u);
        records_[moved] = values;
        if (i < indexFields_.size()) {
            EXPECT_EQ(cursor(index), expectedCursor);
        }
    }

    void remove(size_t i, uint32_t address) {
        uint32_t expectedCursor = 0;
        if (i < indexFields_.size()) {
            expectedCursor = follower(i, address);
        } else {
            const auto next = records_.upper_bound(address);
            expectedCursor = next == records_.end() ? 0 : next->first;
        }
        IsamIndex* index = position(i, address);
        ASSERT_EQ(isamdelete(db_, index), 1) << isamerr;
        records_.erase(address);
        EXPECT_EQ(cursor(index), expectedCursor);
    }

    // The database holds exactly the model: the verifier finds it sound, the physical walk meets the
    // model's records, and every index walks them in the model's order.
    void check() const {
        ASSERT_TRUE(sound(db_));
        IsamIndex* physical = physicalOf(db_);
        std::map<uint32_t, Record> found;
        for (int r = isamfirst(db_, physical); r == 1; r = isamnext(db_, physical)) {
            found[physical->currentAddress] = currentValues(db_, physical);
        }
        ASSERT_EQ(found, records_);
        for (size_t i = 0; i < indexFields_.size(); ++i) {
            IsamIndex* index = this->index(i);
            std::vector<uint32_t> walked;
            for (int r = isamfirst(db_, index); r == 1; r = isamnext(db_, index)) {
                walked.push_back(cursor(index));
            }
            ASSERT_EQ(walked, order(i)) << "index " << i;
        }
    }

    // Closes and opens the database again, keeping the model.
    void reopen() {
        ASSERT_EQ(isamclose(db_), 1);
        db_ = isamopen("db");
        ASSERT_NE(db_, nullptr);
        ASSERT_EQ(isamerr, isamOk);
    }

  private:
    IsamDatabase* db_ = nullptr;
    std::vector<std::pair<std::string, std::vector<int>>> indexFields_;
    std::map<uint32_t, Record> records_;
};

class IsamRandom : public IsamTest {};

std::string randomText(std::mt19937& random, size_t maxLength) {
    static const std::string letters = "aAbBzZ09 -";
    std::string text(std::uniform_int_distribution<size_t>(0, maxLength)(random), ' ');
    for (char& c : text) {
        c = letters[std::uniform_int_distribution<size_t>(0, letters.size() - 1)(random)];
    }
    return text;
}

// Values with many equal keys (A and C come from small sets, letter case mixed) and sizes that vary
// widely (B), so that records grow, shrink, reuse and split free blocks.
Record randomRecord(std::mt19937& random) {
    static const std::vector<std::string> firsts = {"x", "X", "y", "Yy", "yY", ""};
    static const std::vector<std::string> thirds = {"k", "K", "kk"};
    auto pick = [&](const std::vector<std::string>& set) {
        return set[std::uniform_int_distribution<size_t>(0, set.size() - 1)(random)];
    };
    const size_t longest = std::uniform_int_distribution<int>(0, 9)(random) == 0 ? 400 : 40;
    return {pick(firsts), randomText(random, longest), pick(thirds)};
}

TEST_F(IsamRandom, ChangesKeepTheDatabaseEqualToItsModel) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Modelled model({"A", "B", "C"}, {{"A"}, {"B", "A"}, {"C", "A"}, {"A"}});
        ASSERT_NE(model.db(), nullptr);
        for (int step = 0; step < 120; ++step) {
            SCOPED_TRACE(step);
            const int operation = std::uniform_int_distribution<int>(0, 9)(random);
            // Index number indexCount() stands for the "Physical Index".
            const size_t through = std::uniform_int_distribution<size_t>(0, model.indexCount())(random);
            const auto& records = model.records();
            uint32_t victim = 0;
            if (!records.empty()) {
                auto at = records.begin();
                std::advance(at, std::uniform_int_distribution<size_t>(0, records.size() - 1)(random));
                victim = at->first;
            }
            if (operation < 4 || victim == 0) {
                const bool none = std::uniform_int_distribution<int>(0, 3)(random) == 0;
                IsamIndex* index =
                    through == model.indexCount() ? physicalOf(model.db()) : model.index(through);
                model.add(randomRecord(random), none ? nullptr : index);
            } else if (operation < 7) {
                model.update(through, victim, randomRecord(random));
            } else {
                model.remove(through, victim);
            }
            model.check();
            if (HasFatalFailure()) {
                return;
            }
        }
        model.reopen();
        model.check();

        // The copy in the order of one index holds the same records, packed, and is sound.
        ASSERT_EQ(isamcopy("db", "copy", "i1", 0), -1); // the source is open
        ASSERT_EQ(isamclose(model.db()), 1);
        ASSERT_EQ(isamcopy("db", "copy", "i1", 0), 1);
        IsamDatabase* copy = isamopen("copy");
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(sound(copy));
        std::vector<Record> expected;
        for (const uint32_t address : model.order(1)) {
            expected.push_back(model.records().at(address));
        }
        std::vector<Record> copied;
        IsamIndex* physical = physicalOf(copy);
        for (int r = isamfirst(copy, physical); r == 1; r = isamnext(copy, physical)) {
            copied.push_back(currentValues(copy, physical));
        }
        EXPECT_EQ(copied, expected);
        ASSERT_EQ(isamcloseall(), 1);
    }
}

// Free blocks of 65 and 97 bytes have free-size keys FF 00 41 and FF 00 61, equal when letters are
// folded; the index keys in both letter cases must still be equal. Every handle of the index file
// orders both kinds alike, or a search through one handle misses entries another put in.
TEST_F(IsamRandom, FreeSizesThatLookLikeLettersKeepTheirOrder) {
    Modelled model({"K", "V"}, {{"K"}});
    ASSERT_NE(model.db(), nullptr);
    auto sized = [](const std::string& key, size_t body) {
        return Record{key, std::string(body - key.size() - 2, 'v')};
    };
    for (const Record& values :
         {sized("apple", 20), sized("APPLE", 65), sized("Banana", 20), sized("banana", 97),
          sized("cherry", 20), sized("CHERRY", 65), sized("date", 20)}) {
        model.add(values, physicalOf(model.db()));
    }
    const std::vector<uint32_t> at = [&] {
        std::vector<uint32_t> addresses;
        for (const auto& entry : model.records()) {
            addresses.push_back(entry.first);
        }
        return addresses;
    }();
    model.remove(1, at[1]);
    model.remove(0, at[3]);
    model.remove(1, at[5]);
    model.check();
    const std::vector<int16_t> sizes = [] {
        std::vector<int16_t> lengths;
        for (const BlockInfo& block : blocksOf("DB.DB")) {
            lengths.push_back(block.length);
        }
        return lengths;
    }();
    EXPECT_EQ(sizes, (std::vector<int16_t>{20, -65, 20, -97, 20, -65, 20}));

    std::mt19937 random(7);
    const std::vector<std::string> keys = {"apple", "APPLE", "Apple", "banana", "BANANA", "cherry"};
    for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE(step);
        const auto& records = model.records();
        if (step % 3 != 2 || records.empty()) {
            const std::string key = keys[std::uniform_int_distribution<size_t>(0, keys.size() - 1)(random)];
            const size_t body = std::uniform_int_distribution<size_t>(key.size() + 2, 100)(random);
            model.add(sized(key, body), step % 2 == 0 ? model.index(0) : nullptr);
        } else {
            auto victim = records.begin();
            std::advance(victim, std::uniform_int_distribution<size_t>(0, records.size() - 1)(random));
            model.remove(step % 2, victim->first);
        }
        model.check();
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
