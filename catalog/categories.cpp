/*
 * Keeps the category table in a CatalogConfig, whose slots each hold a name, a tag and a code, in
 * step with the per-record CategorySet words whose flags follow those slots. The table edits move
 * whole slots with readSlot, writeSlot and copySlot, and a slot that receives a new category is
 * filled by setNewCategory. applyCategoryCommands unpacks a record's flags into an array indexed
 * by slot. remapFlags then moves them with the same permutation each edit applied to the table,
 * and the result is packed back through flagBit. Commands must be given in the order their edits
 * were made to the table.
 */
#include "catalog/categories.h"

#include "platform/endian.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Bit of the CategorySet word that holds the flag of category k.
constexpr std::array<uint8_t, categorySlotCount> flagBit = {0, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14};

constexpr std::string_view newCategoryTag = "PCB";

bool validSlot(int16_t slot) {
    return slot >= 0 && slot < categorySlotCount;
}

// One slot's three fields, byte for byte.
struct SlotBytes {
    std::array<uint8_t, configField::categoryNames.width> name;
    std::array<uint8_t, configField::categoryTags.width> tag;
    std::array<uint8_t, configField::categoryCodes.width> code;
};

// Takes a full copy of the slot before anything is written, which lets swap and move overwrite the
// source slot and still place its old contents elsewhere.
SlotBytes readSlot(const CatalogConfig& config, int16_t slot) {
    SlotBytes bytes{};
    std::memcpy(bytes.name.data(), config.bytes.data() + categoryNameField(slot).offset, bytes.name.size());
    std::memcpy(bytes.tag.data(), config.bytes.data() + categoryTagField(slot).offset, bytes.tag.size());
    std::memcpy(bytes.code.data(), config.bytes.data() + categoryCodeField(slot).offset, bytes.code.size());
    return bytes;
}

void writeSlot(CatalogConfig& config, int16_t slot, const SlotBytes& bytes) {
    std::memcpy(config.bytes.data() + categoryNameField(slot).offset, bytes.name.data(), bytes.name.size());
    std::memcpy(config.bytes.data() + categoryTagField(slot).offset, bytes.tag.data(), bytes.tag.size());
    std::memcpy(config.bytes.data() + categoryCodeField(slot).offset, bytes.code.data(), bytes.code.size());
}

void copySlot(CatalogConfig& config, int16_t from, int16_t to) {
    writeSlot(config, to, readSlot(config, from));
}

void setNewCategory(CatalogConfig& config, int16_t slot, std::string_view name) {
    setConfigText(config, categoryNameField(slot), name);
    setConfigText(config, categoryTagField(slot), newCategoryTag);
    setConfigText(config, categoryCodeField(slot), "");
}

using Flags = std::array<bool, categorySlotCount>;

// Moves the flags exactly as the matching table edit moves the slots; a slot that receives a new
// category gets a clear flag, since no file belongs to it yet.
void remapFlags(Flags& flags, const CategoryCommand& command) {
    const int16_t s = command.source;
    const int16_t d = command.destination;
    // Only the slots a command uses are checked: the source of an INSERT and the destination of a
    // REPLACE name categories that were not in the table.
    const bool sourceUsed = command.letter != 'I';
    const bool destinationUsed = command.letter == 'S' || command.letter == 'I' || command.letter == 'M';
    if ((sourceUsed && !validSlot(s)) || (destinationUsed && !validSlot(d))) {
        return;
    }
    switch (command.letter) {
    case 'D':
        // DELETE: flags after s shift down one, e.g. s = 3 puts flag 4 in slot 3 and flag 14 in
        // slot 13; slot 14 is cleared because deleteCategory leaves it a fresh empty category.
        std::copy(flags.begin() + s + 1, flags.end(), flags.begin() + s);
        flags.back() = false;
        break;
    case 'R':
        flags[s] = false;
        break;
    case 'S':
        std::swap(flags[s], flags[d]);
        break;
    case 'I':
        // INSERT: flags d to 13 shift up one, dropping flag 14 as insertCategory drops slot 14's
        // category; slot d gets the new, unflagged category.
        std::copy_backward(flags.begin() + d, flags.end() - 1, flags.end());
        flags[d] = false;
        break;
    case 'M':
        if (d < s) {
            // Moving toward the front, rotating slots d to s brings flag s to d, e.g. s = 5, d = 2
            // leaves flags 5, 2, 3, 4 in slots 2 to 5.
            std::rotate(flags.begin() + d, flags.begin() + s, flags.begin() + s + 1);
        } else if (d > s) {
            // Moving toward the back, rotating slots s to d - 1 sends flag s to d - 1 as
            // moveCategory does, e.g. s = 2, d = 6 leaves flags 3, 4, 5, 2 in slots 2 to 5; d == s
            // changes nothing.
            std::rotate(flags.begin() + s, flags.begin() + s + 1, flags.begin() + d);
        }
        break;
    default:
        break;
    }
}

} // namespace

CategorySet loadCategorySet(std::span<const uint8_t, categorySetSize> bytes) {
    return CategorySet{loadU16(bytes.data())};
}

void storeCategorySet(std::span<uint8_t, categorySetSize> bytes, CategorySet set) {
    storeU16(bytes.data(), set.word);
}

bool categoryFlag(CategorySet set, int16_t category) {
    if (!validSlot(category)) {
        return false;
    }
    // Category k is read from bit flagBit[k], so slot order and bit order differ; the word's byte
    // order is already settled by loadCategorySet.
    return (set.word >> flagBit[static_cast<size_t>(category)]) & 1U;
}

void categoryFlag(CategorySet& set, int16_t category, bool value) {
    if (!validSlot(category)) {
        return;
    }
    const auto mask = static_cast<uint16_t>(1U << flagBit[static_cast<size_t>(category)]);
    set.word = static_cast<uint16_t>(value ? (set.word | mask) : (set.word & ~mask));
}

void deleteCategory(CatalogConfig& config, int16_t source) {
    if (!validSlot(source)) {
        return;
    }
    for (int16_t slot = source; slot < categorySlotCount - 1; ++slot) {
        copySlot(config, static_cast<int16_t>(slot + 1), slot);
    }
    setNewCategory(config, categorySlotCount - 1, "");
}

void swapCategories(CatalogConfig& config, int16_t source, int16_t destination) {
    if (!validSlot(source) || !validSlot(destination)) {
        return;
    }
    const SlotBytes held = readSlot(config, source);
    // Source is overwritten first with destination's bytes, and held keeps source's old contents
    // for destination; a slot swapped with itself is rewritten unchanged.
    copySlot(config, destination, source);
    writeSlot(config, destination, held);
}

void replaceCategory(CatalogConfig& config, int16_t source, std::string_view name) {
    if (!validSlot(source)) {
        return;
    }
    setNewCategory(config, source, name);
}

void insertCategory(CatalogConfig& config, int16_t destination, std::string_view name) {
    if (!validSlot(destination)) {
        return;
    }
    // Walking down from 14 copies each slot up before it is overwritten; the old slot 14 is
    // overwritten first and its category lost.
    for (int16_t slot = categorySlotCount - 1; slot > destination; --slot) {
        copySlot(config, static_cast<int16_t>(slot - 1), slot);
    }
    setNewCategory(config, destination, name);
}

void moveCategory(CatalogConfig& config, int16_t source, int16_t destination) {
    if (!validSlot(source) || !validSlot(destination)) {
        return;
    }
    const SlotBytes moved = readSlot(config, source);
    if (destination < source) {
        for (int16_t slot = source; slot > destination; --slot) {
            copySlot(config, static_cast<int16_t>(slot - 1), slot);
        }
        writeSlot(config, destination, moved);
    } else if (destination > source) {
        // Slots source + 1 to destination - 1 move down one and the category lands in destination
        // - 1, so destination's category keeps its slot; destination == source + 1 just rewrites
        // source.
        for (int16_t slot = source; slot < destination - 1; ++slot) {
            copySlot(config, static_cast<int16_t>(slot + 1), slot);
        }
        writeSlot(config, static_cast<int16_t>(destination - 1), moved);
    }
}

CategoryRemap applyCategoryCommands(CategorySet& set, std::span<const CategoryCommand> commands) {
    if ((set.word & exemptFlag) != 0) {
        return categoriesUnchanged;
    }
    const CategorySet original = set;
    Flags flags{};
    for (int16_t category = 0; category < categorySlotCount; ++category) {
        flags[static_cast<size_t>(category)] = categoryFlag(set, category);
    }
    for (const CategoryCommand& command : commands) {
        remapFlags(flags, command);
        // Without the exempt flag, the 15 flags are the whole word.
        if (std::none_of(flags.begin(), flags.end(), [](bool flag) { return flag; })) {
            // A record left with no flags is zeroed and the remaining commands skipped; a record
            // that starts with no flags gets categoriesEmpty after its first command, while an
            // empty command list gives categoriesUnchanged.
            set.word = 0;
            return categoriesEmpty;
        }
    }
    // Bit 15 is known clear here, so after writing back each flag a whole-word comparison tells
    // whether any flag moved.
    for (int16_t category = 0; category < categorySlotCount; ++category) {
        categoryFlag(set, category, flags[static_cast<size_t>(category)]);
    }
    return set.word == original.word ? categoriesUnchanged : categoriesChanged;
}
