// Randomized runs of insertions, deletions and replacements through several handles on one file,
// checked after every step against a model: the tree verifier, every entry reachable by cbtfindentry
// and its key by cbtfind, and every handle's cursor on the entry the model expects. At the end the
// file is closed, reopened and walked. KORVO_CBT_SEEDS=n runs n seeds per block size instead of the
// default few.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"

namespace {

struct Entry {
    std::string key;
    uint32_t data;
};

// The tree's order: the handle's comparison on the keys, then the data as signed 32-bit integers.
int entryOrder(const Entry& a, const Entry& b) {
    const int16_t order =
        cbtdefaultcompare(keyBytes(a.key), keyLength(a.key), keyBytes(b.key), keyLength(b.key));
    if (order != 0) {
        return order;
    }
    const auto da = static_cast<int32_t>(a.data);
    const auto db = static_cast<int32_t>(b.data);
    return da < db ? -1 : (da > db ? 1 : 0);
}

bool keysEqual(const std::string& a, const std::string& b) {
    return cbtdefaultcompare(keyBytes(a), keyLength(a), keyBytes(b), keyLength(b)) == 0;
}

// A sorted multiset of entries with the cursors the model expects.
class Model {
  public:
    size_t size() const { return entries_.size(); }
    const Entry& at(size_t i) const { return entries_[i]; }

    // Index of the first entry not less than e.
    size_t lowerBound(const Entry& e) const {
        return static_cast<size_t>(
            std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const Entry& x) { return entryOrder(x, e) < 0; }) -
            entries_.begin());
    }
    bool contains(const Entry& e) const {
        const size_t i = lowerBound(e);
        return i < entries_.size() && entryOrder(entries_[i], e) == 0;
    }
    bool hasKey(const std::string& key) const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry& x) { return keysEqual(x.key, key); });
    }
    void insert(const Entry& e) { entries_.insert(entries_.begin() + static_cast<long>(lowerBound(e)), e); }
    void erase(const Entry& e) { entries_.erase(entries_.begin() + static_cast<long>(lowerBound(e))); }

  private:
    std::vector<Entry> entries_;
};

// What a cursor rests on: nothing (state -2 or -3) or an entry.
struct Cursor {
    int state = -2;
    Entry entry;
};

struct RunConfig {
    uint16_t blockSize;
    uint32_t seed;
    int steps;
    int handles;
};

std::string describe(const RunConfig& config) {
    std::ostringstream out;
    out << "block size " << config.blockSize << ", seed " << config.seed;
    return out.str();
}

class ModelRun {
  public:
    ModelRun(const RunConfig& config, const std::string& path)
        : config_(config), path_(path), random_(config.seed) {}

    void execute() {
        CbtHandle* first = cbtcreate(path_.c_str(), nullptr, static_cast<int16_t>(config_.blockSize));
        ASSERT_NE(first, nullptr);
        handles_.push_back(first);
        for (int i = 1; i < config_.handles; ++i) {
            handles_.push_back(cbtopen(path_.c_str(), nullptr));
            ASSERT_NE(handles_.back(), nullptr);
        }
        cursors_.assign(handles_.size(), Cursor{});
        // A handle of its own for the reachability checks, which move its cursor.
        prober_ = cbtopen(path_.c_str(), nullptr);
        ASSERT_NE(prober_, nullptr);

        for (step_ = 0; step_ < config_.steps; ++step_) {
            ASSERT_NO_FATAL_FAILURE(oneStep());
            ASSERT_NO_FATAL_FAILURE(check());
        }
        ASSERT_NO_FATAL_FAILURE(reopenAndWalk());
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    uint16_t limit() const { return static_cast<uint16_t>(config_.blockSize - 29); }

    std::string randomKey() {
        static const char letters[] = "aAbBcC";
        int length = 0;
        // Runs with odd seeds mix in many long keys up to the limit, the others few, so that their
        // nodes hold many entries.
        const int kind = pick(0, config_.seed % 2 == 1 ? 19 : 199);
        if (kind == 0) {
            length = limit();
        } else if (kind < 3) {
            length = pick(0, limit());
        } else {
            length = pick(0, std::min<int>(limit(), 4));
        }
        std::string key(static_cast<size_t>(length), 'a');
        for (char& c : key) {
            c = letters[pick(0, 5)];
        }
        return key;
    }
    uint32_t randomData() { return static_cast<uint32_t>(pick(-40, 40)); }
    Entry randomEntry() {
        // Often an existing key with other data, so that runs of equal keys build up.
        if (model_.size() > 0 && pick(0, 2) == 0) {
            return {model_.at(static_cast<size_t>(pick(0, static_cast<int>(model_.size()) - 1))).key,
                    randomData()};
        }
        return {randomKey(), randomData()};
    }
    const Entry& existing() {
        return model_.at(static_cast<size_t>(pick(0, static_cast<int>(model_.size()) - 1)));
    }

    // The entry after e in the model, for a cursor whose entry goes away.
    Cursor follower(const Entry& e) const {
        const size_t i = model_.lowerBound(e) + 1;
        if (i >= model_.size()) {
            return Cursor{-3, {}};
        }
        return Cursor{1, model_.at(i)};
    }

    void oneStep() {
        const int which = pick(0, static_cast<int>(handles_.size()) - 1);
        CbtHandle* handle = handles_[static_cast<size_t>(which)];
        const int action = pick(0, 99);
        const int shrinking = (step_ / 100) % 2; // alternate phases of growth and shrinkage
        if (action < 8) {
            moveCursor(which);
        } else if (action < (shrinking ? 28 : 75)) {
            insertOne(handle);
        } else if (action < 85) {
            if (model_.size() > 0) {
                deleteOne(handle);
            } else {
                missingDelete(handle);
            }
        } else if (action < 97) {
            if (model_.size() > 0) {
                replaceOne(which);
            }
        } else {
            refusedInsert(handle);
        }
    }

    void insertOne(CbtHandle* handle) {
        const Entry e = randomEntry();
        const int16_t flag = static_cast<int16_t>(pick(0, 3) == 0 ? 0 : 1);
        const int result = cbtinsert(handle, keyBytes(e.key), keyLength(e.key), e.data, flag);
        if (model_.contains(e)) {
            ASSERT_EQ(result, -1) << describe(config_) << " step " << step_;
            ASSERT_EQ(cbterr, 18);
            return;
        }
        if (flag == 0 && model_.hasKey(e.key)) {
            // Refused when the equal key is next to the insertion point in the same leaf only.
            if (result == -1) {
                ASSERT_EQ(cbterr, 17);
                return;
            }
        }
        ASSERT_EQ(result, 1) << describe(config_) << " step " << step_ << " cbterr " << cbterr << " where "
                             << cbtwhere;
        model_.insert(e);
    }

    void refusedInsert(CbtHandle* handle) {
        const std::string key(static_cast<size_t>(limit()) + 1, 'z');
        cbterr = 0;
        ASSERT_EQ(cbtinsert(handle, keyBytes(key), keyLength(key), 1, 1), -1);
        ASSERT_EQ(cbterr, 0);
    }

    void deleteOne(CbtHandle* handle) {
        const Entry e = existing();
        for (size_t i = 0; i < cursors_.size(); ++i) {
            if (cursors_[i].state == 1 && entryOrder(cursors_[i].entry, e) == 0) {
                cursors_[i] = follower(e);
            }
        }
        ASSERT_EQ(cbtdelete(handle, keyBytes(e.key), keyLength(e.key), e.data), 1)
            << describe(config_) << " step " << step_ << " cbterr " << cbterr << " where " << cbtwhere;
        model_.erase(e);
    }

    void missingDelete(CbtHandle* handle) {
        const Entry e = randomEntry();
        const int result = cbtdelete(handle, keyBytes(e.key), keyLength(e.key), e.data);
        ASSERT_EQ(result, -1);
        ASSERT_EQ(cbterr, model_.size() == 0 ? 19 : 21);
    }

    void replaceOne(int which) {
        CbtHandle* handle = handles_[static_cast<size_t>(which)];
        const Entry old = existing();
        Entry replacement;
        switch (pick(0, 3)) {
        case 0: // same key, other data: mostly the same leaf
            replacement = {old.key, randomData()};
            break;
        case 1: // the same entry under the comparison
            replacement = old;
            break;
        default:
            replacement = randomEntry();
            break;
        }
        const int result =
            cbtreplace(handle, keyBytes(old.key), keyLength(old.key), old.data, keyBytes(replacement.key),
                       keyLength(replacement.key), replacement.data, 1);
        if (entryOrder(old, replacement) == 0) {
            ASSERT_EQ(result, 1);
            Cursor& own = cursors_[static_cast<size_t>(which)];
            if (own.state == 1 && entryOrder(own.entry, old) == 0) {
                own = follower(old);
            }
            return;
        }
        if (model_.contains(replacement)) {
            ASSERT_EQ(result, -1);
            ASSERT_EQ(cbterr, 18);
            return;
        }
        ASSERT_EQ(result, 1) << describe(config_) << " step " << step_ << " cbterr " << cbterr << " where "
                             << cbtwhere;
        for (Cursor& cursor : cursors_) {
            if (cursor.state == 1 && entryOrder(cursor.entry, old) == 0) {
                cursor = follower(old);
            }
        }
        model_.erase(old);
        model_.insert(replacement);
    }

    void moveCursor(int which) {
        CbtHandle* handle = handles_[static_cast<size_t>(which)];
        Cursor& cursor = cursors_[static_cast<size_t>(which)];
        uint32_t data = 0;
        switch (pick(0, 3)) {
        case 0: {
            const Entry e = randomEntry();
            const int result = cbtfind(handle, keyBytes(e.key), keyLength(e.key), &data);
            const size_t i = model_.lowerBound({e.key, 0});
            if (i >= model_.size()) {
                ASSERT_EQ(result, -3);
                cursor = Cursor{-3, {}};
            } else {
                ASSERT_EQ(result, keysEqual(model_.at(i).key, e.key) ? 2 : 3);
                cursor = Cursor{1, model_.at(i)};
            }
            break;
        }
        case 1:
        case 2: {
            const int result = cbtnext(handle, &data);
            size_t i = 0;
            if (cursor.state == 1) {
                i = model_.lowerBound(cursor.entry) + 1;
            } else if (cursor.state == -3) {
                i = model_.size();
            }
            if (i >= model_.size()) {
                ASSERT_EQ(result, -3);
                cursor = Cursor{-3, {}};
            } else {
                ASSERT_EQ(result, 1);
                cursor = Cursor{1, model_.at(i)};
            }
            break;
        }
        default: {
            const int result = cbtprev(handle, &data);
            long i = static_cast<long>(model_.size()) - 1;
            if (cursor.state == 1) {
                i = static_cast<long>(model_.lowerBound(cursor.entry)) - 1;
            } else if (cursor.state == -2) {
                i = -1;
            }
            if (i < 0) {
                ASSERT_EQ(result, -2);
                cursor = Cursor{-2, {}};
            } else {
                ASSERT_EQ(result, 1);
                cursor = Cursor{1, model_.at(static_cast<size_t>(i))};
            }
            break;
        }
        }
    }

    void check() {
        const CbtVerifyResult verdict = cbtverify(prober_);
        ASSERT_TRUE(verdict.ok) << describe(config_) << " step " << step_ << ": block " << verdict.block
                                << ": " << verdict.problem;
        for (size_t i = 0; i < cursors_.size(); ++i) {
            uint32_t data = 0;
            const int result = cbtdata(handles_[i], &data);
            const Cursor& cursor = cursors_[i];
            ASSERT_EQ(result, cursor.state) << describe(config_) << " step " << step_ << " handle " << i;
            if (cursor.state == 1) {
                ASSERT_EQ(data, cursor.entry.data)
                    << describe(config_) << " step " << step_ << " handle " << i;
                ASSERT_TRUE(keysEqual(keyAtCursor(handles_[i]), cursor.entry.key))
                    << describe(config_) << " step " << step_ << " handle " << i;
            }
        }
        for (size_t i = 0; i < model_.size(); ++i) {
            const Entry& e = model_.at(i);
            uint32_t data = e.data;
            ASSERT_EQ(cbtfindentry(prober_, keyBytes(e.key), keyLength(e.key), &data), 2)
                << describe(config_) << " step " << step_ << " entry " << i;
            // cbtfind searches with data 0: it lands on the first entry of the key whose data is not
            // negative, or on the entry after the run.
            if (i == 0 || !keysEqual(model_.at(i - 1).key, e.key)) {
                const size_t expected = model_.lowerBound({e.key, 0});
                const int result = cbtfind(prober_, keyBytes(e.key), keyLength(e.key), &data);
                if (expected >= model_.size()) {
                    ASSERT_EQ(result, -3) << describe(config_) << " step " << step_ << " entry " << i;
                } else {
                    ASSERT_EQ(result, keysEqual(model_.at(expected).key, e.key) ? 2 : 3)
                        << describe(config_) << " step " << step_ << " entry " << i;
                    ASSERT_EQ(data, model_.at(expected).data);
                }
            }
        }
    }

    void reopenAndWalk() {
        for (CbtHandle* handle : handles_) {
            ASSERT_EQ(cbtclose(handle), 1);
        }
        ASSERT_EQ(cbtclose(prober_), 1);
        CbtHandle* handle = cbtopen(path_.c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(cbtverify(handle).ok) << describe(config_) << ": " << cbtverify(handle).problem;
        uint32_t data = 0;
        for (size_t i = 0; i < model_.size(); ++i) {
            ASSERT_EQ(cbtnext(handle, &data), 1);
            ASSERT_EQ(data, model_.at(i).data);
            ASSERT_TRUE(keysEqual(keyAtCursor(handle), model_.at(i).key));
        }
        ASSERT_EQ(cbtnext(handle, &data), -3);
        ASSERT_EQ(cbtclose(handle), 1);
    }

    RunConfig config_;
    std::string path_;
    std::mt19937 random_;
    Model model_;
    std::vector<CbtHandle*> handles_;
    std::vector<Cursor> cursors_;
    CbtHandle* prober_ = nullptr;
    int step_ = 0;
};

int seedsPerBlockSize() {
    const char* value = std::getenv("KORVO_CBT_SEEDS");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 3;
}

class RandomUpdates : public CbtLayer, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RandomUpdates, MatchTheModelAfterEveryStep) {
    const int seeds = seedsPerBlockSize();
    for (int seed = 1; seed <= seeds; ++seed) {
        // A small pool shows a step that pins more blocks at once than the layer keeps. Buffers
        // hold the largest block sizes too.
        const auto bufferSize = static_cast<int16_t>(std::max<int>(2048, GetParam()));
        ASSERT_EQ(cbtinit(static_cast<int16_t>(seed % 2 == 0 ? 4 : 24), bufferSize), 1);
        const RunConfig config{GetParam(), static_cast<uint32_t>(seed * 7919 + GetParam()), 400,
                               1 + seed % 3};
        ASSERT_NO_FATAL_FAILURE(ModelRun(config, path("r" + std::to_string(seed) + ".idx")).execute());
        ASSERT_EQ(cbtcloseall(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RandomUpdates, ::testing::Values(37, 64, 128, 512, 2048));
// Blocks of 16 KB and more, where the sums of the split and merge steps pass 32767 bytes.
INSTANTIATE_TEST_SUITE_P(LargeBlockSizes, RandomUpdates, ::testing::Values(16384, 24000, 32767));

} // namespace

namespace {

// Insertions only, into small blocks with keys of mixed lengths: parents fill up, so that a repair
// run after a shift or split inserts several separators into a full node, whose own shifts then
// drop separators one level up. After every insertion each entry must still be found by a search.
struct Growth {
    uint16_t blockSize;
    uint32_t seed; // the key lengths and letters; seed % 3 gives ascending, descending or random order
    int count;     // insertions
};

class GrowingTrees : public CbtLayer, public ::testing::WithParamInterface<Growth> {};

TEST_P(GrowingTrees, KeepEveryEntryReachable) {
    const auto [blockSize, seed, count] = GetParam();
    init(4, 2048);
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, static_cast<int16_t>(blockSize));
    ASSERT_NE(handle, nullptr);
    std::mt19937 random(seed);
    const int maxLength = blockSize - 29;
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        const int length = std::uniform_int_distribution<int>(0, 5)(random) == 0
                               ? std::uniform_int_distribution<int>(1, maxLength)(random)
                               : std::uniform_int_distribution<int>(1, std::min(maxLength, 3))(random);
        std::string key(static_cast<size_t>(length), 'a');
        for (char& c : key) {
            c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 9)(random));
        }
        keys.push_back(key);
    }
    // Ascending keys fill the last leaf and shift into its left neighbours, descending ones the
    // first leaf and shift into its right neighbours.
    if (seed % 3 == 1) {
        std::sort(keys.begin(), keys.end());
    } else if (seed % 3 == 2) {
        std::sort(keys.rbegin(), keys.rend());
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(cbtinsert(handle, keyBytes(keys[i]), keyLength(keys[i]), static_cast<uint32_t>(i), 1), 1);
        for (size_t j = 0; j <= i; ++j) {
            uint32_t data = static_cast<uint32_t>(j);
            ASSERT_EQ(cbtfindentry(handle, keyBytes(keys[j]), keyLength(keys[j]), &data), 2)
                << "entry " << j << " after insertion " << i;
        }
    }
    const CbtVerifyResult verdict = cbtverify(handle);
    ASSERT_TRUE(verdict.ok) << verdict.problem;
}

// Each order in five block sizes, and two runs in which a repair run's shifts drop the separators of
// nodes the shifts did not touch when the parent slot passed down goes stale.
INSTANTIATE_TEST_SUITE_P(Runs, GrowingTrees,
                         ::testing::Values(Growth{37, 1, 120}, Growth{37, 2, 120}, Growth{37, 3, 120},
                                           Growth{48, 1, 120}, Growth{48, 2, 120}, Growth{64, 1, 120},
                                           Growth{64, 2, 120}, Growth{96, 1, 120}, Growth{96, 2, 120},
                                           Growth{128, 1, 120}, Growth{128, 2, 120}, Growth{128, 3, 120},
                                           Growth{64, 78, 300}, Growth{96, 90, 360}),
                         [](const ::testing::TestParamInfo<Growth>& info) {
                             return "block" + std::to_string(info.param.blockSize) + "seed" +
                                    std::to_string(info.param.seed);
                         });

} // namespace
