// Walks over links that loop: an insertion whose separator repair or new root walks a level whose
// next links run into a circle (or onto a node of the wrong kind), or whose block allocation follows
// a free list that comes back to a block in use, ends with cbterr 20, and the file grows by no more
// than the blocks of one split per level and a new root (the walks used to go on while the splits they
// caused raised their bound, or to end as a duplicate entry).
#include <string>
#include <vector>

#include "engine/cbt/node.h"
#include "tests/cbt/layer.h"

namespace {

constexpr uint16_t blockSize = 64;

// count keys of the prefix and one letter; with a prefix of one byte, four fill a 64-byte leaf
// (16 + 4 x (8 + 2)) and three an internal node (16 + 3 x (12 + 2)).
std::vector<FixtureEntry> twoByteKeys(const std::string& prefix, int count, uint32_t data) {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({prefix + static_cast<char>('a' + i), data + static_cast<uint32_t>(i)});
    }
    return entries;
}

std::vector<FixtureEntry> fullTreeEntries() {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 64; ++i) {
        entries.push_back({std::string(1, static_cast<char>('a' + i / 8)) + static_cast<char>('a' + i % 8),
                           static_cast<uint32_t>(i)});
    }
    return entries;
}

// A full node for the circle, of the kind of the level: a leaf, or an internal node whose children
// are all the extra leaf `child`.
std::vector<uint8_t> fullNode(bool leaf, BlockAddress next, const std::string& keyPrefix,
                              BlockAddress child) {
    if (leaf) {
        return encodeLeaf(blockSize, 0, next, twoByteKeys(keyPrefix, 4, 1000));
    }
    return encodeInternal(blockSize, 0, next, {child, child, child, child}, twoByteKeys(keyPrefix, 3, 2000));
}

struct LoopCase {
    const char* name;
    int height;     // of the full tree: 1 (a root leaf) or 3
    int level;      // the level (0 = the root's) whose first node's next link leads into the circle; -1 for
                    // the free list
    bool wrongKind; // the link leads to a node of the other kind instead of a circle
};

class UpdateLoops : public CbtLayer, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(UpdateLoops, EndAsADamagedTreeWithoutGrowingTheFile) {
    const LoopCase& c = GetParam();
    init(8, 2048);
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.freeBlocks = 6;
    std::vector<FixtureEntry> entries = fullTreeEntries();
    entries.resize(c.height == 1 ? 4 : 64);
    const TreeLayout layout = buildTree(path(), entries, shape);
    ASSERT_EQ(layout.height(), c.height);
    // The six blocks after the tree: the first three form the circle, long enough that the level
    // above splits while the walk goes round; the other three are leaves for the children of the
    // circle's nodes when they are internal nodes.
    const std::vector<BlockAddress>& extra = layout.freeBlocks;
    HeaderFields header;
    header.blockSize = blockSize;
    header.root = layout.root();
    header.highestBlock = layout.highestBlock;
    header.firstLeaf = layout.leaves().front();
    header.lastLeaf = layout.leaves().back();
    header.height = layout.height();
    if (c.level < 0) {
        // The free list runs 1st -> 2nd -> 1st; the other free blocks are linked from nowhere.
        std::vector<uint8_t> free(blockSize, 0);
        storeU32(free.data() + 4, extra[0]);
        writeBlock(path(), blockSize, extra[1], free);
        header.freeList = extra[0];
    } else {
        const bool leaf = (c.level == c.height - 1) != c.wrongKind;
        for (size_t i = 0; i < 3; ++i) {
            const std::string prefix = std::string("~") + static_cast<char>('a' + i);
            const BlockAddress next = c.wrongKind ? 0 : extra[(i + 1) % 3];
            writeBlock(path(), blockSize, extra[i], fullNode(leaf, next, prefix, extra[3 + i]));
            writeBlock(path(), blockSize, extra[3 + i],
                       encodeLeaf(blockSize, 0, 0, twoByteKeys(prefix + "k", 4, 3000)));
        }
        const BlockAddress first = layout.levels[static_cast<size_t>(c.level)].front();
        std::vector<uint8_t> node = readBlock(path(), blockSize, first);
        storeU32(node.data() + 8, extra[0]);
        writeBlock(path(), blockSize, first, node);
    }
    writeHeader(path(), header);
    const uint64_t before = fileLength(path());

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    // Into the full first leaf: every level splits (the free list gives blocks until it comes back
    // to one it gave).
    EXPECT_EQ(cbtinsert(handle, keyBytes("a0"), 2, 100, 1), -1);
    EXPECT_EQ(cbterr, 20);
    cbtflush(handle);
    // One split on each level, the new root's level included, and the new root.
    EXPECT_LE(fileLength(path()), before + (static_cast<uint64_t>(c.height) + 2) * blockSize);
}

INSTANTIATE_TEST_SUITE_P(
    Circles, UpdateLoops,
    ::testing::Values(LoopCase{"RootLeafLevel", 1, 0, false},
                      LoopCase{"RootLeafLevelToAnInternalNode", 1, 0, true},
                      LoopCase{"LeafLevel", 3, 2, false}, LoopCase{"MiddleLevel", 3, 1, false},
                      LoopCase{"RootLevel", 3, 0, false}, LoopCase{"FreeList", 3, -1, false}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

using UpdateGrowth = CbtLayer;

// A level whose nodes lost their separators before the call: the root holds only its leftmost child,
// while 24 full leaves hang on the leaf chain. An insertion that splits the first leaf repairs the
// separators of its run, which here would take every leaf of the chain and split the root again and
// again; the run ends as a damaged tree once it needs more separators than the call made nodes (and
// two for shifts), and the file grows by no more than one split per level and a new root.
TEST_F(UpdateGrowth, ARepairRunNeverAddsMoreSeparatorsThanTheCallMadeNodes) {
    init(8, 2048);
    TreeShape shape;
    shape.blockSize = blockSize;
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 96; ++i) {
        entries.push_back({std::string(1, static_cast<char>('a' + i / 8)) + static_cast<char>('a' + i % 8),
                           static_cast<uint32_t>(i)});
    }
    const TreeLayout layout = buildTree(path(), entries, shape);
    ASSERT_EQ(layout.leaves().size(), 24u);
    // The root becomes an internal node over the first leaf alone, a tree of height 2.
    writeBlock(path(), blockSize, layout.root(),
               encodeInternal(blockSize, 0, 0, {layout.leaves().front()}, {}));
    HeaderFields header;
    header.blockSize = blockSize;
    header.root = layout.root();
    header.highestBlock = layout.highestBlock;
    header.firstLeaf = layout.leaves().front();
    header.lastLeaf = layout.leaves().back();
    header.height = 2;
    writeHeader(path(), header);
    const uint64_t before = fileLength(path());

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(cbtinsert(handle, keyBytes("aa0"), 3, 100, 1), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 42);
    EXPECT_LE(fileLength(path()), before + (2 + 2) * uint64_t{blockSize});
}

} // namespace
