// korvo.cfg: the shared configuration of the catalog, loaded by every tool and saved by the category
// maintenance tool.
//
// The file is the raw image of two fixed-size records stored back to back, with no header, version or
// checksum: part 1 (1452 bytes) then part 2 (1706 bytes), 3158 bytes in all. The tools read only the
// fields below and carry every other byte unchanged. Text fields are 8-bit strings ended by a NUL
// inside their width (a text of full length has its NUL in the last byte of the field).
//
// The first part (part 1), offsets from the start of the file:
//   offset size    field
//   0      9       filesDbName     name of the files database (no directory, no extension)
//   9      31      filesDir        directory of the files database, no trailing backslash
//   40     9       catalogDbName   name of the catalog database
//   49     ...     catalogDir      directory of the catalog, volume and file-index databases, no
//                                  trailing backslash; read up to its NUL, at most up to the category
//                                  table (334 bytes)
//   383    15 x 9  categoryNames   the category table's names, slots 0 to 14; "" marks a free slot
//   962    15 x 4  categoryTags    one text of up to 3 characters per slot
//   1022   15 x 3  categoryCodes   one text of up to 2 characters per slot
//
// The second part (part 2), file offsets (1452 + offset within part 2):
//   1633   9       volumeDbName    name of the volume database       (part 2 offset 181)
//   1642   9       fileIndexDbName name of the file-index database   (part 2 offset 190)
//
// The slot number of a category is the position of its flag in every record's CategorySet, so the
// slots in use form one run from slot 0, and a name, its tag and its code always move together.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t configPart1Size = 1452;
inline constexpr uint32_t configPart2Size = 1706;
inline constexpr uint32_t configSize = configPart1Size + configPart2Size;

inline constexpr int16_t categorySlotCount = 15;

// Position and width of a text field in the image; for the three table arrays, of slot 0's field
// (slot k lies k widths further on).
struct ConfigField {
    uint32_t offset;
    uint32_t width;
};

namespace configField {
inline constexpr ConfigField filesDbName{0, 9};
inline constexpr ConfigField filesDir{9, 31};
inline constexpr ConfigField catalogDbName{40, 9};
// Not of fixed width: the text is read up to its NUL. Any directory long enough to reach the category
// table makes a path far over the limit, so the table bounds the field.
inline constexpr ConfigField catalogDir{49, 383 - 49};
inline constexpr ConfigField categoryNames{383, 9};
inline constexpr ConfigField categoryTags{962, 4};
inline constexpr ConfigField categoryCodes{1022, 3};
inline constexpr ConfigField volumeDbName{configPart1Size + 181, 9};
inline constexpr ConfigField fileIndexDbName{configPart1Size + 190, 9};
} // namespace configField

// The in-memory image of korvo.cfg, byte for byte; a new image holds zero bytes, and a part that a
// load leaves out keeps what it held.
struct CatalogConfig {
    std::array<uint8_t, configSize> bytes{};
};

// The text of a field: its bytes up to the first NUL, or the whole width when it holds none; "" for a
// field that does not lie inside the image.
std::string_view configText(const CatalogConfig& config, ConfigField field);

// Writes text into a field and fills the rest of the field with NUL bytes. A text longer than
// width - 1 is cut so that the field keeps its NUL. A field outside the image is left alone.
void setConfigText(CatalogConfig& config, ConfigField field, std::string_view text);

// The listed fields, as configText reads them.
std::string_view filesDbName(const CatalogConfig& config);
std::string_view filesDir(const CatalogConfig& config);
std::string_view catalogDbName(const CatalogConfig& config);
std::string_view catalogDir(const CatalogConfig& config);
std::string_view volumeDbName(const CatalogConfig& config);
std::string_view fileIndexDbName(const CatalogConfig& config);

// The field of one slot (0 to 14) of the category table. The field of a slot outside the table lies
// past the image: it reads as "" and takes no text.
ConfigField categoryNameField(int16_t slot);
ConfigField categoryTagField(int16_t slot);
ConfigField categoryCodeField(int16_t slot);
std::string_view categoryName(const CatalogConfig& config, int16_t slot);
std::string_view categoryTag(const CatalogConfig& config, int16_t slot);
std::string_view categoryCode(const CatalogConfig& config, int16_t slot);

// The slot of a category name: the table is walked from slot 0 and the walk stops at the first empty
// name or after slot 14, so a name stored after an empty slot is never found. ASCII letters compare
// without regard to case. Returns -1 when the name is not found.
int16_t findCategory(const CatalogConfig& config, std::string_view name);

// ASCII letter case ignored (a to z equal A to Z; no other folding).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The four databases of the catalog and their paths: directory, one backslash, name.
enum class CatalogDatabase {
    files,     // filesDir \ filesDbName
    catalog,   // catalogDir \ catalogDbName
    volume,    // catalogDir \ volumeDbName
    fileIndex, // catalogDir \ fileIndexDbName
};

// The longest joined database path (the engine's name buffer holds 46 bytes with the NUL).
inline constexpr size_t databasePathLimit = 45;

// Joins directory, backslash and name exactly as stored, with no change of case and no check.
// Returns false and leaves path unchanged when the result would be longer than databasePathLimit;
// such a database is treated as one that cannot be opened.
bool joinDatabasePath(std::string_view directory, std::string_view name, std::string& path);
bool databasePath(const CatalogConfig& config, CatalogDatabase database, std::string& path);

// Loading korvo.cfg from the current directory, step by step; the result names the step that failed
// so that each tool maps it to its own exit code. The file is closed before the call returns.
enum class ConfigLoadResult {
    loaded,
    missing,    // the existence test found no korvo.cfg
    openFailed, // it could not be opened for binary reading
    part1Short, // fewer than 1452 bytes for part 1
    part2Short, // fewer than 1706 bytes for part 2
};

struct ConfigLoadSteps {
    bool testExistence = true; // the category tool leaves it out and lets the open fail instead
    bool readPart2 = true;     // the PCBoard export reads part 1 only
};

// Loads korvo.cfg: the existence test, the open, part 1, part 2, the close, in this order. Bytes after
// the parts read are ignored. On failure the image may hold what was read so far.
ConfigLoadResult loadCatalogConfig(CatalogConfig& config, ConfigLoadSteps steps = {});

// Saving korvo.cfg into the current directory.
enum class ConfigSaveResult {
    saved,
    openFailed,  // the new file could not be created; korvo.cfg is unchanged
    part1Failed, // korvo.cfg is unchanged
    part2Failed, // also a failed sync, close or rename of the new file; korvo.cfg is unchanged
    notDurable,  // korvo.cfg holds the new bytes, but the directory could not be synced
};

// Replaces korvo.cfg atomically by exactly 3158 bytes, part 1 then part 2: writes them to
// "korvo.cfg.new" beside it, syncs that file, renames it over korvo.cfg (an existing name keeps its
// letter case) and syncs the directory. On every failure but notDurable korvo.cfg stays byte-identical
// and the new file is removed; a crash at any point leaves the old or the new korvo.cfg, whole, and at
// most a stale "korvo.cfg.new" that removeStaleConfigSave (or the next save) removes.
ConfigSaveResult saveCatalogConfig(const CatalogConfig& config);

// Removes the "korvo.cfg.new" an interrupted save may have left in the current directory.
void removeStaleConfigSave();
