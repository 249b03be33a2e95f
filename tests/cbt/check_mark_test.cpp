// Nodes are checked once per read of their block: damage that reaches the file while a sound copy of
// the node is cached is still refused once the node is read again, after its buffer was reused for
// other blocks or after the file was closed and opened again.
#include "platform/endian.h"
#include "tests/cbt/layer.h"

namespace {

constexpr uint16_t markedBlockSize = 512;

enum class Reread { afterEviction, afterReopen };

// Damage to one leaf that a check refuses: the node check (a count beyond the slot area) or only
// the layout check of the update steps (a key area start two bytes before the first key).
enum class Damage { count, layout };

struct MarkCase {
    Damage damage;
    Reread reread;
};

class CheckMark : public CbtLayer, public testing::WithParamInterface<MarkCase> {};

TEST_P(CheckMark, DamageOnDiskIsRefusedWhenTheNodeIsReadAgain) {
    const MarkCase c = GetParam();
    init(4, markedBlockSize);
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 24; ++i) {
        entries.push_back({"key" + std::to_string(100 + i), static_cast<uint32_t>(i + 1)});
    }
    // Leaves 1-6 of 4 entries each, internal nodes 7 and 8, root 9.
    TreeShape shape;
    shape.internalEntries = 2;
    const TreeLayout layout = buildTree(path(), entries, shape);
    const BlockAddress leaf = layout.leaves()[2];

    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    // An insertion into the leaf passes both checks on it; the flush leaves its cached copy clean.
    const std::string added = "key1085";
    ASSERT_EQ(cbtinsert(handle, keyBytes(added), keyLength(added), 99, 1), 1);
    ASSERT_EQ(cbtflush(handle), 1);

    const uint32_t base = leaf * markedBlockSize;
    std::vector<uint8_t> field(2);
    if (c.damage == Damage::count) {
        storeU16(field.data(), 100);
        writeBytes(path(), base + 12, field);
    } else {
        const uint16_t keyAreaStart = loadU16(readBytes(path(), base + 14, 2).data());
        storeU16(field.data(), static_cast<uint16_t>(keyAreaStart - 2));
        writeBytes(path(), base + 14, field);
    }

    uint32_t data = 0;
    if (c.reread == Reread::afterEviction) {
        // Finds in the other leaves pin more blocks than the pool holds after the damaged leaf.
        for (const char* key : {"key101", "key105", "key113", "key117", "key121"}) {
            ASSERT_EQ(cbtfind(handle, keyBytes(key), keyLength(key), &data), 2) << key;
        }
    } else {
        ASSERT_EQ(cbtclose(handle), 1);
        handle = cbtopen(path().c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
    }

    if (c.damage == Damage::count) {
        EXPECT_EQ(cbtfind(handle, keyBytes("key109"), 6, &data), -1);
    } else {
        EXPECT_EQ(cbtinsert(handle, keyBytes("key1095"), 7, 98, 1), -1);
    }
    EXPECT_EQ(cbterr, 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMark,
                         testing::Values(MarkCase{Damage::count, Reread::afterEviction},
                                         MarkCase{Damage::count, Reread::afterReopen},
                                         MarkCase{Damage::layout, Reread::afterEviction},
                                         MarkCase{Damage::layout, Reread::afterReopen}),
                         [](const testing::TestParamInfo<MarkCase>& info) {
                             return std::string(info.param.damage == Damage::count ? "Count" : "Layout") +
                                    (info.param.reread == Reread::afterEviction ? "AfterEviction"
                                                                                : "AfterReopen");
                         });

} // namespace
