// korvo.cfg as input: loaded in each of its ways; a loaded image gives every field and database path
// without reading outside it, and saving it writes back exactly the bytes it was read from.
#include <cstring>
#include <string>
#include <vector>

#include "catalog/config.h"
#include "fuzz/fuzz_support.h"

namespace {

// Reads the file one byte at a time; a file that cannot be opened gives an empty vector, which
// then fails the size check after saving.
std::vector<uint8_t> readAll(const char* name) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        return bytes;
    }
    int c = 0;
    while ((c = std::fgetc(file)) != EOF) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(file);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::InScratchDirectory scratch;
    fuzz::writeFile("korvo.cfg", data, size);
    CatalogConfig part1;
    // Loaded with a different set of steps and its result not checked; only its first
    // configPart1Size bytes are compared with the full load below.
    loadCatalogConfig(part1, ConfigLoadSteps{true, false});
    CatalogConfig config;
    // A failed load is allowed only for an input shorter than configSize, so any input of at least
    // configSize bytes must load.
    if (loadCatalogConfig(config) != ConfigLoadResult::loaded) {
        fuzz::require(size < configSize, "a whole korvo.cfg loads");
        return 0;
    }
    fuzz::require(std::memcmp(part1.bytes.data(), config.bytes.data(), configPart1Size) == 0,
                  "part 1 loads alike either way");
    // The lengths of every text field are summed, so a field read past the image would push the
    // total above configSize.
    size_t total = filesDbName(config).size() + filesDir(config).size() + catalogDbName(config).size() +
                   catalogDir(config).size() + volumeDbName(config).size() + fileIndexDbName(config).size();
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        total += categoryName(config, slot).size() + categoryTag(config, slot).size() +
                 categoryCode(config, slot).size();
        findCategory(config, categoryName(config, slot));
    }
    fuzz::require(total <= configSize, "the fields lie inside the image");
    std::string path;
    for (const CatalogDatabase database : {CatalogDatabase::files, CatalogDatabase::catalog,
                                           CatalogDatabase::volume, CatalogDatabase::fileIndex}) {
        // Only paths the call reports as built are held to the limit.
        if (databasePath(config, database, path)) {
            fuzz::require(path.size() <= databasePathLimit, "a database path keeps its limit");
        }
    }
    fuzz::require(saveCatalogConfig(config) == ConfigSaveResult::saved, "korvo.cfg is saved");
    const std::vector<uint8_t> saved = readAll("korvo.cfg");
    // An input longer than configSize is compared over its first configSize bytes only, and the
    // saved file must be exactly configSize bytes long.
    fuzz::require(saved.size() == configSize && std::memcmp(saved.data(), data, configSize) == 0,
                  "saving writes back the bytes read");
    return 0;
}
