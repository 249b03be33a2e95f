// The node entry primitives on node buffers: the leftmost-child slot of internal nodes, the fit tests,
// the size of a run of slots, and the replacement of the last slot in place.
#include <random>

#include "engine/cbt/node.h"
#include "engine/cbt/update.h"
#include "tests/cbt/layer.h"

namespace {

class NodeStorage : public CbtLayer {
  protected:
    // A tree of three one-entry leaves (blocks 1 to 3) for the separators of the leftmost-child case.
    void SetUp() override {
        init();
        TreeShape shape;
        shape.blockSize = 128;
        shape.leafEntries = 1;
        buildTree(path(), {{"apple", 1}, {"berry", 2}, {"cherry", 3}}, shape);
        handle = cbtopen(path().c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
    }

    static CbtEntry entry(const std::string& key, uint32_t data, BlockAddress child = 0) {
        return CbtEntry{keyBytes(key), keyLength(key), data, 1, child};
    }

    CbtHandle* handle = nullptr;
};

TEST_F(NodeStorage, LeftmostChildSlotOfAnInternalNode) {
    std::vector<uint8_t> node(128);
    cbtinitinternal(node.data(), 0, 0, 0, 128);
    // A node without children takes its first child through slot -1 and stores no key.
    ASSERT_EQ(cbtslotinsert(handle, entry("", 0, 3), node.data(), -1), 1);
    EXPECT_EQ(node, encodeInternal(128, 0, 0, {3}, {}));
    // The next child in front of it moves the old leftmost child to slot 0 with its separator, made
    // from the first entry of its leftmost leaf.
    ASSERT_EQ(cbtslotinsert(handle, entry("", 0, 2), node.data(), -1), 1);
    EXPECT_EQ(node, encodeInternal(128, 0, 0, {2, 3}, {{"cherry", 3}}));
    ASSERT_EQ(cbtnoroom(handle, entry("", 0, 1), node.data(), -1), 0);
    ASSERT_EQ(cbtslotinsert(handle, entry("", 0, 1), node.data(), -1), 1);
    EXPECT_EQ(node, encodeInternal(128, 0, 0, {1, 2, 3}, {{"berry", 2}, {"cherry", 3}}));
    // Removing slot -1 makes the child of slot 0 the leftmost child; the last one leaves no child.
    cbtslotremove(node.data(), -1);
    EXPECT_EQ(node, encodeInternal(128, 0, 0, {2, 3}, {{"cherry", 3}}));
    cbtslotremove(node.data(), -1);
    cbtslotremove(node.data(), -1);
    EXPECT_EQ(nodeCount(node.data()), -1);
    EXPECT_EQ(nodeKeyAreaStart(node.data()), 128);
}

TEST_F(NodeStorage, FitTestsCountSharedKeysOnce) {
    // 16 + 6 x 8 slot bytes + 49 key bytes = 113 of 128 bytes: 15 bytes free.
    std::vector<uint8_t> node = encodeLeaf(128, 0, 0,
                                           {{"aaaaaaaa", 1},
                                            {"bbbbbbbb", 2},
                                            {"cccccccc", 3},
                                            {"dddddddd", 4},
                                            {"eeeeeeee", 5},
                                            {"fffffffff", 6}});
    struct Case {
        std::string key;
        uint32_t data;
        int slot;
        int noRoom;
    } cases[] = {
        {"bbbbbbbb", 3, 2, 0},  // equal to the slot before: a slot of 8 bytes only
        {"BBBBBBBB", 1, 1, 0},  // equal to the slot at the target under the comparison
        {"bbbbbbbc", 0, 2, 1},  // 16 bytes needed, one byte short
        {"bbbbbbb", 0, 2, 0},   // 15 bytes
        {"bbbbbbbbb", 0, 2, 1}, // a longer key is not shared with an equal prefix
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cbtnoroom(handle, entry(c.key, c.data), node.data(), c.slot), c.noRoom) << c.key;
    }
    // A node that held only slots 1 ... 2 would have room for it.
    EXPECT_EQ(cbtnodefits(handle, entry("bbbbbbbc", 0), node.data(), 2, 1, 2), 1);
    EXPECT_EQ(cbtslotbytes(node.data(), -1, 1), 32);
    EXPECT_EQ(cbtslotbytes(node.data(), 2, 1), 0);
    EXPECT_EQ(cbtnodeused(handle, node.data()), 113);
    EXPECT_EQ(cbtnodefree(handle, node.data()), 15);
    // An empty leaf has room for anything.
    std::vector<uint8_t> empty = encodeLeaf(128, 0, 0, {});
    EXPECT_EQ(cbtnoroom(handle, entry(std::string(200, 'x'), 0), empty.data(), 0), 0);
}

// Replacing the last slot of an internal node in place gives the bytes of removing it and inserting
// the new entry at its slot; where it cannot, it changes nothing and the caller does the two steps.
TEST_F(NodeStorage, LastSlotReplacedInPlaceAsByARemovalAndAnInsertion) {
    std::mt19937 random(11);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto key = [&]() {
        std::string text(static_cast<size_t>(pick(1, 8)), 'a');
        for (char& c : text) {
            c = static_cast<char>('a' + pick(0, 2));
        }
        return text;
    };
    int inPlace = 0;
    int declined = 0;
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        // Separators in key order; a key equal to the one before is shared, as the engine stores it.
        std::vector<std::string> keys;
        for (int i = pick(1, 5); i > 0; --i) {
            keys.push_back(key());
        }
        std::sort(keys.begin(), keys.end());
        std::vector<FixtureEntry> separators;
        std::vector<BlockAddress> children{100};
        for (size_t i = 0; i < keys.size(); ++i) {
            separators.push_back({keys[i], static_cast<uint32_t>(i)});
            children.push_back(static_cast<BlockAddress>(101 + i));
        }
        const std::vector<uint8_t> original = encodeInternal(128, 0, 0, children, separators);
        const int last = static_cast<int>(keys.size()) - 1;
        // The new separator sorts after the slot before the last one, or equals its key.
        std::string replacement = pick(0, 3) == 0 && last > 0 ? keys[static_cast<size_t>(last - 1)] : key();
        if (last > 0 && replacement < keys[static_cast<size_t>(last - 1)]) {
            replacement = keys[static_cast<size_t>(last - 1)] + replacement;
        }
        const CbtEntry separator = entry(replacement, 50, 200);

        std::vector<uint8_t> twoSteps = original;
        cbtslotremove(twoSteps.data(), last);
        const int inserted = cbtslotinsert(handle, separator, twoSteps.data(), last);

        std::vector<uint8_t> replaced = original;
        setNodeCount(replaced.data(), static_cast<int16_t>(last));
        if (cbtreplacelastslot(handle, separator, replaced.data())) {
            ++inPlace;
            ASSERT_EQ(inserted, 1);
            EXPECT_EQ(replaced, twoSteps);
        } else {
            ++declined;
            setNodeCount(replaced.data(), static_cast<int16_t>(last + 1));
            EXPECT_EQ(replaced, original);
        }
    }
    // Both outcomes were met many times.
    EXPECT_GT(inPlace, 500);
    EXPECT_GT(declined, 100);
}

} // namespace
