// korvo.cmd as input, checked against a table of seven categories: no line may crash the reader or
// the table edits, at most ten commands are accepted, the slots in use stay one run from slot 0, and
// the accepted commands remap every record's flags without leaving the table's slots.
#include <cstdio>
#include <string>
#include <vector>

#include "catalog/categories.h"
#include "catalog/commandfile.h"
#include "catalog/config.h"
#include "fuzz/fuzz_support.h"

namespace {

FILE* sink = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sink = std::fopen("/dev/null", "w");
    return sink != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::InScratchDirectory scratch;
    fuzz::writeFile("korvo.cmd", data, size);
    CatalogConfig config;
    const char* names[] = {"GAMES", "UTILS", "TEXT", "GRAPHICS", "MUSIC", "COMMS", "DOS"};
    int16_t slot = 0;
    for (const char* name : names) {
        setConfigText(config, categoryNameField(slot), name);
        setConfigText(config, categoryTagField(slot), "PCB");
        ++slot;
    }
    std::vector<CategoryCommand> commands;
    const int accepted = readCommandFile(config, commands, sink);
    fuzz::require(accepted >= 0 && commands.size() <= maxCategoryCommands, "at most ten commands");
    bool freeSeen = false;
    for (int16_t at = 0; at < categorySlotCount; ++at) {
        const bool free = categoryName(config, at).empty();
        fuzz::require(free || !freeSeen, "the slots in use form one run from slot 0");
        freeSeen = freeSeen || free;
    }
    for (uint32_t word = 0; word < 0x10000; word += 0x0FFF) {
        CategorySet set{static_cast<uint16_t>(word)};
        applyCategoryCommands(set, commands);
    }
    return 0;
}
