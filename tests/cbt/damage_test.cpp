// Damaged tree files: every kind of damage ends in a clean error, never in a crash, a read outside a
// block or a walk that does not end. Run under the sanitizer build.
#include <cctype>
#include <functional>

#include "platform/endian.h"
#include "tests/cbt/layer.h"
#include "tests/cbt/sample_tree.h"

namespace {

HeaderFields sampleHeader(const TreeLayout& layout) {
    HeaderFields header;
    header.root = layout.root();
    header.highestBlock = layout.highestBlock;
    header.firstLeaf = layout.leaves().front();
    header.lastLeaf = layout.leaves().back();
    header.height = layout.height();
    return header;
}

enum class Operation { open, find, forward, backward };

struct DamageCase {
    const char* name;
    std::function<void(const std::string&, const TreeLayout&)> damage;
    Operation operation;
    int16_t error, where;
};

// A find with data 0 reaches a leaf whose first key is its separator's through the leaf before it
// (the separator carries that entry's data, which is above 0), so damage to a leaf shows when the
// entry under the cursor is read (cbtwhere 13); damage to an internal node shows in the descent (20).
const DamageCase damageCases[] = {
    {"wrong check word", [](auto& path, auto&) { patchU16(path, 0, 24, 0x1234); }, Operation::open, 12, 7},
    {"slot key offset beyond the block",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[2], 24, 600); }, Operation::find, 20, 13},
    {"slot key offset inside the free space",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[2], 24, 100); }, Operation::forward, 20,
     13},
    {"key length beyond the block",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[2], 18, 500); }, Operation::find, 20, 13},
    {"separator key length beyond the block",
     [](auto& path, auto& layout) { patchU16(path, layout.levels[1][0], 18, 0xFFFF); }, Operation::find, 20,
     20},
    {"count larger than the slot area",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[3], 12, 100); }, Operation::forward, 20,
     13},
    {"negative count in a leaf",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[3], 12, 0xFFFF); }, Operation::find, 20,
     13},
    {"count below -1 in an internal node",
     [](auto& path, auto& layout) { patchU16(path, layout.root(), 12, 0xFFFE); }, Operation::find, 20, 20},
    {"key area start beyond the block",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 14, 600); }, Operation::backward, 20,
     17},
    {"key area start inside the slot table",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 14, 20); }, Operation::find, 20, 13},
    {"child link to its own node",
     [](auto& path, auto& layout) { patchU32(path, layout.root(), 0, layout.root()); }, Operation::find, 20,
     20},
    {"child links that loop between two levels",
     [](auto& path, auto& layout) { patchU32(path, layout.levels[1][0], 0, layout.root()); }, Operation::find,
     20, 20},
    {"child link to block 0", [](auto& path, auto& layout) { patchU32(path, layout.levels[1][1], 24, 0); },
     Operation::find, 20, 20},
    {"child link beyond the highest block",
     [](auto& path, auto& layout) { patchU32(path, layout.root(), 24, 99); }, Operation::find, 20, 20},
    {"next links that loop",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[3], 8, layout.leaves()[1]); },
     Operation::forward, 20, 16},
    {"next link to the leaf itself",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[4], 8, layout.leaves()[4]); },
     Operation::forward, 20, 16},
    {"previous links that loop",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[3], 4, layout.leaves()[4]); },
     Operation::backward, 20, 17},
    {"next link to an internal node",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[2], 8, layout.root()); },
     Operation::forward, 20, 13},
    {"next link beyond the highest block",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[2], 8, 4000); }, Operation::forward, 20,
     16},
    {"previous link beyond the highest block",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[2], 4, 4000); }, Operation::backward, 20,
     17},
    {"first leaf 0 in a tree with entries",
     [](auto& path, auto& layout) {
         HeaderFields header = sampleHeader(layout);
         header.firstLeaf = 0;
         writeHeader(path, header);
     },
     Operation::forward, 20, 13},
    {"last leaf is an internal node",
     [](auto& path, auto& layout) {
         HeaderFields header = sampleHeader(layout);
         header.lastLeaf = layout.root();
         writeHeader(path, header);
     },
     Operation::backward, 20, 14},
    {"root beyond the highest block",
     [](auto& path, auto& layout) {
         HeaderFields header = sampleHeader(layout);
         header.root = 77;
         writeHeader(path, header);
     },
     Operation::open, 20, 7},
    {"height 0 under a root",
     [](auto& path, auto& layout) {
         HeaderFields header = sampleHeader(layout);
         header.height = 0;
         writeHeader(path, header);
     },
     Operation::find, 20, 20},
    {"huge height and a child loop",
     [](auto& path, auto& layout) {
         HeaderFields header = sampleHeader(layout);
         header.height = 32000;
         writeHeader(path, header);
         patchU32(path, layout.levels[1][1], 0, layout.root());
     },
     Operation::find, 20, 20},
    {"empty first leaf",
     [](auto& path, auto& layout) {
         writeBlock(path, sampleBlockSize, layout.leaves()[0],
                    encodeLeaf(sampleBlockSize, 0, layout.leaves()[1], {}));
     },
     Operation::forward, 16, 13},
};

class Damage : public CbtLayer, public testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, EndsInACleanError) {
    init(4, 512);
    const DamageCase& c = GetParam();
    const std::vector<FixtureEntry> entries = sampleEntries();
    const TreeLayout layout = buildSample(path());
    c.damage(path(), layout);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    if (c.operation == Operation::open) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(cbterr, c.error);
        EXPECT_EQ(cbtwhere, c.where);
        return;
    }
    ASSERT_NE(handle, nullptr);
    // Every call ends: a walk is cut off by the test well after any sound walk would have ended.
    const size_t enough = 10 * entries.size();
    int result = 0;
    uint32_t data = 0;
    switch (c.operation) {
    case Operation::find:
        for (const FixtureEntry& entry : entries) {
            result = cbtfind(handle, keyBytes(entry.key), keyLength(entry.key), &data);
            if (result != 2) {
                break;
            }
        }
        break;
    case Operation::forward:
        for (size_t step = 0; step < enough && (result = cbtnext(handle, &data)) == 1; ++step) {
        }
        break;
    case Operation::backward:
        result = cbtlast(handle, &data);
        for (size_t step = 0; step < enough && result == 1; ++step) {
            result = cbtprev(handle, &data);
        }
        break;
    case Operation::open:
        break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cbterr, c.error);
    EXPECT_EQ(cbtwhere, c.where);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Damage, testing::ValuesIn(damageCases),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                             std::string name;
                             for (const char* at = info.param.name; *at != 0; ++at) {
                                 if (std::isalnum(static_cast<unsigned char>(*at))) {
                                     name += *at;
                                 }
                             }
                             return name;
                         });

using DamagedCursor = CbtLayer;

TEST_F(DamagedCursor, SlotOutsideItsLeafIsReported) {
    init();
    buildSample(path());
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtnext(handle, &data), 1);
    for (int16_t slot : {int16_t{4}, int16_t{99}, int16_t{-5}}) {
        SCOPED_TRACE(slot);
        handle->cursorSlot = slot;
        uint8_t key[16];
        uint16_t length = 0;
        const struct {
            const char* call;
            std::function<int()> run;
            int16_t where;
        } calls[] = {
            {"cbtdata", [&] { return cbtdata(handle, &data); }, 13},
            {"cbtkey", [&] { return cbtkey(handle, key, 16); }, 15},
            {"cbtkeylen", [&] { return cbtkeylen(handle, &length); }, 15},
            {"cbtnext", [&] { return cbtnext(handle, &data); }, 16},
            {"cbtprev", [&] { return cbtprev(handle, &data); }, 17},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.call);
            EXPECT_EQ(call.run(), -1);
            EXPECT_EQ(cbterr, 16);
            EXPECT_EQ(cbtwhere, call.where);
            EXPECT_EQ(handle->cursorSlot, slot);
        }
    }
    // A find places the cursor soundly again.
    EXPECT_EQ(cbtfind(handle, keyBytes("key100"), 6, &data), 2);
    EXPECT_EQ(data, 1u);
}

TEST_F(DamagedCursor, WalkingToAndFroAcrossOneBoundaryIsNoLoop) {
    init();
    const TreeLayout layout = buildSample(path());
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtfind(handle, keyBytes("key104"), 6, &data), 2);
    for (BlockAddress crossing = 0; crossing < 3 * layout.highestBlock; ++crossing) {
        ASSERT_EQ(cbtprev(handle, &data), 1);
        ASSERT_EQ(data, 4u);
        ASSERT_EQ(cbtnext(handle, &data), 1);
        ASSERT_EQ(data, 5u);
    }
}

TEST_F(DamagedCursor, NodeAccessorsRefuseBlocksOutsideTheFile) {
    init();
    const TreeLayout layout = buildSample(path());
    patchU32(path(), layout.leaves()[0], 8, 5000);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t link = 0;
    EXPECT_EQ(cbtreadfirstlink(handle, 0, &link), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 24);
    EXPECT_EQ(cbtreadprevlink(handle, layout.highestBlock + 1, &link), -1);
    EXPECT_EQ(cbtwhere, 40);
    EXPECT_EQ(cbtsetnextlink(handle, 0, 1), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 32);
    EXPECT_EQ(cbtreadnextlink(handle, layout.leaves()[0], &link), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 39);

    EXPECT_EQ(cbtsetprevlink(handle, 0, 1), -1);
    EXPECT_EQ(cbtwhere, 33);
    int16_t count = 0;
    EXPECT_EQ(cbtreadcount(handle, 0, &count), -1);
    EXPECT_EQ(cbtwhere, 41);

    // The search steps of the update path report damage at their own places.
    const std::string key = "key110";
    const CbtEntry entry{keyBytes(key), keyLength(key), 0, 0, 0};
    int slot = 0;
    EXPECT_EQ(cbtchildchoice(handle, entry, layout.leaves()[0], &slot), noBlock);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 30);
    BlockAddress leaf = 0;
    EXPECT_EQ(cbtleftmostleaf(handle, 0, &leaf), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 31);

    EXPECT_EQ(cbtreadfirstlink(handle, layout.root(), &link), 1);
    EXPECT_EQ(link, layout.levels[1][0]);
    EXPECT_EQ(cbtreadcount(handle, layout.root(), &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cbtsetprevlink(handle, layout.leaves()[1], 3), 1);
    EXPECT_EQ(cbtreadprevlink(handle, layout.leaves()[1], &link), 1);
    EXPECT_EQ(link, 3u);
}

// An internal node's slot whose child link is the leaf marker: when the slots before it move into a
// sibling (or it moves to the front of the right sibling) its child becomes a leftmost child, and
// the node would turn into a leaf in the middle of the insertion, its internal slots then read as
// leaf slots (a key shift of a negative size). Every insertion either succeeds or ends with cbterr 20.
// Two-byte keys in blocks of 64 bytes, 3 per leaf and 2 per internal node, so that every node has
// room for one more entry and insertions shift into siblings before they split.
struct MarkerChildCase {
    int node; // of the level above the leaves
    int slot;
};

class LeafMarkerAsChild : public CbtLayer, public testing::WithParamInterface<MarkerChildCase> {};

TEST_P(LeafMarkerAsChild, EndsInsertionsAsADamagedTree) {
    init(8, 2048);
    constexpr uint16_t blockSize = 64;
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 27; ++i) {
        entries.push_back({std::string(1, static_cast<char>('a' + i / 9)) + static_cast<char>('a' + i % 9),
                           static_cast<uint32_t>(i)});
    }
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.leafEntries = 3;
    shape.internalEntries = 2;
    const TreeLayout layout = buildTree(path(), entries, shape);
    ASSERT_EQ(layout.height(), 3);
    const BlockAddress damaged = layout.levels[1].at(GetParam().node);
    std::vector<uint8_t> block = readBlock(path(), blockSize, damaged);
    storeU32(block.data() + 16 + 12 * GetParam().slot + 8, 0xFFFFFFFFu);
    writeBlock(path(), blockSize, damaged, block);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    int refused = 0;
    for (const FixtureEntry& entry : entries) {
        for (const char* suffix : {"m", "n"}) {
            const std::string key = entry.key + suffix;
            SCOPED_TRACE(key);
            if (cbtinsert(handle, keyBytes(key), keyLength(key), 1, 1) != 1) {
                EXPECT_EQ(cbterr, 20);
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0);
}

// The shape of the fuzz finding: the separator of a split leaf goes into a full internal node whose
// first slot's child is the leaf marker, and the node shifts its leftmost child into its left
// sibling. One entry per leaf in blocks of 128 bytes: leaves "a" "b" "c" under the left node, "d"x40,
// "f"x40 and "g" under the right node, which is the last child of the root and so shifts only to the
// left. The new key "e"x60 fits neither its leaf nor the next one; the split's separator does not
// fit the right node.
TEST_F(DamagedCursor, LeafMarkerBecomingTheLeftmostChildInALeftShift) {
    init(8, 2048);
    constexpr uint16_t blockSize = 128;
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.leafEntries = 1;
    shape.internalEntries = 2;
    const TreeLayout layout = buildTree(
        path(),
        {{"a", 1}, {"b", 2}, {"c", 3}, {std::string(40, 'd'), 4}, {std::string(40, 'f'), 5}, {"g", 6}},
        shape);
    ASSERT_EQ(layout.height(), 3);
    ASSERT_EQ(layout.levels[1].size(), 2u);
    const BlockAddress right = layout.levels[1][1];
    std::vector<uint8_t> block = readBlock(path(), blockSize, right);
    storeU32(block.data() + 16 + 8, 0xFFFFFFFFu);
    writeBlock(path(), blockSize, right, block);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    const std::string key(60, 'e');
    EXPECT_EQ(cbtinsert(handle, keyBytes(key), keyLength(key), 7, 1), -1);
    EXPECT_EQ(cbterr, 20);
}

INSTANTIATE_TEST_SUITE_P(EveryNodeAndSlot, LeafMarkerAsChild,
                         testing::Values(MarkerChildCase{0, 0}, MarkerChildCase{0, 1}, MarkerChildCase{1, 0},
                                         MarkerChildCase{1, 1}, MarkerChildCase{2, 0},
                                         MarkerChildCase{2, 1}));

} // namespace
