/*
 * Checks the category table in a catalog configuration and the 16-bit flag sets that refer to its
 * slots. The CategorySet tests fix which stored bit each slot uses. The table tests apply each
 * edit to a table whose slots carry random trailing bytes, then compare every slot with the old
 * slot it should now hold. The remap tests apply command lists to flag words and check both the
 * new word and the CategoryRemap result. The last test applies random edits to a table and to a
 * flag set together, and requires every flag to stay on the name it was set for.
 */
#include "catalog/categories.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

// ---- CategorySet ----

TEST(CategorySet, EachCategoryHasItsBit) {
    // byte 0 and byte 1 of the stored set with only category k
    const std::array<std::array<uint8_t, 2>, categorySlotCount> bytes = {{
        {0x01, 0x00},
        {0x00, 0x01},
        {0x00, 0x02},
        {0x00, 0x04},
        {0x02, 0x00},
        {0x04, 0x00},
        {0x08, 0x00},
        {0x10, 0x00},
        {0x20, 0x00},
        {0x40, 0x00},
        {0x80, 0x00},
        {0x00, 0x08},
        {0x00, 0x10},
        {0x00, 0x20},
        {0x00, 0x40},
    }};
    // Each category is set alone in an empty set and then stored, so a wrong bit shows up as a
    // wrong byte pair. Loading those bytes back must give that category's flag and no other, which
    // also checks that load and store use the same bit order.
    for (int16_t k = 0; k < categorySlotCount; ++k) {
        CategorySet set{0};
        categoryFlag(set, k, true);
        std::array<uint8_t, 2> stored{};
        storeCategorySet(stored, set);
        EXPECT_EQ(stored, bytes[static_cast<size_t>(k)]) << "category " << k;
        const CategorySet loaded = loadCategorySet(stored);
        for (int16_t other = 0; other < categorySlotCount; ++other) {
            EXPECT_EQ(categoryFlag(loaded, other), other == k) << k << " " << other;
        }
    }
}

TEST(CategorySet, WritingAFlagLeavesTheOthersAndTheExemptFlag) {
    CategorySet set{0xFFFF};
    // Starting from 0xFFFF, clearing category 4 must drop only word bit 0x0002, giving 0xFFFD;
    // setting it again must restore 0xFFFF.
    categoryFlag(set, 4, false);
    EXPECT_EQ(set.word, 0xFFFD);
    categoryFlag(set, 4, true);
    EXPECT_EQ(set.word, 0xFFFF);
    // Writing a category flag keeps exemptFlag in the word: from a word holding only exemptFlag,
    // setting category 14 must give 0xC000.
    set.word = exemptFlag;
    categoryFlag(set, 14, true);
    EXPECT_EQ(set.word, 0xC000);
    // Outside the table: nothing read, nothing written.
    categoryFlag(set, 15, true);
    categoryFlag(set, -1, true);
    EXPECT_EQ(set.word, 0xC000);
    // Reading slot 15 from a word with every bit set must still give false, so an out-of-range
    // read never reaches a bit of the word.
    EXPECT_FALSE(categoryFlag(CategorySet{0xFFFF}, 15));
}

// ---- table edits ----

// The 16 bytes of one slot: name (9), tag (4), code (3).
std::string slotBytes(const CatalogConfig& config, int16_t slot) {
    // Each field is copied at its full width, with its NULs and trailing bytes, so two slots
    // compare equal only when every byte matches.
    const auto field = [&](ConfigField f) {
        return std::string(reinterpret_cast<const char*>(config.bytes.data()) + f.offset, f.width);
    };
    return field(categoryNameField(slot)) + field(categoryTagField(slot)) + field(categoryCodeField(slot));
}

// What a slot holds after it received a new category.
std::string newSlotBytes(const std::string& name) {
    std::string bytes = name;
    bytes.resize(9, '\0');
    // A new slot holds the name padded with NULs to the 9-byte name field, then the tag PCB with
    // its NUL in the 4-byte tag field, then three NUL code bytes. The explicit length 7 keeps the
    // embedded NULs, which a char-pointer constructor would stop at.
    return bytes + std::string("PCB\0\0\0\0", 7);
}

// A table whose slots carry distinct bytes after each text's NUL, so that a slot that is not moved
// whole, byte for byte, shows.
CatalogConfig fullTable() {
    CatalogConfig config;
    // The fixed seed gives the same filler bytes in every run. The random bytes after each text's
    // NUL make a slot that copied only its text differ from the old slot.
    std::mt19937 random(3);
    for (uint8_t& byte : config.bytes) {
        byte = static_cast<uint8_t>(random());
    }
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        const std::string name = "C" + std::to_string(slot);
        std::memcpy(config.bytes.data() + categoryNameField(slot).offset, name.c_str(), name.size() + 1);
        config.bytes[categoryTagField(slot).offset] = static_cast<uint8_t>('a' + slot);
        config.bytes[categoryTagField(slot).offset + 1] = '\0';
        // Only the first code byte is cleared, so the other two code bytes of each slot stay
        // random.
        config.bytes[categoryCodeField(slot).offset] = '\0';
    }
    return config;
}

TEST(CategoryTable, EditsMoveWholeSlotsAndWriteNewOnesClean) {
    // An expected slot: the index of the old slot it now holds, or the name of a new category.
    using Expected = std::variant<int, std::string>;
    struct Case {
        const char* what;
        void (*edit)(CatalogConfig&);
        std::vector<Expected> slots;
    };
    // An empty string as the expected value means a slot written like a new category with an empty
    // name: after a delete, the last slot comes out blank with tag PCB instead of keeping old
    // bytes. A move places the source before the old occupant of the destination: moving 2 before
    // 5 lands it in slot 4, and moving 3 before 4 changes nothing. An insert into a full table
    // drops slot 14.
    const std::vector<Case> cases = {
        {"DELETE slot 2",
         [](CatalogConfig& c) { deleteCategory(c, 2); },
         {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, std::string()}},
        {"DELETE slot 14",
         [](CatalogConfig& c) { deleteCategory(c, 14); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, std::string()}},
        {"SWAP slots 3 and 7",
         [](CatalogConfig& c) { swapCategories(c, 3, 7); },
         {0, 1, 2, 7, 4, 5, 6, 3, 8, 9, 10, 11, 12, 13, 14}},
        {"REPLACE slot 4",
         [](CatalogConfig& c) { replaceCategory(c, 4, "Info"); },
         {0, 1, 2, 3, std::string("Info"), 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"INSERT before slot 0 of a full table",
         [](CatalogConfig& c) { insertCategory(c, 0, "NEWONE"); },
         {std::string("NEWONE"), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"INSERT before slot 14",
         [](CatalogConfig& c) { insertCategory(c, 14, "LAST8CHR"); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, std::string("LAST8CHR")}},
        {"MOVE slot 2 before slot 5",
         [](CatalogConfig& c) { moveCategory(c, 2, 5); },
         {0, 1, 3, 4, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"MOVE slot 5 before slot 2",
         [](CatalogConfig& c) { moveCategory(c, 5, 2); },
         {0, 1, 5, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"MOVE slot 3 before slot 4",
         [](CatalogConfig& c) { moveCategory(c, 3, 4); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"MOVE slot 14 before slot 0",
         [](CatalogConfig& c) { moveCategory(c, 14, 0); },
         {14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"MOVE slot 0 before slot 14",
         [](CatalogConfig& c) { moveCategory(c, 0, 14); },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 14}},
        {"slots out of range",
         [](CatalogConfig& c) {
             // Each call names a slot of 15 or -1, outside the 15 slots, and must leave the whole
             // table as it was.
             deleteCategory(c, 15);
             swapCategories(c, -1, 3);
             replaceCategory(c, 15, "X");
             insertCategory(c, -1, "X");
             moveCategory(c, 2, 15);
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy of the same seeded table, so the old-slot indices in
        // its expectations always refer to that starting layout.
        const CatalogConfig before = fullTable();
        CatalogConfig after = before;
        c.edit(after);
        for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
            const Expected& expected = c.slots[static_cast<size_t>(slot)];
            const std::string want = std::holds_alternative<int>(expected)
                                         ? slotBytes(before, static_cast<int16_t>(std::get<int>(expected)))
                                         : newSlotBytes(std::get<std::string>(expected));
            EXPECT_EQ(slotBytes(after, slot), want) << c.what << ", slot " << slot;
        }
        // Nothing outside the three table arrays changes.
        for (size_t i = 0; i < configSize; ++i) {
            // The three arrays are the 15 names of 9 bytes (383 plus 135), the 15 tags of 4 bytes
            // (962 plus 60) and the 15 codes of 3 bytes (1022 plus 45). Every byte outside them
            // must stay as it was.
            const bool inTable =
                (i >= 383 && i < 383 + 135) || (i >= 962 && i < 962 + 60) || (i >= 1022 && i < 1022 + 45);
            if (!inTable) {
                ASSERT_EQ(after.bytes[i], before.bytes[i]) << c.what << ", byte " << i;
            }
        }
    }
}

// ---- applying commands to flags ----

CategorySet setOf(std::initializer_list<int16_t> categories, uint16_t extra = 0) {
    // The extra bits go into the word as given, so a case can start with exemptFlag set alongside
    // its category flags.
    CategorySet set{extra};
    for (int16_t k : categories) {
        categoryFlag(set, k, true);
    }
    return set;
}

TEST(CategoryRemap, FlagsFollowTheCommands) {
    const CategorySet all = setOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    struct Case {
        const char* what;
        CategorySet before;
        std::vector<CategoryCommand> commands;
        CategoryRemap result;
        CategorySet after;
    };
    // Each command is a letter, a source and a destination. DELETE and REPLACE use only the
    // source; INSERT has source -1 and uses only the destination. A flag follows its category to
    // its new slot, and a deleted or replaced category loses its flag. On insert, every flag at or
    // after the destination moves up one, so flag 14 falls off a full table. categoriesUnchanged
    // compares only the first and last word, as "changed and back" shows.
    const std::vector<Case> cases = {
        {"DELETE 3 of 1, 3, 7", setOf({1, 3, 7}), {{'D', 3, 0}}, categoriesChanged, setOf({1, 6})},
        {"DELETE 3 of only 3", setOf({3}), {{'D', 3, 0}}, categoriesEmpty, CategorySet{0}},
        {"no flag at all", CategorySet{0}, {{'S', 0, 1}}, categoriesEmpty, CategorySet{0}},
        {"exempt", setOf({3}, exemptFlag), {{'D', 3, 0}}, categoriesUnchanged, setOf({3}, exemptFlag)},
        {"exempt without flags",
         CategorySet{exemptFlag},
         {{'D', 0, 0}},
         categoriesUnchanged,
         CategorySet{exemptFlag}},
        {"SWAP, one of the two", setOf({2}), {{'S', 2, 5}}, categoriesChanged, setOf({5})},
        {"SWAP, both", setOf({2, 5}), {{'S', 2, 5}}, categoriesUnchanged, setOf({2, 5})},
        {"SWAP, neither", setOf({7}), {{'S', 2, 5}}, categoriesUnchanged, setOf({7})},
        {"REPLACE clears", setOf({4, 6}), {{'R', 4, -1}}, categoriesChanged, setOf({6})},
        {"REPLACE the only one", setOf({4}), {{'R', 4, -1}}, categoriesEmpty, CategorySet{0}},
        {"INSERT before 0, full",
         all,
         {{'I', -1, 0}},
         categoriesChanged,
         setOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
        {"INSERT before 0, only 14", setOf({14}), {{'I', -1, 0}}, categoriesEmpty, CategorySet{0}},
        {"MOVE 2 before 5, flag 2", setOf({2}), {{'M', 2, 5}}, categoriesChanged, setOf({4})},
        {"MOVE 2 before 5, flag 3", setOf({3}), {{'M', 2, 5}}, categoriesChanged, setOf({2})},
        {"MOVE 2 before 5, flag 4", setOf({4}), {{'M', 2, 5}}, categoriesChanged, setOf({3})},
        {"MOVE 2 before 5, flag 5", setOf({5}), {{'M', 2, 5}}, categoriesUnchanged, setOf({5})},
        {"MOVE 5 before 2, flag 5", setOf({5}), {{'M', 5, 2}}, categoriesChanged, setOf({2})},
        {"MOVE 5 before 2, flag 2", setOf({2}), {{'M', 5, 2}}, categoriesChanged, setOf({3})},
        {"no commands", setOf({3}), {}, categoriesUnchanged, setOf({3})},
        {"changed and back", setOf({1}), {{'S', 1, 2}, {'S', 2, 1}}, categoriesUnchanged, setOf({1})},
        {"stops when empty", setOf({3}), {{'D', 3, 0}, {'I', -1, 0}}, categoriesEmpty, CategorySet{0}},
        {"slots out of range move nothing",
         setOf({3}),
         {{'D', 15, 0}, {'M', -1, 3}, {'S', 2, 40}},
         categoriesUnchanged,
         setOf({3})},
    };
    // Each case runs its whole command list on a copy of its starting set. An exempt word comes
    // back untouched as categoriesUnchanged, even when its flagged category is deleted. MOVE 2
    // before 5 sends flag 2 to slot 4 and shifts flags 3 and 4 down one.
    for (const Case& c : cases) {
        CategorySet set = c.before;
        EXPECT_EQ(applyCategoryCommands(set, c.commands), c.result) << c.what;
        EXPECT_EQ(set.word, c.after.word) << c.what;
    }
}

// For random tables, flag words and command lists, the same commands applied to the table (by its
// edits) and to the flags leave every flag on the category name it belonged to.
TEST(CategoryRemap, FlagsStayWithTheirCategoryNames) {
    // The fixed seed makes every round repeat exactly. Names come from one counter shared by all
    // rounds, so every name ever written is unique and a flag's owner can be tracked by its name
    // alone.
    std::mt19937 random(2024);
    int nameCounter = 0;
    for (int round = 0; round < 3000; ++round) {
        CatalogConfig config;
        // Between 1 and 15 leading slots get names, and the rest stay empty.
        const int used = 1 + static_cast<int>(random() % categorySlotCount);
        for (int16_t slot = 0; slot < used; ++slot) {
            setConfigText(config, categoryNameField(slot), "N" + std::to_string(nameCounter++));
        }
        CategorySet set{0};
        std::set<std::string> flagged;
        for (int16_t slot = 0; slot < used; ++slot) {
            // About one named slot in three is flagged, and its name is kept as that flag's owner.
            if (random() % 3 == 0) {
                categoryFlag(set, slot, true);
                flagged.insert(std::string(categoryName(config, slot)));
            }
        }
        const CategorySet before = set;

        std::vector<CategoryCommand> commands;
        const int count = 1 + static_cast<int>(random() % 10);
        for (int i = 0; i < count; ++i) {
            // Before each command, the slots in use are counted again from the table as earlier
            // edits left it, up to the first empty slot. Sources and destinations are picked only
            // below that count.
            int16_t inUse = 0;
            while (inUse < categorySlotCount && !categoryName(config, inUse).empty()) {
                ++inUse;
            }
            // Every name has been deleted, so no slot is left to pick and the list ends early.
            if (inUse == 0) {
                break;
            }
            const auto pick = [&] { return static_cast<int16_t>(random() % static_cast<unsigned>(inUse)); };
            const int16_t s = pick();
            int16_t d = pick();
            // A fresh name is drawn for every command but used only by REPLACE and INSERT. Such a
            // name is never in the flagged set, so its slot must end unflagged.
            const std::string fresh = "N" + std::to_string(nameCounter++);
            switch (random() % 5) {
            case 0:
                commands.push_back({'D', s, 0});
                deleteCategory(config, s);
                break;
            case 1:
                commands.push_back({'R', s, -1});
                replaceCategory(config, s, fresh);
                break;
            case 2:
                // INSERT records source -1 and the destination slot, the form the flag remap
                // expects; on a full table the edit drops slot 14.
                commands.push_back({'I', -1, d});
                insertCategory(config, d, fresh);
                break;
            default:
                // SWAP and MOVE need two distinct slots in use. With fewer, the command is skipped
                // and not recorded; otherwise d is redrawn until it differs from s.
                if (inUse < 2) {
                    continue;
                }
                while (d == s) {
                    d = pick();
                }
                const char letter = random() % 2 == 0 ? 'S' : 'M';
                commands.push_back({letter, s, d});
                if (letter == 'S') {
                    swapCategories(config, s, d);
                } else {
                    moveCategory(config, s, d);
                }
                break;
            }
        }

        // The whole recorded list is applied to the flags at once, after the table has already
        // taken each edit in turn.
        const CategoryRemap result = applyCategoryCommands(set, commands);
        bool anyLeft = false;
        for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
            const std::string name(categoryName(config, slot));
            // A slot must be flagged exactly when it now holds a name that was flagged at the
            // start.
            const bool expected = !name.empty() && flagged.contains(name);
            anyLeft = anyLeft || expected;
            // Flags are checked slot by slot only when the result is not categoriesEmpty; the
            // empty case is checked below by requiring a zero word.
            if (result != categoriesEmpty) {
                ASSERT_EQ(categoryFlag(set, slot), expected) << "round " << round << ", slot " << slot;
            }
        }
        // With no commands recorded, the result must be categoriesUnchanged even if no flag was
        // ever set. With commands and no flagged name left, it must be categoriesEmpty. Otherwise
        // it depends only on whether the final word differs from the starting one.
        if (commands.empty()) {
            ASSERT_EQ(result, categoriesUnchanged);
        } else if (!anyLeft) {
            ASSERT_EQ(result, categoriesEmpty) << "round " << round;
        } else {
            ASSERT_EQ(result, set.word == before.word ? categoriesUnchanged : categoriesChanged)
                << "round " << round;
        }
        if (result == categoriesEmpty) {
            ASSERT_FALSE(anyLeft) << "round " << round;
            ASSERT_EQ(set.word, 0);
        }
    }
}

} // namespace
