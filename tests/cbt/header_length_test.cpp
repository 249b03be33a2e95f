// Headers and links that do not fit the file: a header's block numbers against the file's length at
// open, a free list that leads past the end, block offsets at the end of the 32-bit file offsets, and
// update steps that meet a link naming the node itself. Each ends with a clean error (or, for a file
// longer than its header says, works with the highest block taken from the file), the file grows by
// no more than one split per level and a new root per call, and no node is ever written over the
// header. Run under the sanitizer build.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "engine/cbt/node.h"
#include "engine/cbt/verify.h"
#include "tests/cbt/layer.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"

namespace {

constexpr uint16_t blockSize = 64;

// Two-byte keys: three fill most of a 64-byte leaf and two an internal node, so that every node has
// room for one more entry and insertions shift into siblings before they split.
std::vector<FixtureEntry> twoByteEntries(int count) {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({std::string(1, static_cast<char>('a' + i / 9)) + static_cast<char>('a' + i % 9),
                           static_cast<uint32_t>(i)});
    }
    return entries;
}

// 27 entries in a tree of height 3 (9 leaves, 3 nodes above them, the root), then `freeBlocks` free
// blocks chained on the free list.
TreeLayout buildThreeLevels(const std::string& path, int freeBlocks) {
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.leafEntries = 3;
    shape.internalEntries = 2;
    shape.freeBlocks = freeBlocks;
    return buildTree(path, twoByteEntries(27), shape);
}

HeaderFields headerOf(const TreeLayout& layout) {
    HeaderFields header;
    header.blockSize = blockSize;
    header.root = layout.root();
    header.highestBlock = layout.highestBlock;
    header.firstLeaf = layout.leaves().front();
    header.lastLeaf = layout.leaves().back();
    header.freeList = layout.freeBlocks.empty() ? 0 : layout.freeBlocks.front();
    header.height = layout.height();
    return header;
}

// What one engine call may add to a damaged file: one split per level and a new root.
uint64_t growthBound(int height) {
    return (static_cast<uint64_t>(height) + 2) * blockSize;
}

// Block 0 still holds a header (block size and check word), not a node written over it.
void expectHeaderBlock(const std::string& path) {
    const std::vector<uint8_t> header = readBytes(path, 0, cbtHeaderBytes);
    EXPECT_EQ(loadU16(header.data()), blockSize);
    EXPECT_EQ(headerCheckWord(header.data()), loadU16(header.data() + 24));
    EXPECT_NE(loadU32(header.data()), cbtLeafMarker);
}

// Runs three series of updates on the file, each from the file as it is now: finds and insertions
// over the whole key range, then the deletion of every entry from the first, and from the last (which
// merges every node into its previous one). Each call returns 1, or -1 with cbterr 20
// (a find also its own answers), and never grows the file by more than the bound. A failed update
// is not undone by the layer, so the file is put back as it was before it and the series goes on:
// what is checked is each update on the damage given, not on what a failure left. Returns the
// number of updates that ended as a damaged tree.
int runUpdates(const std::string& path, int height) {
    const std::string damaged = readFile(path);
    const std::vector<FixtureEntry> entries = twoByteEntries(27);
    int refused = 0;
    for (const int series : {0, 1, 2}) {
        const bool inserting = series == 0;
        std::vector<FixtureEntry> order = entries;
        if (series == 2) {
            std::reverse(order.begin(), order.end());
        }
        writeFile(path, damaged);
        CbtHandle* handle = cbtopen(path.c_str(), nullptr);
        const auto check = [&](const std::string& what, const std::function<int()>& call) {
            SCOPED_TRACE(what);
            EXPECT_EQ(cbtflush(handle), 1);
            const std::string before = readFile(path);
            const int result = call();
            EXPECT_LE(fileLength(path), before.size() + growthBound(height));
            if (result != -1) {
                return;
            }
            EXPECT_EQ(cbterr, 20) << "cbtwhere " << cbtwhere;
            ++refused;
            cbtcloseall();
            writeFile(path, before);
            ASSERT_EQ(cbtinit(8, 2048), 1);
            handle = cbtopen(path.c_str(), nullptr);
        };
        for (const FixtureEntry& entry : order) {
            if (handle == nullptr) {
                // A failed allocation left a free-list head past the end in the header.
                EXPECT_EQ(cbterr, 20);
                break;
            }
            if (inserting) {
                uint32_t data = 0;
                check("find " + entry.key, [&] {
                    return cbtfind(handle, keyBytes(entry.key), keyLength(entry.key), &data) == -1 ? -1 : 1;
                });
                for (const char* suffix : {"m", "n"}) {
                    const std::string key = entry.key + suffix;
                    check("insert " + key,
                          [&] { return cbtinsert(handle, keyBytes(key), keyLength(key), 1, 1); });
                }
            } else {
                check("delete " + entry.key, [&] {
                    return cbtdelete(handle, keyBytes(entry.key), keyLength(entry.key), entry.data);
                });
            }
        }
        if (handle != nullptr) {
            EXPECT_EQ(cbtclose(handle), 1);
        }
        expectHeaderBlock(path);
    }
    return refused;
}

struct HeaderCase {
    const char* name;
    std::function<void(const std::string&, const TreeLayout&, HeaderFields&)> damage;
    bool opens; // false: cbtopen refuses the file with cbterr 20, cbtwhere 7
};

const HeaderCase headerCases[] = {
    {"highest block one past the end",
     [](auto&, auto& layout, HeaderFields& header) { header.highestBlock = layout.highestBlock + 1; }, false},
    {"highest block far past the end",
     [](auto&, auto&, HeaderFields& header) { header.highestBlock = 0x400000; }, false},
    {"highest block whose next block wraps to offset 0",
     [](auto&, auto&, HeaderFields& header) { header.highestBlock = (1u << 26) - 1; }, false},
    {"highest block at the largest number",
     [](auto&, auto&, HeaderFields& header) { header.highestBlock = 0xFFFFFFFFu; }, false},
    {"highest block below the root",
     [](auto&, auto& layout, HeaderFields& header) { header.highestBlock = layout.root() - 1; }, false},
    {"root past the end",
     [](auto&, auto& layout, HeaderFields& header) { header.root = layout.highestBlock + 3; }, false},
    {"first leaf past the end",
     [](auto&, auto& layout, HeaderFields& header) { header.firstLeaf = layout.highestBlock + 1; }, false},
    {"last leaf past the end",
     [](auto&, auto& layout, HeaderFields& header) { header.lastLeaf = layout.highestBlock + 1; }, false},
    {"free-list head past the end",
     [](auto&, auto& layout, HeaderFields& header) { header.freeList = layout.highestBlock + 1; }, false},
    {"header cut short of its last block",
     [](auto& path, auto& layout, HeaderFields&) {
         std::filesystem::resize_file(path, uint64_t{layout.highestBlock} * blockSize + blockSize / 2);
     },
     false},
    // The free blocks after the tree lie past the header's highest block, as a run stopped before
    // its header write leaves them: the highest block comes from the file, and new blocks go after it.
    {"highest block below the blocks the file holds",
     [](auto&, auto& layout, HeaderFields& header) {
         header.highestBlock = layout.root();
         header.freeList = 0;
     },
     true},
    // The second free block's link leads past the end: the allocation after it ends as damage.
    {"free-list link past the end",
     [](auto& path, auto& layout, HeaderFields&) {
         std::vector<uint8_t> free(blockSize, 0);
         storeU32(free.data() + 4, layout.highestBlock + 40);
         writeBlock(path, blockSize, layout.freeBlocks[1], free);
     },
     true},
};

class DamagedHeader : public CbtLayer, public testing::WithParamInterface<HeaderCase> {};

TEST_P(DamagedHeader, EndsInACleanErrorOrUsesTheFile) {
    const HeaderCase& c = GetParam();
    init(8, 2048);
    const TreeLayout layout = buildThreeLevels(path(), 2);
    HeaderFields header = headerOf(layout);
    c.damage(path(), layout, header);
    writeHeader(path(), header);
    const uint64_t before = fileLength(path());
    const std::vector<uint8_t> bytes = readBytes(path(), 0, static_cast<uint32_t>(before));
    // A write past what the calls may add fails instead of making a sparse file of gigabytes.
    const FileSizeLimit limit(before + 60 * growthBound(layout.height()));

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    if (!c.opens) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(cbterr, 20);
        EXPECT_EQ(cbtwhere, 7);
        EXPECT_EQ(readBytes(path(), 0, static_cast<uint32_t>(before)), bytes);
        EXPECT_EQ(fileLength(path()), before);
        return;
    }
    ASSERT_NE(handle, nullptr) << cbterr << " " << cbtwhere;
    EXPECT_EQ(cbtclose(handle), 1);
    const int refused = runUpdates(path(), layout.height());
    // Only the damaged free list stops an update; the file longer than its header is whole.
    EXPECT_EQ(refused > 0, header.highestBlock == layout.highestBlock) << refused;
}

INSTANTIATE_TEST_SUITE_P(Headers, DamagedHeader, testing::ValuesIn(headerCases),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             std::string name;
                             for (const char* at = info.param.name; *at != 0; ++at) {
                                 if (std::isalnum(static_cast<unsigned char>(*at))) {
                                     name += *at;
                                 }
                             }
                             return name;
                         });

using HeaderAndLength = CbtLayer;

// A file longer than its header says: the highest block comes from the file, so the blocks past the
// header's are never handed out again; the header keeps its own value until the file grows, the
// verifier names the disagreement until then, and a sound file opens with its own header.
TEST_F(HeaderAndLength, BlocksPastTheHeadersHighestAreNeverReused) {
    init(8, 2048);
    const TreeLayout layout = buildThreeLevels(path(), 0);
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->file->highestBlock, layout.highestBlock);
    EXPECT_FALSE(handle->file->highestFromLength);
    EXPECT_TRUE(cbtverify(handle).ok);
    ASSERT_EQ(cbtclose(handle), 1);

    // Two blocks past the header's highest, the second only partly written: it is no block yet.
    const std::vector<uint8_t> orphan = encodeLeaf(blockSize, 0, 0, {{"zz", 99}});
    writeBlock(path(), blockSize, layout.highestBlock + 1, orphan);
    writeBytes(path(), (layout.highestBlock + 2) * blockSize, std::vector<uint8_t>(10, 0x77));
    handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->file->highestBlock, layout.highestBlock + 1);
    EXPECT_TRUE(handle->file->highestFromLength);
    EXPECT_EQ(cbtverify(handle).problem, "header's highest block is below the last block of the file");
    // A flush before the file grows keeps the header's own value: reading leaves the file as it was.
    const std::string found = readFile(path());
    ASSERT_EQ(cbtflush(handle), 1);
    EXPECT_EQ(readFile(path()), found);
    EXPECT_TRUE(handle->file->highestFromLength);
    // The first split takes the block after the orphan, over the partial bytes.
    for (char last = 'a'; handle->file->highestBlock == layout.highestBlock + 1 && last <= 'z'; ++last) {
        const std::string key = std::string("aa") + last;
        ASSERT_EQ(cbtinsert(handle, keyBytes(key), keyLength(key), 1, 1), 1);
    }
    EXPECT_EQ(handle->file->highestBlock, layout.highestBlock + 2);
    EXPECT_EQ(readBlock(path(), blockSize, layout.highestBlock + 1), orphan);
    EXPECT_EQ(fileLength(path()), (layout.highestBlock + 3) * uint64_t{blockSize});
    ASSERT_EQ(cbtflush(handle), 1);
    EXPECT_FALSE(handle->file->highestFromLength);
    EXPECT_EQ(cbtverify(handle).problem, "block neither in the tree nor on the free list");
}

// A header whose highest block ends the file exactly at 2^32 bytes (a sparse file): the next block
// would start at offset 2^32, which 32-bit offsets wrap to 0. The allocation refuses it with
// cbterr 7 before anything is written, and the header stays a header.
TEST_F(HeaderAndLength, ABlockPastThe32BitOffsetsIsRefused) {
    init(8, 2048);
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.leafEntries = 4;
    const TreeLayout layout = buildTree(path(), twoByteEntries(4), shape);
    ASSERT_EQ(layout.height(), 1);
    HeaderFields header = headerOf(layout);
    header.highestBlock = (1u << 26) - 1;
    writeHeader(path(), header);
    std::filesystem::resize_file(path(), uint64_t{1} << 32);
    const std::vector<uint8_t> first = readBytes(path(), 0, 2 * blockSize);

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << cbterr << " " << cbtwhere;
    EXPECT_FALSE(handle->file->highestFromLength);
    // The leaf is full: the insertion splits it, which needs a new block.
    EXPECT_EQ(cbtinsert(handle, keyBytes("ae"), 2, 100, 1), -1);
    EXPECT_EQ(cbterr, 7);
    EXPECT_EQ(cbtwhere, 23);
    uint32_t data = 0;
    EXPECT_EQ(cbtfind(handle, keyBytes("ad"), 2, &data), 2);
    EXPECT_EQ(cbtclose(handle), 1);
    EXPECT_EQ(fileLength(path()), uint64_t{1} << 32);
    EXPECT_EQ(readBytes(path(), 0, 2 * blockSize), first);
}

// The shape of the finding: a sound tree of four blocks, except that the last leaf's previous link
// names the leaf itself. An insertion that does not fit it shifts its first entry "into the left
// sibling", which has room for it: the entry would be copied within the leaf over the bytes it comes
// from. The insertion ends as a damaged tree before anything moves.
TEST_F(HeaderAndLength, ALeafIsNeverItsOwnLeftSibling) {
    init(8, 2048);
    TreeShape shape;
    shape.blockSize = blockSize;
    shape.leafEntries = 2;
    const TreeLayout layout =
        buildTree(path(), {{"a1", 1}, {"a2", 2}, {std::string(6, 'b'), 3}, {std::string(6, 'c'), 4}}, shape);
    ASSERT_EQ(layout.highestBlock, 3u);
    const BlockAddress last = layout.leaves().back();
    std::vector<uint8_t> block = readBlock(path(), blockSize, last);
    storeU32(block.data() + 4, last);
    writeBlock(path(), blockSize, last, block);
    const std::string before = readFile(path());

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    const std::string key(13, 'd');
    EXPECT_EQ(cbtinsert(handle, keyBytes(key), keyLength(key), 5, 1), -1);
    EXPECT_EQ(cbterr, 20);
    EXPECT_EQ(cbtwhere, 29);
    EXPECT_EQ(cbtclose(handle), 1);
    EXPECT_EQ(readFile(path()), before);
}

// Links that name the node itself, on each level of a tree of height 3: a node's previous and next
// links and an internal node's child. Every update that follows such a link ends as a damaged tree
// before an entry moves (no copy between overlapping ranges under the sanitizers).
struct SelfLinkCase {
    const char* name;
    int level;       // 0 = the root's
    int node;        // on that level
    uint32_t offset; // of the link in the node: 4 previous, 8 next, 0 the leftmost child, 24 the first
                     // slot's child
};

class SelfLink : public CbtLayer, public testing::WithParamInterface<SelfLinkCase> {};

TEST_P(SelfLink, EndsUpdatesAsADamagedTree) {
    const SelfLinkCase& c = GetParam();
    init(8, 2048);
    const TreeLayout layout = buildThreeLevels(path(), 0);
    ASSERT_EQ(layout.height(), 3);
    const BlockAddress damaged =
        layout.levels.at(static_cast<size_t>(c.level)).at(static_cast<size_t>(c.node));
    std::vector<uint8_t> block = readBlock(path(), blockSize, damaged);
    storeU32(block.data() + c.offset, damaged);
    writeBlock(path(), blockSize, damaged, block);
    const FileSizeLimit limit(fileLength(path()) + 60 * growthBound(layout.height()));

    EXPECT_GT(runUpdates(path(), layout.height()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, SelfLink,
    testing::Values(SelfLinkCase{"LeafPrevious", 2, 4, 4}, SelfLinkCase{"LeafNext", 2, 4, 8},
                    SelfLinkCase{"FirstLeafNext", 2, 0, 8}, SelfLinkCase{"LastLeafPrevious", 2, 8, 4},
                    SelfLinkCase{"MiddlePrevious", 1, 1, 4}, SelfLinkCase{"MiddleNext", 1, 1, 8},
                    SelfLinkCase{"MiddleLeftmostChild", 1, 1, 0}, SelfLinkCase{"MiddleSlotChild", 1, 1, 24},
                    SelfLinkCase{"RootNext", 0, 0, 8}, SelfLinkCase{"RootLeftmostChild", 0, 0, 0},
                    SelfLinkCase{"RootSlotChild", 0, 0, 24}),
    [](const testing::TestParamInfo<SelfLinkCase>& info) { return std::string(info.param.name); });

} // namespace
