// Category flags of the files database and the edits of the category table that rearrange them.
//
// CategorySet, decoded (exactly 2 bytes): a u16 little-endian word. Category k (the category in slot k
// of the table) has its flag in bit:
//   category  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14
//   bit       0  8  9 10  1  2  3  4  5  6  7 11 12 13 14
// Bit 15 is the exempt flag: a record that carries it is never remapped.
//
// A command of korvo.cmd edits the table (each moved slot takes its name, tag and code whole) and is
// then applied to every record's flags with exactly the same permutation, so that every flag still
// belongs to the same category name afterwards.
#pragma once

#include "catalog/config.h"

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr uint16_t exemptFlag = 0x8000;
inline constexpr size_t categorySetSize = 2;

struct CategorySet {
    uint16_t word;
};

CategorySet loadCategorySet(std::span<const uint8_t, categorySetSize> bytes);
void storeCategorySet(std::span<uint8_t, categorySetSize> bytes, CategorySet set);

// The flag of category k (0 to 14).
bool categoryFlag(CategorySet set, int16_t category);
void categoryFlag(CategorySet& set, int16_t category, bool value);

// One accepted command: letter 'D', 'S', 'R', 'I' or 'M'; the slots of the second and the fourth word
// as they stood when the command was checked (destination 0 for DELETE). The source of an INSERT and
// the destination of a REPLACE name categories that did not exist yet and are not used.
struct CategoryCommand {
    char letter;
    int16_t source;
    int16_t destination;
};

// The edits of the category table. Slots are 0 to 14; an edit given a slot outside that range leaves
// the table unchanged. A slot that receives a new category gets the name as written (cut to 8
// characters), the tag "PCB" and an empty code, each field filled with NUL bytes after its text.

// Slots source+1 to 14 each move down one; slot 14 becomes name "", tag "PCB", code "".
void deleteCategory(CatalogConfig& config, int16_t source);
// Slots source and destination exchange name, tag and code.
void swapCategories(CatalogConfig& config, int16_t source, int16_t destination);
// Slot source becomes the new category name.
void replaceCategory(CatalogConfig& config, int16_t source, std::string_view name);
// Slots destination to 13 each move up one (slot 14's category is lost); slot destination becomes
// the new category name.
void insertCategory(CatalogConfig& config, int16_t destination, std::string_view name);
// The category of slot source moves to just before the category of slot destination; the slots
// between them close up.
void moveCategory(CatalogConfig& config, int16_t source, int16_t destination);

// Results of applying the commands to a record's flags.
enum CategoryRemap : int {
    categoriesUnchanged = 0, // nothing changed, or the record is exempt
    categoriesEmpty = 1,     // a command left no flag set; the remaining commands were not applied
    categoriesChanged = 2,
};

// Applies the commands, in order, to the flags of a record, following each command's table edit. A
// command with another letter, or whose slots in use lie outside 0 to 14, moves no flag.
CategoryRemap applyCategoryCommands(CategorySet& set, std::span<const CategoryCommand> commands);
