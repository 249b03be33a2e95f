/*
 * Keeps korvo.cfg as one flat byte image and gives typed access to it. Each text accessor turns a
 * field's offset and width into a view that ends at the field's first NUL; category slots are
 * found by stepping from slot 0's field. Database paths are joined from a directory field and a
 * name field. Loading fills the image part by part, and saving writes the whole image to a side
 * file before renaming it over korvo.cfg. Every view returned points into config.bytes, so it
 * holds only while that image lives and its field is not rewritten.
 */
#include "catalog/config.h"

#include "platform/files.h"
#include "platform/streams.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view configFileName = "korvo.cfg";
// The new image of a save, in the same directory so that the rename over korvo.cfg stays atomic.
constexpr std::string_view configSaveName = "korvo.cfg.new";

// Slot k of an array lies k widths past slot 0: name slot 2 is 383 + 2 * 9 = 401. A slot outside 0
// to 14 is moved to offset configSize with its width kept, so insideImage rejects it: for example
// 3158 with width 9 fails the test.
ConfigField slotField(ConfigField first, int16_t slot) {
    if (slot < 0 || slot >= categorySlotCount) {
        return ConfigField{configSize, first.width};
    }
    return ConfigField{first.offset + static_cast<uint32_t>(slot) * first.width, first.width};
}

bool insideImage(ConfigField field) {
    // The offset is checked before the subtraction so that configSize - offset cannot wrap around,
    // and offset + width is never formed. A zero-width field at offset configSize still counts as
    // inside.
    return field.offset <= configSize && field.width <= configSize - field.offset;
}

char foldCase(char c) {
    // Only ASCII a to z are changed; bytes above 127 and all other characters compare exactly.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::string_view configText(const CatalogConfig& config, ConfigField field) {
    if (!insideImage(field)) {
        return {};
    }
    const auto* start = reinterpret_cast<const char*>(config.bytes.data() + field.offset);
    // The search is bounded by the width, so a full-width text with no NUL ends at the field's
    // edge and does not run into the next field.
    const void* nul = std::memchr(start, '\0', field.width);
    const size_t length =
        nul == nullptr ? field.width : static_cast<size_t>(static_cast<const char*>(nul) - start);
    return std::string_view(start, length);
}

void setConfigText(CatalogConfig& config, ConfigField field, std::string_view text) {
    if (!insideImage(field) || field.width == 0) {
        return;
    }
    uint8_t* start = config.bytes.data() + field.offset;
    // At most width - 1 characters are kept, so the last byte is always NUL. In a 9-byte field,
    // "ABCDEFGHIJ" is stored as its first 8 letters.
    const size_t length = std::min<size_t>(text.size(), field.width - 1);
    std::memcpy(start, text.data(), length);
    // The tail is cleared so that no byte of a longer earlier text survives past the new NUL.
    std::memset(start + length, 0, field.width - length);
}

std::string_view filesDbName(const CatalogConfig& config) {
    return configText(config, configField::filesDbName);
}
std::string_view filesDir(const CatalogConfig& config) {
    return configText(config, configField::filesDir);
}
std::string_view catalogDbName(const CatalogConfig& config) {
    return configText(config, configField::catalogDbName);
}
std::string_view catalogDir(const CatalogConfig& config) {
    return configText(config, configField::catalogDir);
}
std::string_view volumeDbName(const CatalogConfig& config) {
    return configText(config, configField::volumeDbName);
}
std::string_view fileIndexDbName(const CatalogConfig& config) {
    return configText(config, configField::fileIndexDbName);
}

ConfigField categoryNameField(int16_t slot) {
    return slotField(configField::categoryNames, slot);
}
ConfigField categoryTagField(int16_t slot) {
    return slotField(configField::categoryTags, slot);
}
ConfigField categoryCodeField(int16_t slot) {
    return slotField(configField::categoryCodes, slot);
}

std::string_view categoryName(const CatalogConfig& config, int16_t slot) {
    return configText(config, categoryNameField(slot));
}
std::string_view categoryTag(const CatalogConfig& config, int16_t slot) {
    return configText(config, categoryTagField(slot));
}
std::string_view categoryCode(const CatalogConfig& config, int16_t slot) {
    return configText(config, categoryCodeField(slot));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return foldCase(x) == foldCase(y); });
}

int16_t findCategory(const CatalogConfig& config, std::string_view name) {
    // Slots in use form one run from 0, so the first empty name ends the search. This also means
    // an empty name argument always returns -1.
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        const std::string_view stored = categoryName(config, slot);
        if (stored.empty()) {
            break;
        }
        if (equalIgnoringCase(stored, name)) {
            return slot;
        }
    }
    return -1;
}

bool joinDatabasePath(std::string_view directory, std::string_view name, std::string& path) {
    // The length is checked before path is touched, so path is left unchanged on failure. A
    // 30-character directory and a 9-character name give 30 + 1 + 9 = 40, which is within the
    // limit of 45.
    if (directory.size() + 1 + name.size() > databasePathLimit) {
        return false;
    }
    path.assign(directory);
    path += '\\';
    path += name;
    return true;
}

bool databasePath(const CatalogConfig& config, CatalogDatabase database, std::string& path) {
    switch (database) {
    case CatalogDatabase::files:
        return joinDatabasePath(filesDir(config), filesDbName(config), path);
    case CatalogDatabase::catalog:
        return joinDatabasePath(catalogDir(config), catalogDbName(config), path);
    case CatalogDatabase::volume:
        // The volume and file-index databases share catalogDir and differ only in the name field.
        return joinDatabasePath(catalogDir(config), volumeDbName(config), path);
    case CatalogDatabase::fileIndex:
        return joinDatabasePath(catalogDir(config), fileIndexDbName(config), path);
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

ConfigLoadResult loadCatalogConfig(CatalogConfig& config, ConfigLoadSteps steps) {
    if (steps.testExistence && !fileExists(configFileName)) {
        return ConfigLoadResult::missing;
    }
    Stream* stream = streamOpen(configFileName, StreamMode::binaryRead);
    if (stream == nullptr) {
        return ConfigLoadResult::openFailed;
    }
    ConfigLoadResult result = ConfigLoadResult::loaded;
    // Part 2 is read only after part 1 came back whole, so a short part 1 never reports
    // part2Short.
    if (streamRead(stream, config.bytes.data(), configPart1Size) != configPart1Size) {
        result = ConfigLoadResult::part1Short;
    } else if (steps.readPart2 && streamRead(stream, config.bytes.data() + configPart1Size,
                                             configPart2Size) != configPart2Size) {
        result = ConfigLoadResult::part2Short;
    }
    // Only reads happened: a failing close loses nothing the tool relies on.
    streamClose(stream);
    return result;
}

void removeStaleConfigSave() {
    if (fileExists(configSaveName)) {
        fileDelete(configSaveName);
    }
}

ConfigSaveResult saveCatalogConfig(const CatalogConfig& config) {
    // Unbuffered writes, so that a failure is seen at the part that caused it. The new image goes to a
    // file of its own and replaces korvo.cfg only once it is durable, so that a failure or a crash at
    // any point leaves korvo.cfg whole: the old one or the new one.
    const int fd = fileCreate(configSaveName);
    if (fd < 0) {
        return ConfigSaveResult::openFailed;
    }
    ConfigSaveResult result = ConfigSaveResult::saved;
    // Each part must be written in full; the expected size is cast to int32_t to compare with what
    // fileWrite returns.
    if (fileWrite(fd, config.bytes.data(), configPart1Size) != static_cast<int32_t>(configPart1Size)) {
        result = ConfigSaveResult::part1Failed;
    } else if (fileWrite(fd, config.bytes.data() + configPart1Size, configPart2Size) !=
                   static_cast<int32_t>(configPart2Size) ||
               fileSync(fd) != 0) {
        result = ConfigSaveResult::part2Failed;
    }
    // A failed close turns only a save that had succeeded so far into part2Failed, so an earlier
    // and more specific result is kept.
    if (fileClose(fd) != 0 && result == ConfigSaveResult::saved) {
        result = ConfigSaveResult::part2Failed;
    }
    // The rename runs only when the write, the sync and the close have all succeeded.
    if (result == ConfigSaveResult::saved && fileReplace(configSaveName, configFileName) != 0) {
        result = ConfigSaveResult::part2Failed;
    }
    if (result != ConfigSaveResult::saved) {
        // The side file is removed on every failure before the rename, so korvo.cfg itself is
        // never touched on these paths.
        fileDelete(configSaveName);
        return result;
    }
    // The rename is done: korvo.cfg holds the new bytes whatever this sync says, but only the sync
    // makes them survive a power loss, so its failure is a failed save.
    if (fileSyncDirectory(configFileName) != 0) {
        return ConfigSaveResult::notDurable;
    }
    return ConfigSaveResult::saved;
}
