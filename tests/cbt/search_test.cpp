// Search and cursor movement: find by key and by key and data, walks in both directions across
// leaves, the entry under the cursor, and the search steps the update steps build on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "engine/cbt/node.h"
#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"

namespace {

// Formats i as "k" plus four zero-padded digits, so byte order matches number order for 0..9999; a
// negative argument gives a minus sign: numberedKey(-1) is "k-001", which sorts before "k0000"
// because '-' is below '0'.
std::string numberedKey(int i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    return key;
}

// Keys k0000, k0002, k0004, ... (even numbers, so that odd ones fall between) with data 10 x i.
std::vector<FixtureEntry> numberedEntries(int count) {
    // For count 3 this yields k0000/0, k0002/10, k0004/20, already in key order as the tree
    // builder receives them.
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({numberedKey(2 * i), static_cast<uint32_t>(10 * i)});
    }
    return entries;
}

using Search = CbtLayer;

// The expected block is 512 zero bytes with the head bytes at its start and the key bytes packed
// at its very end: "AB" and "C" fill offsets 509, 510 and 511.
TEST_F(Search, TwoEntryLeafIsTheWorkedExample) {
    init();
    const TreeLayout layout = buildTree(path(), {{"AB", 100}, {"C", 7}}, TreeShape{});
    std::vector<uint8_t> expected(512, 0);
    const std::vector<uint8_t> head = {0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,   0,
                                       0,    0x02, 0x00, 0xFD, 0x01, 0xFD, 0x01, 0x02, 0x00, 100, 0,
                                       0,    0,    0xFF, 0x01, 0x01, 0x00, 7,    0,    0,    0};
    std::copy(head.begin(), head.end(), expected.begin());
    expected[509] = 'A';
    expected[510] = 'B';
    expected[511] = 'C';
    ASSERT_EQ(layout.leaves(), std::vector<BlockAddress>{1});
    EXPECT_EQ(readBlock(path(), 512, 1), expected);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    EXPECT_EQ(cbtnext(handle, &data), 1);
    EXPECT_EQ(data, 100u);
    EXPECT_EQ(keyAtCursor(handle), "AB");
    EXPECT_EQ(cbtnext(handle, &data), 1);
    EXPECT_EQ(data, 7u);
    EXPECT_EQ(keyAtCursor(handle), "C");
    // Stepping past the last entry returns -3, the same code a failed find gives when it runs off
    // the end.
    EXPECT_EQ(cbtnext(handle, &data), -3);
    EXPECT_EQ(cbtverify(handle).problem, "");
}

TEST_F(Search, EmptyTree) {
    init();
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, 512);
    ASSERT_NE(handle, nullptr);
    // cbterr is preset to a value no call here should produce, so the later checks prove that the
    // empty-tree results leave it untouched.
    cbterr = 55;
    uint32_t data = 99;
    EXPECT_EQ(cbtdata(handle, &data), -2);
    EXPECT_EQ(cbterr, 55);
    EXPECT_EQ(cbtop, 11);
    EXPECT_EQ(cbtfind(handle, keyBytes("A"), 1, &data), -3);
    // A find that fails in an empty tree leaves the cursor after the last entry. From there
    // cbtprev still returns -2, because no entry exists, while cbtnext returns -3.
    EXPECT_EQ(handle->cursorState, cbtAfterLast);
    EXPECT_EQ(cbtprev(handle, &data), -2);
    EXPECT_EQ(cbtnext(handle, &data), -3);
    EXPECT_EQ(cbtlast(handle, &data), -2);
    EXPECT_EQ(cbtprev(handle, &data), -2);
    uint16_t length = 9;
    EXPECT_EQ(cbtkeylen(handle, &length), -2);
    EXPECT_EQ(cbtkey(handle, nullptr, 0), -2);
    // The out parameters keep their preset values: none of the failing calls writes through them.
    EXPECT_EQ(data, 99u);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(cbterr, 55);
    EXPECT_EQ(cbtverify(handle).problem, "");
}

// One tree shape for the parameterised suite: the block size, the entries per leaf, the separators
// per internal node and the number of entries.
struct TreeCase {
    uint16_t blockSize;
    int leafEntries, internalEntries, entries;
};

// Each parameter builds its own numbered tree and opens one handle on it; init(6, 2048) gives six
// buffers, large enough for the largest block size used.
class MultiLevel : public CbtLayer, public testing::WithParamInterface<TreeCase> {
  protected:
    void SetUp() override {
        init(6, 2048);
        const TreeCase& c = GetParam();
        entries = numberedEntries(c.entries);
        TreeShape shape;
        shape.blockSize = c.blockSize;
        shape.leafEntries = c.leafEntries;
        shape.internalEntries = c.internalEntries;
        layout = buildTree(path(), entries, shape);
        // A height of at least 3 makes every walk and find below pass through internal nodes, not
        // just a root over leaves.
        ASSERT_GE(layout.height(), 3);
        handle = cbtopen(path().c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
    }

    std::vector<FixtureEntry> entries;
    TreeLayout layout;
    CbtHandle* handle = nullptr;
};

TEST_P(MultiLevel, WalksForwardAndBackAcrossLeaves) {
    EXPECT_EQ(cbtverify(handle).problem, "");
    uint32_t data = 0;
    for (const FixtureEntry& entry : entries) {
        ASSERT_EQ(cbtnext(handle, &data), 1);
        ASSERT_EQ(data, entry.data);
        ASSERT_EQ(keyAtCursor(handle), entry.key);
    }
    // A second cbtnext past the end also returns -3, and cbtprev from there comes back to the last
    // entry in the last leaf.
    EXPECT_EQ(cbtnext(handle, &data), -3);
    EXPECT_EQ(cbtnext(handle, &data), -3);
    EXPECT_EQ(cbtprev(handle, &data), 1);
    EXPECT_EQ(data, entries.back().data);
    EXPECT_EQ(handle->cursorBlock, layout.leaves().back());

    EXPECT_EQ(cbtlast(handle, &data), 1);
    for (auto entry = entries.rbegin() + 1; entry != entries.rend(); ++entry) {
        ASSERT_EQ(cbtprev(handle, &data), 1);
        ASSERT_EQ(data, entry->data);
    }
    // The same holds at the front: cbtprev before the first entry keeps returning -2, and cbtnext
    // from there yields the first entry.
    EXPECT_EQ(cbtprev(handle, &data), -2);
    EXPECT_EQ(cbtprev(handle, &data), -2);
    EXPECT_EQ(cbtnext(handle, &data), 1);
    EXPECT_EQ(data, entries.front().data);
}

TEST_P(MultiLevel, FindsExactInexactAndPastTheEnd) {
    uint32_t data = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string exact = entries[i].key;
        ASSERT_EQ(cbtfind(handle, keyBytes(exact), keyLength(exact), &data), 2) << exact;
        ASSERT_EQ(data, entries[i].data);
        // The odd key in between, and a longer key that the entry's key is a prefix of, both land
        // on the next entry.
        for (const std::string& between : {numberedKey(2 * static_cast<int>(i) - 1), exact + "x"}) {
            const int found = cbtfind(handle, keyBytes(between), keyLength(between), &data);
            const size_t next = between == exact + "x" ? i + 1 : i;
            if (next == entries.size()) {
                ASSERT_EQ(found, -3) << between;
            } else {
                ASSERT_EQ(found, 3) << between;
                ASSERT_EQ(data, entries[next].data);
            }
        }
    }
    // "a" sorts before every "k..." key, so the find lands on the first entry with result 3.
    const std::string first = "a";
    EXPECT_EQ(cbtfind(handle, keyBytes(first), 1, &data), 3);
    EXPECT_EQ(data, entries.front().data);
    // data is preset so that the -3 check also shows a failed find writes nothing; the cursor is
    // then after the last entry, and cbtprev returns the last one.
    data = 12345;
    EXPECT_EQ(cbtfind(handle, keyBytes("z"), 1, &data), -3);
    EXPECT_EQ(data, 12345u);
    EXPECT_EQ(cbtprev(handle, &data), 1);
    EXPECT_EQ(data, entries.back().data);
}

// The builder fills leaves with exactly leafEntries entries each. With 8 per leaf, "k0014x"
// follows k0014, the last key of leaf 0, so it lands on k0016 at slot 0 of leaf 1; cbtprev then
// has to cross back into leaf 0.
TEST_P(MultiLevel, KeyAfterALeafLandsOnSlotZeroOfTheNext) {
    const size_t perLeaf = static_cast<size_t>(GetParam().leafEntries);
    const std::string afterFirstLeaf = entries[perLeaf - 1].key + "x";
    uint32_t data = 0;
    EXPECT_EQ(cbtfind(handle, keyBytes(afterFirstLeaf), keyLength(afterFirstLeaf), &data), 3);
    EXPECT_EQ(data, entries[perLeaf].data);
    EXPECT_EQ(handle->cursorBlock, layout.leaves()[1]);
    EXPECT_EQ(handle->cursorSlot, 0);
    EXPECT_EQ(cbtprev(handle, &data), 1);
    EXPECT_EQ(data, entries[perLeaf - 1].data);
    EXPECT_EQ(handle->cursorBlock, layout.leaves()[0]);
}

// The shapes run from a 37-byte block with one entry per leaf and per internal node up to
// 2048-byte blocks; the name generator labels each case by its block size, e.g. Block37.
INSTANTIATE_TEST_SUITE_P(BlockSizes, MultiLevel,
                         testing::Values(TreeCase{37, 1, 1, 40}, TreeCase{512, 8, 4, 300},
                                         TreeCase{2048, 40, 10, 2000}),
                         [](const testing::TestParamInfo<TreeCase>& info) {
                             return "Block" + std::to_string(info.param.blockSize);
                         });

TEST_F(Search, EqualKeysAreOrderedByData) {
    init();
    // Data 0xFFFFFFF0 is -16 and sorts first; cbtfind searches with data 0 and lands after it.
    const std::vector<FixtureEntry> entries = {{"CAT", 1},  {"DUP", 20}, {"DUP", 10},         {"DUP", 30},
                                               {"DUP", 40}, {"EGG", 5},  {"DUP", 0xFFFFFFF0u}};
    TreeShape shape;
    shape.leafEntries = 3;
    // Three entries per leaf split the seven entries, once sorted by key and data, as 3, 3 and 1.
    const TreeLayout layout = buildTree(path(), entries, shape);
    // Leaves: CAT DUP-16 DUP10 | DUP20 DUP30 DUP40 | EGG; equal keys share one stored copy.
    const std::vector<uint8_t> middle = readBlock(path(), 512, layout.leaves()[1]);
    // Three DUP entries share a single copy of "DUP", so the key area starts at 512 - 3 = 509, and
    // every slot in the leaf, including slot 2, points there.
    EXPECT_EQ(nodeKeyAreaStart(middle.data()), 509);
    EXPECT_EQ(slotKeyOffset(middle.data(), 2), 509);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(cbtverify(handle).problem, "");
    uint32_t data = 0;
    // The default comparison ignores case, so "dup" matches DUP. Searching with data 0 lands after
    // the DUP entry with data -16 and reaches DUP/10, and the result is still 2 (key found).
    EXPECT_EQ(cbtfind(handle, keyBytes("dup"), 3, &data), 2);
    EXPECT_EQ(data, 10u);
    const struct {
        uint32_t asked;
        int result;
        uint32_t found;
    } cases[] = {{20, 2, 20}, {25, 3, 30}, {11, 3, 20}, {0xFFFFFFF0u, 2, 0xFFFFFFF0u},
                 {41, 3, 5},  {0, 3, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        data = c.asked;
        EXPECT_EQ(cbtfindentry(handle, keyBytes("DUP"), 3, &data), c.result);
        EXPECT_EQ(data, c.found);
    }
    data = 7;
    EXPECT_EQ(cbtfindentry(handle, keyBytes("ZZZ"), 3, &data), -3);
    EXPECT_EQ(data, 7u);
    EXPECT_EQ(cbtop, 18);
}

TEST_F(Search, DefaultComparisonIgnoresLetterCase) {
    init();
    // Readme, README and readme are equal keys under the default comparison, so they sort by data:
    // 2, 3, 4.
    buildTree(path(), {{"ABC", 1}, {"Readme", 4}, {"README", 2}, {"readme", 3}, {"abd", 5}}, TreeShape{});
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(cbtverify(handle).problem, "");
    uint32_t data = 0;
    EXPECT_EQ(cbtfind(handle, keyBytes("abc"), 3, &data), 2);
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(cbtfind(handle, keyBytes("ABD"), 3, &data), 2);
    EXPECT_EQ(data, 5u);
    // The find searches with data 0 and so lands on the smallest data among the equal keys, 2;
    // cbtnext then yields 3 and 4.
    EXPECT_EQ(cbtfind(handle, keyBytes("rEaDmE"), 6, &data), 2);
    EXPECT_EQ(data, 2u);
    EXPECT_EQ(cbtnext(handle, &data), 1);
    EXPECT_EQ(data, 3u);
    EXPECT_EQ(cbtnext(handle, &data), 1);
    EXPECT_EQ(data, 4u);
}

// Compares bytes exactly over the shorter length, then puts the shorter key first: "a" against
// "aa" gives -1, and uppercase sorts before lowercase.
int16_t plainBytes(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    const int order = std::memcmp(key1, key2, length1 < length2 ? length1 : length2);
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    return length1 == length2 ? 0 : (length1 < length2 ? -1 : 1);
}

// A comparison that reports order by magnitude, as memcmp may.
int16_t wideResults(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    // Returns -7, 0 or 7, so passing with this comparison shows the engine relies only on the sign
    // of a result.
    return static_cast<int16_t>(plainBytes(key1, length1, key2, length2) * 7);
}

TEST_F(Search, HandleCarriesItsOwnComparison) {
    init();
    TreeShape shape;
    shape.compare = plainBytes;
    shape.leafEntries = 2;
    // Under plainBytes the stored order is ABC/1, B/3, a/4, abc/2, b/5.
    buildTree(path(), {{"ABC", 1}, {"abc", 2}, {"B", 3}, {"a", 4}, {"b", 5}}, shape);
    CbtHandle* plain = cbtopen(path().c_str(), plainBytes);
    CbtHandle* wide = cbtopen(path().c_str(), wideResults);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(cbtverify(plain).problem, "");
    // Both handles give the same answers. "Abc" exceeds "ABC" because 'b' is above 'B', and it is
    // below "B", so it lands on data 3; "aa" falls between "a" and "abc", so it lands on data 2.
    for (CbtHandle* handle : {plain, wide}) {
        uint32_t data = 0;
        EXPECT_EQ(cbtfind(handle, keyBytes("abc"), 3, &data), 2);
        EXPECT_EQ(data, 2u);
        EXPECT_EQ(cbtfind(handle, keyBytes("Abc"), 3, &data), 3);
        EXPECT_EQ(data, 3u);
        EXPECT_EQ(cbtfind(handle, keyBytes("aa"), 2, &data), 3);
        EXPECT_EQ(data, 2u);
    }
}

TEST_F(Search, KeyCopiesAtMostTheBuffer) {
    init();
    buildTree(path(), {{"HELLO", 1}, {std::string("A\0B", 3), 2}}, TreeShape{});
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(handle, keyBytes("hello"), 5, &data), 2);
    const struct {
        int16_t size;
        std::string expected;
    } cases[] = {
        {3, std::string("HEL") + "\x7f\x7f\x7f\x7f"},
        {5, std::string("HELLO") + "\x7f\x7f"},
        {10, std::string("HELLO\0\x7f", 7)},
        {0, std::string(7, '\x7f')},
        {-4, std::string(7, '\x7f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string buffer(7, '\x7f');
        EXPECT_EQ(cbtkey(handle, reinterpret_cast<uint8_t*>(buffer.data()), c.size), 1);
        EXPECT_EQ(buffer, c.expected);
        EXPECT_EQ(cbtop, 12);
    }
    uint16_t length = 0;
    EXPECT_EQ(cbtkeylen(handle, &length), 1);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(cbtop, 13);
    // "A" is a prefix of "A\0B" and so sorts just before it; the embedded zero byte comes back
    // intact because keyAtCursor takes the length from cbtkeylen.
    ASSERT_EQ(cbtfind(handle, keyBytes("A"), 1, &data), 3);
    EXPECT_EQ(keyAtCursor(handle), std::string("A\0B", 3));
}

// The search steps below work for the update steps on the open tree of this fixture.
class SearchSteps : public CbtLayer {
  protected:
    void SetUp() override {
        init();
        TreeShape shape;
        shape.leafEntries = 2;
        shape.internalEntries = 2;
        layout = buildTree(path(), numberedEntries(12), shape);
        ASSERT_EQ(layout.height(), 3);
        handle = cbtopen(path().c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
    }

    // Each CbtEntry points into a string held in keys. A deque keeps earlier elements in place on
    // push_back, so entries made earlier in a test stay valid.
    CbtEntry entry(const std::string& key, uint32_t data, int16_t flag = 0) {
        keys.push_back(key);
        return CbtEntry{keyBytes(keys.back()), keyLength(keys.back()), data, flag, 0};
    }

    TreeLayout layout;
    CbtHandle* handle = nullptr;
    std::deque<std::string> keys; // stable addresses for the entries' key bytes
};

// The result is 0 with the matching slot, -1 with the slot the entry would go before, or 1 with
// index equal to the count when it goes after every slot. Data 0xFFFFFFFF counts as -1, so k0006
// with it comes before k0006/30, giving -1 and index 1.
TEST_F(SearchSteps, InNodeSearchGivesTheSlotOrInsertionPoint) {
    // Leaf 1 holds k0004 (data 20) and k0006 (data 30).
    const std::vector<uint8_t> leaf = readBlock(path(), 512, layout.leaves()[1]);
    const struct {
        std::string key;
        uint32_t data;
        int result, index;
    } cases[] = {{"k0004", 20, 0, 0},  {"k0006", 30, 0, 1},          {"k0004", 19, -1, 0},
                 {"k0004", 21, -1, 1}, {"k0005", 0, -1, 1},          {"k0007", 0, 1, 2},
                 {"a", 0, -1, 0},      {"k0006", 0xFFFFFFFFu, -1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.data));
        // index is preset to an impossible value so that each case proves the call writes it.
        int index = -7;
        EXPECT_EQ(cbtnodesearch(handle, entry(c.key, c.data), leaf.data(), &index), c.result);
        EXPECT_EQ(index, c.index);
    }
}

TEST_F(SearchSteps, ChildChoiceLocateAndLeftmostLeaf) {
    const BlockAddress root = layout.root();
    int slot = 9;
    // The root has two children; its one separator is k0012 (data 60), the first entry of the second.
    EXPECT_EQ(cbtchildchoice(handle, entry("a", 0), root, &slot), layout.levels[1][0]);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(cbtchildchoice(handle, entry("k0012", 59), root, &slot), layout.levels[1][0]);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(cbtchildchoice(handle, entry("k0012", 60), root, &slot), layout.levels[1][1]);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(cbtchildchoice(handle, entry("z", 0), root, &slot), layout.levels[1][1]);
    EXPECT_EQ(slot, 0);

    BlockAddress leaf = 0;
    int index = 0;
    EXPECT_EQ(cbtlocate(handle, entry("k0010", 50), &leaf, &index), 2);
    EXPECT_EQ(leaf, layout.leaves()[2]);
    EXPECT_EQ(index, 1);
    // Leaf 2 holds k0008 and k0010; k0011 is not present, so locate returns 3 with the insertion
    // point at index 2, the end of leaf 2, not slot 0 of leaf 3. The cursor state is still
    // before-first.
    EXPECT_EQ(cbtlocate(handle, entry("k0011", 0), &leaf, &index), 3);
    EXPECT_EQ(cbterr, 21);
    EXPECT_EQ(cbtwhere, 20);
    EXPECT_EQ(leaf, layout.leaves()[2]);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(handle->cursorState, cbtBeforeFirst);

    // The descent follows first links only: from the second internal node it reaches leaf 3, and
    // from the root it reaches leaf 0.
    EXPECT_EQ(cbtleftmostleaf(handle, layout.levels[1][1], &leaf), 1);
    EXPECT_EQ(leaf, layout.leaves()[3]);
    EXPECT_EQ(cbtleftmostleaf(handle, root, &leaf), 1);
    EXPECT_EQ(leaf, layout.leaves()[0]);

    // blkget holds the block until the matching blkrelease at the end of the test. The second
    // internal node's smallest key is k0012/60, which explains the results 0 and -1.
    uint8_t* node = blkget(handle->file->blockFile, layout.levels[1][1]);
    ASSERT_NE(node, nullptr);
    int result = 5;
    EXPECT_EQ(cbtsmallestcompare(handle, entry("k0012", 60), node, &result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cbtsmallestcompare(handle, entry("k0012", 59), node, &result), 1);
    EXPECT_EQ(result, -1);
    blkrelease(handle->file->blockFile, node);
}

TEST_F(SearchSteps, LocateInAnEmptyTreeFails) {
    CbtHandle* empty = cbtcreate(path("e.idx").c_str(), nullptr, 512);
    ASSERT_NE(empty, nullptr);
    BlockAddress leaf = 0;
    int index = 0;
    EXPECT_EQ(cbtlocate(empty, entry("a", 0), &leaf, &index), -1);
    EXPECT_EQ(cbterr, 19);
    EXPECT_EQ(cbtwhere, 20);
}

// The leaf comes from another file, but the comparison comes from the fixture's handle, which
// ignores case. In the shown cases the key is shared with the slot at the given position or the
// one just before it: "b" at 1 shares with slot 1, "C" at 4 with slot 3.
TEST_F(SearchSteps, SharingAndDuplicateTests) {
    buildTree(path("d.idx"), {{"A", 1}, {"B", 2}, {"B", 3}, {"C", 4}}, TreeShape{});
    const std::vector<uint8_t> leaf = readBlock(path("d.idx"), 512, 1);
    uint16_t offset = 0;
    EXPECT_EQ(cbtshareable(handle, entry("b", 9), leaf.data(), 1, &offset), 1);
    EXPECT_EQ(offset, slotKeyOffset(leaf.data(), 1));
    EXPECT_EQ(cbtshareable(handle, entry("C", 9), leaf.data(), 4, &offset), 1);
    EXPECT_EQ(offset, slotKeyOffset(leaf.data(), 3));
    EXPECT_EQ(cbtshareable(handle, entry("BB", 9), leaf.data(), 3, &offset), 0);
    EXPECT_EQ(cbtshareable(handle, entry("D", 9), leaf.data(), 4, &offset), 0);

    EXPECT_EQ(cbtisduplicate(handle, entry("a", 0), leaf.data(), 0), 1);
    // The same key and position with flag 1 no longer count as a duplicate.
    EXPECT_EQ(cbtisduplicate(handle, entry("a", 0, 1), leaf.data(), 0), 0);
    EXPECT_EQ(cbtisduplicate(handle, entry("c", 9), leaf.data(), 4), 1);
    EXPECT_EQ(cbtisduplicate(handle, entry("BA", 0), leaf.data(), 3), 0);
    EXPECT_EQ(cbtkeyequalslot(handle, entry("b", 0), leaf.data(), 2), 1);
    EXPECT_EQ(cbtkeyequalslots(handle, leaf.data(), 1, leaf.data(), 2), 1);
    EXPECT_EQ(cbtkeyequalslots(handle, leaf.data(), 0, leaf.data(), 2), 0);
}

} // namespace

namespace {

// A block reused from the free list still holds its old bytes; an initialised node keeps none of
// them in its free space.
TEST(NodeInitialisers, WriteTheHeaderAndClearTheFreeSpace) {
    // Filling with 0xAA imitates a reused block; bytes 16 up to the size must end up zero, while
    // byte 512, beyond the size, must stay untouched.
    std::vector<uint8_t> block(600, 0xAA);
    cbtinitleaf(block.data(), 3, 4, 512);
    EXPECT_TRUE(nodeIsLeaf(block.data()));
    EXPECT_EQ(nodePrevious(block.data()), 3u);
    EXPECT_EQ(nodeNext(block.data()), 4u);
    EXPECT_EQ(nodeCount(block.data()), 0);
    EXPECT_EQ(nodeKeyAreaStart(block.data()), 512);
    EXPECT_EQ(std::count(block.begin() + 16, block.begin() + 512, 0), 512 - 16);
    EXPECT_EQ(block[512], 0xAA);
    EXPECT_TRUE(cbtnodecheck(block.data(), 512));

    std::fill(block.begin(), block.end(), 0xAA);
    // The internal node is initialised with a 37-byte size, the smallest block size in the suite;
    // a fresh one reports a count of -1 and passes the check.
    cbtinitinternal(block.data(), 7, 0, 9, 37);
    EXPECT_EQ(nodeFirstLink(block.data()), 7u);
    EXPECT_EQ(nodePrevious(block.data()), 0u);
    EXPECT_EQ(nodeNext(block.data()), 9u);
    EXPECT_EQ(nodeCount(block.data()), -1);
    EXPECT_EQ(nodeKeyAreaStart(block.data()), 37);
    EXPECT_EQ(std::count(block.begin() + 16, block.begin() + 37, 0), 37 - 16);
    EXPECT_EQ(block[37], 0xAA);
    EXPECT_TRUE(cbtnodecheck(block.data(), 37));
    // Raising the count to 1 without storing any key makes the node fail the check.
    setNodeCount(block.data(), 1);
    EXPECT_FALSE(cbtnodecheck(block.data(), 37));
}

} // namespace
