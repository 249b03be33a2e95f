// The tree verifier accepts sound trees and names the block of each kind of violation.
#include <functional>

#include "engine/blockstore/blockstore.h"
#include "engine/cbt/verify.h"
#include "platform/endian.h"
#include "tests/cbt/layer.h"
#include "tests/cbt/sample_tree.h"

namespace {

void patchHeader(const std::string& path, const TreeLayout& layout,
                 const std::function<void(HeaderFields&)>& change) {
    // The fields start as copies of the sample's own header, so after change alters one of them
    // the rewritten header differs from a sound one in that field only; freeList takes the first
    // free block, which assumes the layout has at least one.
    HeaderFields header;
    header.root = layout.root();
    header.highestBlock = layout.highestBlock;
    header.firstLeaf = layout.leaves().front();
    header.lastLeaf = layout.leaves().back();
    header.freeList = layout.freeBlocks.front();
    header.height = layout.height();
    change(header);
    writeHeader(path, header);
}

// Changes one byte of a block in the pool only, as an update that is not yet flushed would.
void changeCached(CbtHandle* handle, BlockAddress block, uint32_t offset, uint8_t value) {
    uint8_t* bytes = blkget(handle->file->blockFile, block);
    // An ASSERT inside a void helper returns only from this helper, so the calling test carries on
    // and fails later through the verifier's result.
    ASSERT_NE(bytes, nullptr);
    bytes[offset] = value;
    ASSERT_EQ(blkput(handle->file->blockFile, bytes, 0), 1);
}

using Verify = CbtLayer;

TEST_F(Verify, AcceptsSoundTrees) {
    init(6, 2048);
    struct Case {
        const char* name;
        std::vector<FixtureEntry> entries;
        TreeShape shape;
    };
    // The keys run from "1000" to "1499"; all have four digits, so their string order is their
    // numeric order and the builder gets them sorted.
    std::vector<FixtureEntry> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back({std::to_string(1000 + i), static_cast<uint32_t>(i)});
    }
    std::vector<FixtureEntry> duplicates;
    for (int i = 0; i < 30; ++i) {
        // Ten entries (i = 0, 3, ..., 27) get "Same" and twenty get "same"; the verifier has to
        // take them as equal keys, so a run of them spanning several leaves must not count as
        // slots out of order.
        duplicates.push_back({i % 3 == 0 ? "Same" : "same", static_cast<uint32_t>(i)});
    }
    const Case cases[] = {
        {"empty", {}, TreeShape{}},
        {"empty with free blocks", {}, TreeShape{512, 4, 3, 3}},
        {"one leaf", {{"A", 1}, {"B", 2}}, TreeShape{}},
        {"empty keys", {{"", 1}, {"", 2}, {"A", 3}}, TreeShape{}},
        {"37-byte blocks", many, TreeShape{37, 1, 1, 0}},
        {"512-byte blocks", many, TreeShape{512, 9, 5, 4}},
        {"2048-byte blocks", many, TreeShape{2048, 60, 3, 1}},
        {"equal keys across leaves", duplicates, TreeShape{512, 4, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buildTree(path(), c.entries, c.shape);
        CbtHandle* handle = cbtopen(path().c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
        const CbtVerifyResult result = cbtverify(handle);
        // On failure the message shows the block the verifier blamed and its wording, so a
        // regression on one shape is located at once.
        EXPECT_TRUE(result.ok) << result.block << ": " << result.problem;
        ASSERT_EQ(cbtclose(handle), 1);
    }
    // A freshly created file with the smallest block size of the cases must verify too; comparing
    // problem with the empty text prints any message the verifier gives.
    CbtHandle* created = cbtcreate(path().c_str(), nullptr, 37);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(cbtverify(created).problem, "");
}

TEST_F(Verify, RefusesAHandleThatIsNotOpen) {
    init();
    // A value-initialised handle that was never opened; the verifier has to refuse it from its
    // fields alone.
    CbtHandle stray{};
    EXPECT_FALSE(cbtverify(&stray).ok);
}

// One way to damage the sample tree. damageFile edits the file before it is opened, damageOpen
// edits the open handle or its pool, and either may be null. block computes the expected block
// from the layout, because block numbers depend on how buildSample placed the nodes.
struct Violation {
    const char* name;
    std::function<void(const std::string&, const TreeLayout&)> damageFile;
    std::function<void(CbtHandle*, const std::string&, const TreeLayout&)> damageOpen;
    std::function<BlockAddress(const TreeLayout&)> block;
    const char* problem;
};

// The offsets below follow the node layout: a 16-byte header whose first four bytes hold the leaf
// marker (or, in an internal node, the leftmost child, and in a free block the first link), the
// previous link at 4, the next link at 8, the slot count at 12 and the start of the key area at
// 14, then 8-byte slots whose first two bytes are a key offset; a free block's next free block is
// at 4.
const Violation violations[] = {
    {"header block check word", nullptr, [](CbtHandle* h, auto&, auto&) { changeCached(h, 0, 24, 0x77); },
     [](auto&) { return 0u; }, "check word of the header block does not match"},
    {"stale check word in memory", nullptr, [](CbtHandle* h, auto&, auto&) { h->file->checkWord ^= 1; },
     [](auto&) { return 0u; }, "check word of the header in memory does not match"},
    {"file length", nullptr,
     [](CbtHandle*, auto& path, auto& layout) {
         // One byte at offset (highest block + 1) x block size makes the file one byte longer than
         // whole blocks allow.
         writeBytes(path, (layout.highestBlock + 1) * sampleBlockSize, {1});
     },
     [](auto&) { return 0u; }, "file length is not (highest block + 1) x block size"},
    {"bytes after the header", [](auto& path, auto&) { writeBytes(path, 100, {5}); }, nullptr,
     [](auto&) { return 0u; }, "header block holds nonzero bytes after the header"},
    {"first leaf of an empty tree",
     [](auto& path, auto& layout) { patchHeader(path, layout, [](HeaderFields& h) { h.firstLeaf = 0; }); },
     nullptr, [](auto&) { return 0u; }, "root, height and first and last leaf disagree about an empty tree"},
    {"leaf marker missing", [](auto& path, auto& layout) { patchU32(path, layout.leaves()[2], 0, 3); },
     nullptr, [](auto& layout) { return layout.leaves()[2]; }, "internal node on the leaf level"},
    {"empty leaf",
     [](auto& path, auto& layout) {
         // The rewritten leaf keeps leaves()[1] as its next link and 0 as its previous one, so its
         // emptiness is the only thing wrong with it.
         writeBlock(path, sampleBlockSize, layout.leaves()[0],
                    encodeLeaf(sampleBlockSize, 0, layout.leaves()[1], {}));
     },
     nullptr, [](auto& layout) { return layout.leaves()[0]; }, "empty leaf"},
    {"count beyond the slot area",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 12, 100); }, nullptr,
     [](auto& layout) { return layout.leaves()[1]; }, "slot table runs into the key area"},
    {"key area start beyond the block",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 14, 513); }, nullptr,
     [](auto& layout) { return layout.leaves()[1]; }, "key area starts beyond the block"},
    {"gap before the first key",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 14, 512 - 26); }, nullptr,
     [](auto& layout) { return layout.leaves()[1]; }, "key area not packed in slot order"},
    {"key offset of a non-neighbour",
     [](auto& path, auto& layout) {
         // Slot 2's key offset is set to the offset read from slot 0, so two slots share key bytes
         // and slot 2's key no longer lies next to its neighbour's.
         patchU16(path, layout.leaves()[1], 16 + 2 * 8,
                  loadU16(readBlock(path, sampleBlockSize, layout.leaves()[1]).data() + 16));
     },
     nullptr, [](auto& layout) { return layout.leaves()[1]; }, "key area not packed in slot order"},
    {"key bytes missing at the end",
     [](auto& path, auto& layout) { patchU16(path, layout.leaves()[1], 16 + 3 * 8 + 2, 5); }, nullptr,
     [](auto& layout) { return layout.leaves()[1]; }, "key area does not end at the block size"},
    {"free space not zero (in the pool only)", nullptr,
     [](CbtHandle* h, auto&, auto& layout) { changeCached(h, layout.leaves()[4], 100, 0xAA); },
     [](auto& layout) { return layout.leaves()[4]; }, "free space holds nonzero bytes"},
    {"slots out of order",
     [](auto& path, auto& layout) {
         // key104 and key105 trade their last digits.
         writeBytes(path, layout.leaves()[1] * sampleBlockSize + 512 - 24 + 5, {'5'});
         // Both keys are six bytes long with their last digit at +5, so the key area stays packed
         // and only the order of the keys changes.
         writeBytes(path, layout.leaves()[1] * sampleBlockSize + 512 - 18 + 5, {'4'});
     },
     nullptr, [](auto& layout) { return layout.leaves()[1]; }, "slots out of order"},
    {"entry below its separator", [](auto& path, auto& layout) { patchU32(path, layout.root(), 16 + 4, 14); },
     nullptr, [](auto& layout) { return layout.leaves()[3]; }, "entry below the separator of its subtree"},
    {"entry at or above the next separator",
     [](auto& path, auto& layout) {
         // The separator key104 of the first internal node becomes key102.
         const uint16_t offset = loadU16(readBlock(path, sampleBlockSize, layout.levels[1][0]).data() + 16);
         // The two bytes at 16 are the key offset of the first slot of that internal node; byte 5
         // of its key is the last digit.
         writeBytes(path, layout.levels[1][0] * sampleBlockSize + offset + 5, {'2'});
     },
     nullptr, [](auto& layout) { return layout.leaves()[0]; }, "entry at or above the next separator"},
    {"height above the tree",
     [](auto& path, auto& layout) { patchHeader(path, layout, [](HeaderFields& h) { h.height = 4; }); },
     nullptr, [](auto& layout) { return layout.leaves()[0]; }, "leaf above the bottom level"},
    {"height below the tree",
     [](auto& path, auto& layout) { patchHeader(path, layout, [](HeaderFields& h) { h.height = 2; }); },
     nullptr, [](auto& layout) { return layout.levels[1][0]; }, "internal node on the leaf level"},
    {"height beyond any tree",
     [](auto& path, auto& layout) { patchHeader(path, layout, [](HeaderFields& h) { h.height = 30000; }); },
     nullptr, [](auto&) { return 0u; }, "height beyond any tree the file can hold"},
    {"previous link of a leaf", [](auto& path, auto& layout) { patchU32(path, layout.leaves()[2], 4, 0); },
     nullptr, [](auto& layout) { return layout.leaves()[2]; },
     "previous link does not name the node before it on its level"},
    {"next link of a leaf",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[1], 8, layout.leaves()[3]); }, nullptr,
     [](auto& layout) { return layout.leaves()[1]; },
     "next link does not name the node after it on its level"},
    {"previous link of an internal node",
     [](auto& path, auto& layout) { patchU32(path, layout.levels[1][1], 4, 0); }, nullptr,
     [](auto& layout) { return layout.levels[1][1]; },
     "previous link does not name the node before it on its level"},
    {"next link past the last leaf",
     [](auto& path, auto& layout) { patchU32(path, layout.leaves()[5], 8, layout.freeBlocks[0]); }, nullptr,
     [](auto& layout) { return layout.leaves()[5]; }, "last node on its level has a next link"},
    {"header's last leaf",
     [](auto& path, auto& layout) {
         // The header names the leaf before the rightmost one, and the verifier blames the leaf
         // the header names.
         patchHeader(path, layout, [&](HeaderFields& h) { h.lastLeaf = layout.leaves()[4]; });
     },
     nullptr, [](auto& layout) { return layout.leaves()[4]; },
     "header's last leaf is not the rightmost leaf"},
    {"header's first leaf",
     [](auto& path, auto& layout) {
         // The first leaf moves one to the right, leaving leaves()[0] still reachable from the
         // root.
         patchHeader(path, layout, [&](HeaderFields& h) { h.firstLeaf = layout.leaves()[1]; });
     },
     nullptr, [](auto& layout) { return layout.leaves()[1]; },
     "header's first leaf is not the leftmost leaf"},
    {"child of two parents",
     [](auto& path, auto& layout) { patchU32(path, layout.levels[1][1], 0, layout.leaves()[2]); }, nullptr,
     [](auto& layout) { return layout.leaves()[2]; }, "node reached twice in the tree"},
    {"child link outside the file",
     [](auto& path, auto& layout) { patchU32(path, layout.root(), 16 + 8, 99); }, nullptr,
     [](auto& layout) { return layout.root(); }, "child link outside the file"},
    {"internal root without a child",
     [](auto& path, auto& layout) { patchU16(path, layout.root(), 12, 0xFFFF); }, nullptr,
     [](auto& layout) { return layout.root(); }, "internal node without a child"},
    {"free list loops",
     [](auto& path, auto& layout) { patchU32(path, layout.freeBlocks[1], 4, layout.freeBlocks[0]); }, nullptr,
     [](auto& layout) { return layout.freeBlocks[0]; }, "free list loops"},
    {"free block in the tree",
     [](auto& path, auto& layout) {
         // The free list now starts at a leaf that the tree also reaches, so that leaf is blamed.
         patchHeader(path, layout, [&](HeaderFields& h) { h.freeList = layout.leaves()[0]; });
     },
     nullptr, [](auto& layout) { return layout.leaves()[0]; }, "free block is in the tree"},
    {"free block with a first link",
     [](auto& path, auto& layout) { patchU32(path, layout.freeBlocks[0], 0, 5); }, nullptr,
     [](auto& layout) { return layout.freeBlocks[0]; }, "free block without 0 in its first link"},
    {"free list link outside the file",
     [](auto& path, auto& layout) { patchU32(path, layout.freeBlocks[1], 4, 500); }, nullptr,
     [](auto&) { return 500u; }, "free list link outside the file"},
    {"block neither in the tree nor free",
     [](auto& path, auto& layout) {
         // Starting the list at block 11 orphans block 10: it is neither reachable from the root
         // nor on the free list.
         patchHeader(path, layout, [&](HeaderFields& h) { h.freeList = layout.freeBlocks[1]; });
     },
     nullptr, [](auto& layout) { return layout.freeBlocks[0]; },
     "block neither in the tree nor on the free list"},
    {"tree blocks under an empty header",
     [](auto& path, auto& layout) {
         // The comma expression zeroes root, first and last leaf and height, so the header
         // describes an empty tree while all the tree blocks are still there; block 1 is the first
         // of them the verifier reports.
         patchHeader(path, layout,
                     [](HeaderFields& h) { h.root = h.firstLeaf = h.lastLeaf = 0, h.height = 0; });
     },
     nullptr, [](auto&) { return 1u; }, "block neither in the tree nor on the free list"},
};

class VerifyViolation : public CbtLayer, public testing::WithParamInterface<Violation> {};

TEST_P(VerifyViolation, NamesTheBlock) {
    // The offsets in the violation table, such as 512 - 26 and 513, assume 512-byte blocks.
    init(4, 512);
    const Violation& v = GetParam();
    const TreeLayout layout = buildSample(path(), 2); // free blocks 10 -> 11
    if (v.damageFile) {
        v.damageFile(path(), layout);
    }
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    if (v.damageOpen) {
        v.damageOpen(handle, path(), layout);
    }
    // cbterr is cleared first, so the last expectation shows the verifier reports damage through
    // its result and sets no error code.
    cbterr = 0;
    const CbtVerifyResult result = cbtverify(handle);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.block, v.block(layout));
    EXPECT_EQ(result.problem, v.problem);
    // A damaged tree is a finding, not a failed call.
    EXPECT_EQ(cbterr, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VerifyViolation, testing::ValuesIn(violations),
                         [](const testing::TestParamInfo<Violation>& info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so every other character of the table name is dropped;
                             // "header's last leaf" becomes "headerslastleaf".
                             std::string name;
                             for (const char* at = info.param.name; *at != 0; ++at) {
                                 if (std::isalnum(static_cast<unsigned char>(*at))) {
                                     name += *at;
                                 }
                             }
                             return name;
                         });

} // namespace
